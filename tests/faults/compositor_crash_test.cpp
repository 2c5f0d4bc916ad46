// The compositor (a real headless Mutter) killed in the middle of a control session: the
// session ends and the status says not connected; once a new compositor runs on the same
// bus, the Mac's next session types into it.
#include <gtest/gtest.h>

#include <optional>

#include "core/session.h"
#include "core/session_testing.h"
#include "tests/support/captured_log.h"
#include "tests/support/headless_mutter.h"
#include "tests/support/messages.h"
#include "tests/support/socket_stream.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEndedLine =
    "the compositor ended the remote desktop session, dropping connection";

// A Mac's session on `server` as the session manager sees it once the Mac has
// authenticated; returns the Mac's end after the screen-size message.
test::PeerSocket startSession(Server& server, const std::string& address) {
    auto pair = test::makeStreamPair(address);
    server.takeOver(pair.agentSide);
    EXPECT_EQ(pair.macSide.receive(5), test::bytes({'h', 0x07, 0x80, 0x04, 0x38}));
    return std::move(pair.macSide);
}

// Shift pressed and released (which gives the window the keyboard), then `usage` typed.
void typeInto(test::PeerSocket& mac, test::WaylandClient& window, uint8_t usage) {
    mac.send(test::keyMessage(0x02));
    mac.send(test::keyMessage(0x00));
    ASSERT_TRUE(window.waitForKeyboardFocus(10s)) << window.log();
    mac.send(test::keyMessage(0x00, {usage}));
    mac.send(test::keyMessage(0x00));
}

TEST(CompositorCrash, TheSessionEndsAndTheNextOneTypesIntoTheNewCompositor) {
    test::TempHome home;
    test::HeadlessMutter mutter(home.path());
    std::optional<test::WaylandClient> window;
    window.emplace(mutter, home.path() / "wev-before.log");
    ASSERT_TRUE(window->waitForWindow(10s)) << window->log();
    test::CapturedLog log;
    auto status = std::make_shared<ConnectionStatus>();
    auto server = Server::create(fixedScreenSize(1920, 1080), status);

    auto first = startSession(*server, "192.168.1.20:50001");
    typeInto(first, *window, 0x04);  // a
    ASSERT_TRUE(window->waitForText("a", 10s)) << window->typedText();
    EXPECT_TRUE(status->get().connected);

    mutter.crash();
    window.reset();  // the window's client went with its compositor
    EXPECT_TRUE(log.waitForLine(kEndedLine)) << testing::PrintToString(log.lines());
    EXPECT_TRUE(first.waitClosed(10s)) << "the Mac's connection stayed open";
    EXPECT_TRUE(test::waitFor([&] { return !status->get().connected; }, 10s));
    EXPECT_EQ(status->get().address, "");
    EXPECT_TRUE(test::waitFor([&] { return sessionTasksRunning() == 0; }, 10s));

    mutter.restart();
    window.emplace(mutter, home.path() / "wev-after.log");
    ASSERT_TRUE(window->waitForWindow(10s)) << window->log();
    auto second = startSession(*server, "192.168.1.20:50002");
    EXPECT_TRUE(status->get().connected);
    EXPECT_EQ(status->get().address, "192.168.1.20:50002");
    typeInto(second, *window, 0x05);  // b
    EXPECT_TRUE(window->waitForText("b", 10s)) << window->typedText() << window->log();
    EXPECT_EQ(log.count(kEndedLine), 1u);

    // The Mac leaves; its session's task is done before the test's state goes.
    second.close();
    EXPECT_TRUE(test::waitFor([&] { return sessionTasksRunning() == 0; }, 10s));
}

}  // namespace
}  // namespace qv
