// What a switch of sessions costs the user: from a Mac's connect to its first key at an
// application, and how long a take-over waits for the previous session's Stop.
//
// (a) The real agent binary on a real headless Mutter with a Wayland window (wev): each
//     round a Mac connects and, straight after the screen size, presses and releases 'a';
//     the figure runs from the start of its connect to the press showing in the window's
//     event log (polled every few milliseconds). Fresh connections: each Mac leaves and the
//     seat has lost its keyboard before the next one connects. Take-overs: each Mac connects
//     while the one before is still connected and has typed. A key that has not arrived
//     within 2 s counts as lost.
// (b) The real agent binary on a stand-in compositor whose Stop answers late (3 s) or not
//     at all: from Mac 2's connect to its screen size and to its first key call at the
//     compositor, while Mac 1's session is being stopped.
//
//   switch_bench [rounds]      (default 20)
//
// The agent binds its fixed port, so the program first moves into a network namespace of
// its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "bench/agent_beside_a_window.h"
#include "bench/fail.h"
#include "bench/spread.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/fake_compositor.h"
#include "tests/support/headless_mutter.h"
#include "tests/support/messages.h"
#include "tests/support/private_network.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qv::test::keyReport;

constexpr uint8_t kUsageA = 0x04;
constexpr uint32_t kCodeA = 30;
constexpr auto kLost = 2s;

using qv::bench::fail;

double millisecondsSince(Clock::time_point start, Clock::time_point end = Clock::now()) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

size_t pressesOfA(const qv::test::WaylandClient& window) {
    auto events = window.keyEvents();
    return static_cast<size_t>(std::count_if(
        events.begin(), events.end(), [](const auto& e) { return e.code == kCodeA && e.pressed; }));
}

bool tap(qv::test::MacClient& mac, uint8_t usage) {
    return mac.sendKeyboard(keyReport(0, {usage})).ok() && mac.sendKeyboard(keyReport(0)).ok();
}

struct Figures {
    std::vector<double> screenSize;  // ms from connect
    std::vector<double> firstKey;    // ms from connect, arrived keys only
    int lost = 0;
    int keysAtCodeZero = 0;
    int focusChanges = 0;  // keyboard enters and leaves the window saw over the rounds
};

void print(const char* label, const Figures& f, int rounds) {
    auto size = qv::bench::spreadOf(f.screenSize);
    auto key = qv::bench::spreadOf(f.firstKey);
    std::printf("%s: connect to screen size p50 %.1f ms\n", label, size.p50);
    std::printf("%s: connect to screen size max %.1f ms\n", label, size.max);
    if (key.count > 0) {
        std::printf("%s: connect to first key in the window p50 %.1f ms\n", label, key.p50);
        std::printf("%s: connect to first key in the window max %.1f ms\n", label, key.max);
    } else {
        std::printf("%s: connect to first key in the window: no first key arrived\n", label);
    }
    std::printf("%s: first keys lost %d of %d\n", label, f.lost, rounds);
    std::printf("%s: keyboard focus changes in the window %d\n", label, f.focusChanges);
    std::printf("%s: key events of code 0 in the window %d\n", label, f.keysAtCodeZero);
}

int keysAtCodeZero(const qv::test::WaylandClient& window) {
    auto events = window.keyEvents();
    return static_cast<int>(
        std::count_if(events.begin(), events.end(), [](const auto& e) { return e.code == 0; }));
}

// One Mac's connect and first key; the key's figure is left out when it is lost.
qv::Result<qv::test::MacSession> connectAndType(qv::test::WaylandClient& window, Figures& f) {
    const size_t before = pressesOfA(window);
    const auto start = Clock::now();
    auto session = qv::test::startMacSession("127.0.0.1");
    if (!session)
        return session.error();
    f.screenSize.push_back(millisecondsSince(start));
    if (!tap(*session->mac, kUsageA))
        return qv::Error("the Mac could not send its key");
    Clock::time_point arrived{};
    if (qv::test::waitFor(
            [&] {
                if (pressesOfA(window) <= before)
                    return false;
                arrived = Clock::now();
                return true;
            },
            kLost)) {
        f.firstKey.push_back(millisecondsSince(start, arrived));
    } else {
        ++f.lost;
    }
    return session;
}

