// The remote-desktop session and keyboard reports against the real headless compositor,
// with a real Wayland client that shows what reaches an application window.
#include <gtest/gtest.h>

#include <algorithm>

#include "compositor/remote_desktop_testing.h"
#include "input/input.h"
#include "tests/support/environment.h"
#include "tests/support/headless_mutter.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using KeyEvent = test::WaylandClient::KeyEvent;

constexpr uint8_t kLeftShift = 0x02;

// The keyboard usage of a character on a US layout, and whether it needs Shift.
std::pair<uint8_t, bool> usageOf(char c) {
    if (c >= 'a' && c <= 'z')
        return {static_cast<uint8_t>(0x04 + (c - 'a')), false};
    if (c >= 'A' && c <= 'Z')
        return {static_cast<uint8_t>(0x04 + (c - 'A')), true};
    if (c >= '1' && c <= '9')
        return {static_cast<uint8_t>(0x1E + (c - '1')), false};
    switch (c) {
        case '0':
            return {0x27, false};
        case ' ':
            return {0x2C, false};
        case ',':
            return {0x36, false};
        case '.':
            return {0x37, false};
        case '!':
            return {0x1E, true};
        case '-':
            return {0x2D, false};
    }
    ADD_FAILURE() << "no usage for " << c;
    return {0, false};
}

// What the compositor says to a call on a session from a connection that does not own it:
// AccessDenied while the session lives, "Object does not exist" once it has ended.
std::string outsiderView(const BusObject& session) {
    auto outsider = BusConnection::open(BusType::Session);
    if (!outsider)
        return "no connection: " + outsider.error().message();
    auto reply = (*outsider)->call(session, "Stop", nullptr, nullptr);
    return reply.ok() ? "answered" : reply.error().message();
}

bool alive(const BusObject& session) {
    return outsiderView(session).find("AccessDenied") != std::string::npos;
}
bool ended(const BusObject& session) {
    return outsiderView(session).find("Object does not exist") != std::string::npos;
}

class RealCompositorInput : public testing::Test {
  protected:
    void SetUp() override {
        mutter.emplace(home.path());
        client.emplace(*mutter, home.path() / "wev.log");
        ASSERT_TRUE(client->waitForWindow(10s)) << client->log();
        auto opened = RemoteDesktop::open();
        ASSERT_TRUE(opened.ok()) << opened.error();
        held.rd = std::move(opened).value();
    }

    // One keyboard report, as the session manager passes it on.
    void report(uint8_t modifiers, std::initializer_list<uint8_t> usages) {
        KeyboardReport next;
        next.modifiers = modifiers;
        for (uint8_t usage : usages)
            next.keys.set(usage);
        injectKeyboard(*held.rd, held.lastModifiers, held.lastKeys, next);
        held.lastModifiers = next.modifiers;
        held.lastKeys = next.keys;
    }

    // The seat gets its keyboard with the first key event, which also gives the window
    // the focus; Shift alone types nothing.
    void focusWithHarmlessKey() {
        report(kLeftShift, {});
        report(0, {});
        ASSERT_TRUE(client->waitForKeyboardFocus(10s)) << client->log();
    }

    void type(const std::string& text) {
        for (char c : text) {
            auto [usage, shift] = usageOf(c);
            report(shift ? kLeftShift : 0, {usage});
            report(0, {});
        }
    }

    test::TempHome home;
    std::optional<test::HeadlessMutter> mutter;
    std::optional<test::WaylandClient> client;
    HeldInput held;
};

TEST_F(RealCompositorInput, KeyboardReportsTypeTextIntoTheFocusedWindow) {
    focusWithHarmlessKey();
    const std::string text = "Hello, World! 2024 rd-ok.";
    type(text);
    EXPECT_TRUE(client->waitForText(text, 10s)) << "typed: " << client->typedText();
    EXPECT_EQ(client->typedText(), text);
}

TEST_F(RealCompositorInput, ReleaseAllLetsGoOfHeldKeysInTheClientAndEndsTheSession) {
    focusWithHarmlessKey();
    report(kLeftShift, {0x04});  // Shift and a held: "A"
    ASSERT_TRUE(client->waitForText("A", 10s)) << client->log();
    std::shared_ptr<RemoteDesktop> rd = held.rd;

    releaseAll(held)->close();

    auto released = [&](uint32_t code) {
        auto events = client->keyEvents();
        return std::find(events.begin(), events.end(), KeyEvent{code, false, ""}) != events.end();
    };
    // The a key and Left Shift go up in the window (a before Shift).
    ASSERT_TRUE(test::waitFor([&] { return released(30) && released(42); }, 10s)) << client->log();
    auto events = client->keyEvents();
    auto a = std::find(events.begin(), events.end(), KeyEvent{30, false, ""});
    auto shift = std::find(a, events.end(), KeyEvent{42, false, ""});
    EXPECT_NE(shift, events.end()) << "Shift was released before a";
    EXPECT_EQ(held.rd, nullptr);
    EXPECT_TRUE(RemoteDesktopAccess::closed(*rd));
    EXPECT_TRUE(test::waitFor([&] { return ended(rd->session()); }, 10s));
    EXPECT_TRUE(mutter->running());
}

TEST(RealCompositorSession, OpensStartsAndEndsSessionsOfTheRealCompositor) {
    test::TempHome home;
    test::HeadlessMutter mutter(home.path());
    auto first = RemoteDesktop::open();
    ASSERT_TRUE(first.ok()) << first.error();
    auto second = RemoteDesktop::open();
    ASSERT_TRUE(second.ok()) << second.error() << "\n" << mutter.log();
    const BusObject firstSession = (*first)->session();
    const BusObject secondSession = (*second)->session();
    EXPECT_NE(firstSession.path, secondSession.path);
    EXPECT_TRUE(alive(firstSession)) << outsiderView(firstSession);
    EXPECT_TRUE(alive(secondSession)) << outsiderView(secondSession);
    // It was started: the compositor refuses a second Start from the owner.
    auto again = (*first)->bus().call(firstSession, "Start", nullptr, nullptr);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().message().find("Already started"), std::string::npos) << again.error();

    (*first)->close();
    (*first)->close();
    EXPECT_TRUE(ended(firstSession)) << outsiderView(firstSession);
    EXPECT_TRUE(alive(secondSession)) << "closing one session left the other alone";

    // Dropping the last reference without close ends the session with its connection.
    second = Error("dropped");
    EXPECT_TRUE(test::waitFor([&] { return ended(secondSession); }, 10s))
        << outsiderView(secondSession);
    EXPECT_TRUE(mutter.running()) << mutter.log();
}

}  // namespace
}  // namespace qv
