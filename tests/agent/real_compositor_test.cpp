// The agent against the real compositor: a paired Mac types into a real Wayland window.
#include <gtest/gtest.h>

#include "tests/support/agent_fixture.h"
#include "tests/support/headless_mutter.h"
#include "tests/support/mac_client.h"
#include "tests/support/messages.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

using test::keyReport;

TEST(AgentOnRealCompositor, APairedMacTypesIntoAWaylandWindow) {
    test::TempHome home;
    test::writePairing(home.configDir());
    test::HeadlessMutter mutter(home.path() / "mutter");
    test::WaylandClient window(mutter, home.path() / "wev.log");
    ASSERT_TRUE(window.waitForWindow(10s)) << window.log();

    test::RunningAgent agent(home.path());
    ASSERT_TRUE(agent.waitUntilListening()) << agent.log();
    EXPECT_EQ(agent.messages()[0], "screen size: 1920x1080");

    auto session = test::startMacSession("127.0.0.1");
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(session->screenSize.width, 1920);
    EXPECT_EQ(session->screenSize.height, 1080);
    auto& mac = session->mac;

    // The seat gets its keyboard with the first key event: Shift, then wait for focus.
    ASSERT_TRUE(mac->sendKeyboard(keyReport(0x02)).ok());
    ASSERT_TRUE(mac->sendKeyboard(keyReport(0x00)).ok());
    ASSERT_TRUE(window.waitForKeyboardFocus(10s)) << window.log() << agent.log();

    // "Hi!" : Shift+h, i, Shift+1, each pressed and released as a Mac keyboard reports it.
    const std::array<uint8_t, 7> reports[] = {
        keyReport(0x02, {0x0B}), keyReport(0x02),         keyReport(0x00), keyReport(0x00, {0x0C}),
        keyReport(0x00),         keyReport(0x20, {0x1E}), keyReport(0x00),
    };
    for (const auto& r : reports)
        ASSERT_TRUE(mac->sendKeyboard(r).ok());
    EXPECT_TRUE(window.waitForText("Hi!", 10s)) << window.typedText();
}

TEST(AgentOnRealCompositor, DiagnosticPrintsTheVirtualMonitorsSize) {
    test::TempHome home;
    test::HeadlessMutterOptions options;
    options.monitors = {{1280, 720, 1.0, false}, {2560, 1600, 2.0, true}};
    test::HeadlessMutter mutter(home.path() / "mutter", options);
    auto r = test::runCommand({QV_AGENT_BINARY, "test-display"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "width: 1280 height: 800 err: <nil>\n");
}

}  // namespace
}  // namespace qv