int realCompositor(int rounds) {
    qv::bench::AgentBesideAWindow desktop;
    if (const std::string failed = desktop.start(); !failed.empty())
        return fail(failed);
    qv::test::WaylandClient& window = *desktop.window;
    qv::test::RunningAgent& agent = *desktop.agent;

    Figures fresh;
    for (int round = 0; round < rounds; ++round) {
        auto session = connectAndType(window, fresh);
        if (!session)
            return fail("fresh connection: " + session.error().message(), agent.log());
        session->mac.reset();
        // The seat's keyboard goes with the session: the window loses the focus.
        if (!qv::test::waitFor(
                [&] {
                    auto focus = window.focusChanges();
                    return focus.leaves == focus.enters;
                },
                10s)) {
            return fail("the session did not end:\n" + window.log(), agent.log());
        }
    }
    auto focus = window.focusChanges();
    fresh.focusChanges = focus.enters + focus.leaves;
    fresh.keysAtCodeZero = keysAtCodeZero(window);
    print("fresh connection", fresh, rounds);

    // Mac 1 has the keyboard and has typed; each newer Mac takes over from the one before.
    auto first = qv::test::startMacSession("127.0.0.1");
    if (!first)
        return fail("first Mac: " + first.error().message(), agent.log());
    const size_t typedBefore = pressesOfA(window);
    if (!qv::test::waitFor(
            [&] {
                tap(*first->mac, kUsageA);
                return qv::test::waitFor([&] { return pressesOfA(window) > typedBefore; }, 200ms);
            },
            10s)) {
        return fail("the first Mac could not type:\n" + window.log(), agent.log());
    }
    const auto focusBefore = window.focusChanges();
    const int zeroBefore = keysAtCodeZero(window);
    Figures takeOver;
    std::vector<qv::test::MacSession> macs;
    macs.push_back(std::move(first).value());
    for (int round = 0; round < rounds; ++round) {
        auto session = connectAndType(window, takeOver);
        if (!session)
            return fail("take-over: " + session.error().message(), agent.log());
        macs.push_back(std::move(session).value());
    }
    focus = window.focusChanges();
    takeOver.focusChanges = focus.enters - focusBefore.enters + focus.leaves - focusBefore.leaves;
    takeOver.keysAtCodeZero = keysAtCodeZero(window) - zeroBefore;
    print("take-over", takeOver, rounds);
    return 0;
}

// Mac 1 connects and types; Mac 2 takes over while the compositor holds Mac 1's Stop.
int slowStop(const char* label, std::chrono::milliseconds stopDelay) {
    qv::test::TempHome home;
    qv::test::writePairing(home.configDir());
    qv::test::PrivateBus bus{home.path()};
    qv::test::FakeCompositorOptions options;
    options.replyDelay = {{"Stop", stopDelay}};
    qv::test::FakeCompositor compositor(options);
    qv::test::RunningAgent agent(home.path());
    if (!agent.waitUntilListening(60s))
        return fail("the agent did not start listening", agent.log());

    auto first = qv::test::startMacSession("127.0.0.1");
    if (!first || !tap(*first->mac, kUsageA))
        return fail("first Mac could not connect and type", agent.log());
    if (!compositor.waitForCall("NotifyKeyboardKeycode(30, false)", 10s))
        return fail("the first Mac's key did not reach the compositor", agent.log());
    const int firstSession = compositor.lastSession();

    const auto start = Clock::now();
    auto second = qv::test::startMacSession("127.0.0.1");
    if (!second) {
        // The Mac gives up on a screen size that does not come.
        std::printf("%s: Mac 2 connect to screen size: none (the Mac gave up after %.1f ms: %s)\n",
                    label, millisecondsSince(start), second.error().message().c_str());
        return 0;
    }
    const double screenSize = millisecondsSince(start);
    if (!tap(*second->mac, kUsageA))
        return fail("the second Mac could not send its key", agent.log());
    std::optional<double> firstKey;
    qv::test::waitFor(
        [&] {
            for (const qv::test::FakeCall& call : compositor.calls()) {
                if (call.session > firstSession && call.text == "NotifyKeyboardKeycode(30, true)") {
                    firstKey = millisecondsSince(start, call.at);
                    return true;
                }
            }
            return false;
        },
        40s);
    std::printf("%s: Mac 2 connect to screen size %.1f ms\n", label, screenSize);
    if (firstKey)
        std::printf("%s: Mac 2 connect to first key call at the compositor %.1f ms\n", label,
                    *firstKey);
    else
        std::printf("%s: Mac 2 connect to first key call at the compositor: none in 40 s\n", label);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto entered = qv::test::enterPrivateNetwork(); !entered)
        return fail("private network: " + entered.error().message());
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    try {
        if (int failed = realCompositor(rounds))
            return failed;
        if (int failed = slowStop("Stop answered after 3 s", 3s))
            return failed;
        return slowStop("Stop never answered", std::chrono::hours(1));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
