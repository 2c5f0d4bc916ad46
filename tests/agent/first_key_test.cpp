// The Mac's first key after a switch of sessions reaches the application: on a seat that
// has no keyboard of its own (the headless compositor; a desk whose PC keyboard is
// unplugged), each remote-desktop session brings a virtual keyboard of its own, and the
// seat loses its keyboard when a session stops. The Mac sends its first key straight after
// the screen size, without a harmless key first and without waiting for anything.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/agent_fixture.h"
#include "tests/support/headless_mutter.h"
#include "tests/support/mac_client.h"
#include "tests/support/messages.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

using test::keyReport;

constexpr uint8_t kUsageA = 0x04;
constexpr uint8_t kUsageB = 0x05;
constexpr uint8_t kUsageC = 0x06;
constexpr uint8_t kLeftShift = 0x02;

// A press and a release, as a Mac keyboard reports a tap.
void tap(test::MacClient& mac, uint8_t usage) {
    ASSERT_TRUE(mac.sendKeyboard(keyReport(0, {usage})).ok());
    ASSERT_TRUE(mac.sendKeyboard(keyReport(0)).ok());
}

// What the agent may send to make a session's keyboard exist must never reach a window:
// no event of key code 0, no key left down. A test waits for a tap's text, which the press
// brings; its release may still be on its way, so a key counts as left down only once the
// window has had a while to hear of its release.
void expectNothingButTheMacsKeys(const test::WaylandClient& window) {
    test::waitFor([&] { return window.keysDown().empty(); }, 2s);
    auto events = window.keyEvents();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto& event) { return event.code == 0; }),
              0)
        << window.log();
    EXPECT_EQ(window.keysDown(), std::vector<uint32_t>{}) << window.log();
}

class FirstKeyAfterSwitch : public testing::TestWithParam<double> {
  protected:
    void SetUp() override {
        test::writePairing(home.configDir());
        test::HeadlessMutterOptions options;
        options.monitors[0].refreshRate = GetParam();
        mutter.emplace(home.path() / "mutter", options);
        window.emplace(*mutter, home.path() / "wev.log");
        ASSERT_TRUE(window->waitForWindow(10s)) << window->log();
        agent.emplace(home.path());
        ASSERT_TRUE(agent->waitUntilListening()) << agent->log();
    }

    test::TempHome home;
    std::optional<test::HeadlessMutter> mutter;
    std::optional<test::WaylandClient> window;
    std::optional<test::RunningAgent> agent;
};

TEST_P(FirstKeyAfterSwitch, TheFirstKeyOfEachFreshConnectionReachesTheWindow) {
    std::string typed;
    for (int connection = 1; connection <= 3; ++connection) {
        SCOPED_TRACE("connection " + std::to_string(connection));
        auto session = test::startMacSession("127.0.0.1");
        ASSERT_TRUE(session.ok()) << session.error();
        tap(*session->mac, kUsageA);
        typed += "a";
        ASSERT_TRUE(window->waitForText(typed, 5s)) << "typed: '" << window->typedText() << "'\n"
                                                    << window->log() << agent->log();

        // The Mac goes; once its session has stopped, the seat has no keyboard again and
        // the window has lost the focus, so the next connection starts as fresh as this one.
        session->mac.reset();
        ASSERT_TRUE(test::waitFor(
            [&] {
                auto focus = window->focusChanges();
                return focus.enters > 0 && focus.leaves == focus.enters;
            },
            10s))
            << window->log() << agent->log();
    }
    expectNothingButTheMacsKeys(*window);
}

TEST_P(FirstKeyAfterSwitch, TheFirstKeyOfAMacThatTakesOverReachesTheWindowWithoutAFocusChange) {
    // Mac 1 has the seat's keyboard and has typed.
    auto first = test::startMacSession("127.0.0.1");
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(first->mac->sendKeyboard(keyReport(kLeftShift)).ok());
    ASSERT_TRUE(first->mac->sendKeyboard(keyReport(0)).ok());
    ASSERT_TRUE(window->waitForKeyboardFocus(10s)) << window->log() << agent->log();
    tap(*first->mac, kUsageB);
    std::string typed = "b";
    ASSERT_TRUE(window->waitForText(typed, 5s)) << window->log() << agent->log();
    const test::WaylandClient::FocusChanges focusBefore = window->focusChanges();

    // Each newer Mac takes over from the one before and types at once. Its second key comes
    // after everything the switch made the window see, so focus changes are counted then.
    std::vector<test::MacSession> macs;
    macs.push_back(std::move(first).value());
    for (int takeOver = 1; takeOver <= 3; ++takeOver) {
        SCOPED_TRACE("take-over " + std::to_string(takeOver));
        auto next = test::startMacSession("127.0.0.1");
        ASSERT_TRUE(next.ok()) << next.error();
        tap(*next->mac, kUsageA);
        tap(*next->mac, kUsageC);
        typed += "ac";
        ASSERT_TRUE(window->waitForText(typed, 5s)) << "typed: '" << window->typedText() << "'\n"
                                                    << window->log() << agent->log();
        EXPECT_EQ(window->focusChanges(), focusBefore)
            << "enters " << window->focusChanges().enters << " leaves "
            << window->focusChanges().leaves << "\n"
            << window->log();
        macs.push_back(std::move(next).value());
    }
    expectNothingButTheMacsKeys(*window);
}

// The compositor paces its frames by the monitor's rate; a slower monitor takes longer to
// give the seat a new keyboard.
INSTANTIATE_TEST_SUITE_P(Monitors, FirstKeyAfterSwitch, testing::Values(60.0, 30.0),
                         [](const testing::TestParamInfo<double>& info) {
                             return std::to_string(static_cast<int>(info.param)) + "Hz";
                         });

}  // namespace
}  // namespace qv
