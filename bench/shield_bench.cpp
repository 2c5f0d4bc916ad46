// What GNOME's screen shield costs a Mac that types on through it: the real agent binary on a
// real headless GNOME Shell that inhibits remote access while its shield is up (as on a real
// display), with a Wayland window (wev) on the shell and a logind stand-in beside it. The Mac
// stays connected throughout and taps a key every ~20 ms (a press, 10 ms, a release, 10 ms).
//
// (a) Lock: the shell locks (logind says the session is locked), the Mac types on, the shell
//     unlocks; from the unlock call to the first key showing in the window.
// (b) Idle blank, not locked: the screen blanks; the Mac's user comes back 2 s later (the
//     agent leaves a blank alone for its first second, while a lock may still follow it) and
//     types; from the Mac's first report to its first key showing in the window. The Mac's
//     input must wake the screen for any key to arrive.
// Both with the shell's animations off (what it chooses for itself under software rendering)
// and on, as on a real display, where the unlock's slide comes before the shell says its
// shield went. Each key is seen by polling the window's event log every 2 ms. A key that has not
// arrived within 20 s counts as lost (the program then fails).
//
//   shield_bench [rounds]      (default 10)
//
// The agent binds its fixed port, so the program first moves into a network namespace of
// its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "bench/spread.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/gnome_shell.h"
#include "tests/support/headless_mutter.h"
#include "tests/support/login_stand_ins.h"
#include "tests/support/messages.h"
#include "tests/support/private_network.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qv::test::keyReport;

constexpr uint8_t kUsageA = 0x04;
constexpr uint8_t kUsageB = 0x05;
constexpr uint8_t kLeftShift = 0x02;
constexpr const char* kPaused =
    "input paused while this PC is locked or blanked; the Mac stays connected";
constexpr auto kLost = 20s;

int fail(const std::string& what, const std::string& log = {}) {
    std::fprintf(stderr, "%s\n", what.c_str());
    if (!log.empty())
        std::fprintf(stderr, "--- log (end) ---\n%s",
                     log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
    return 1;
}

double millisecondsSince(Clock::time_point start, Clock::time_point end = Clock::now()) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

bool tap(qv::test::MacClient& mac, uint8_t usage) {
    if (!mac.sendKeyboard(keyReport(0, {usage})).ok())
        return false;
    std::this_thread::sleep_for(10ms);
    if (!mac.sendKeyboard(keyReport(0)).ok())
        return false;
    std::this_thread::sleep_for(10ms);
    return true;
}

size_t pressesOf(const qv::test::WaylandClient& window, const std::string& text) {
    auto events = window.keyEvents();
    return static_cast<size_t>(std::count_if(
        events.begin(), events.end(), [&](const auto& e) { return e.pressed && e.text == text; }));
}

size_t pausedLines(const qv::test::RunningAgent& agent) {
    auto all = agent.messages();
    return static_cast<size_t>(std::count(all.begin(), all.end(), kPaused));
}

// The Mac tapping 'b' every ~20 ms on a task of its own, from its start until it is stopped.
class Typist {
  public:
    explicit Typist(qv::test::MacClient& mac) : mac_(mac) {}
    bool start() {
        auto started = qv::Task::start([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (!tap(mac_, kUsageB)) {
                    failed_.store(true);
                    return;
                }
            }
        });
        if (!started)
            return false;
        task_ = std::move(started).value();
        return true;
    }
    // Stops it; false when a send failed meanwhile (the agent dropped the Mac).
    bool stop() {
        task_.requestStop();
        task_.join();
        return !failed_.load();
    }

  private:
    qv::test::MacClient& mac_;
    std::atomic<bool> failed_{false};
    qv::Task task_;
};

// When the window shows a 'b' press beyond the `before` it had; nullopt when none came in time.
std::optional<Clock::time_point> nextB(const qv::test::WaylandClient& window, size_t before) {
    std::optional<Clock::time_point> at;
    const auto deadline = Clock::now() + kLost;
    while (Clock::now() < deadline) {
        if (pressesOf(window, "b") > before) {
            at = Clock::now();
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    return at;
}

void printSpread(const char* label, const char* what, const std::vector<double>& values) {
    const qv::bench::Spread s = qv::bench::spreadOf(values);
    std::printf("%s: %s: best %.1f ms, p50 %.1f ms, p90 %.1f ms, max %.1f ms (%zu rounds)\n", label,
                what, s.best, s.p50, s.p90, s.max, s.count);
}

int run(int rounds, bool animations) {
    qv::test::TempHome home;
    qv::test::writePairing(home.configDir());
    qv::test::GnomeShellOptions options;
    options.lockable = true;
    options.animations = animations;
    qv::test::GnomeShell shell(home.path(), options);
    if (!shell.allowInhibitingRemoteAccess().ok())
        return fail("the shell would not inhibit remote access", shell.log());
    qv::test::WaylandClient window(shell.clientEnvironment(), home.path() / "wev.log");
    if (!window.waitForWindow(30s))
        return fail("no window on the shell", window.log());
    qv::test::FakeLogind logind(true);
    qv::test::RunningAgent agent(home.path());
    if (!agent.waitUntilListening(60s))
        return fail("the agent did not start listening", agent.log());

    auto session = qv::test::startMacSession("127.0.0.1");
    if (!session)
        return fail("the Mac could not connect: " + session.error().message(), agent.log());
    qv::test::MacClient& mac = *session->mac;
    (void)mac.sendKeyboard(keyReport(kLeftShift));
    (void)mac.sendKeyboard(keyReport(0));
    if (!window.waitForKeyboardFocus(30s) ||
        !qv::test::waitFor([&] { return tap(mac, kUsageA) && pressesOf(window, "a") > 0; }, 30s))
        return fail("the Mac's first key did not reach the window", agent.log());

    std::vector<double> unlockToKey;
    std::vector<double> reportToKey;
    for (int round = 0; round < rounds; ++round) {
        // (a) lock and unlock, the Mac typing on throughout.
        logind.setLockedHint(true);
        size_t paused = pausedLines(agent);
        if (!shell.lock().ok() ||
            !qv::test::waitFor([&] { return pausedLines(agent) > paused; }, kLost))
            return fail("the lock did not pause the agent", agent.log());
        {
            Typist typist(mac);
            if (!typist.start())
                return fail("no task for the typist");
            std::this_thread::sleep_for(1500ms);  // typing into the lock, waking nothing
            const size_t before = pressesOf(window, "b");
            const Clock::time_point unlocking = Clock::now();
            if (!shell.unlock().ok())
                return fail("the unlock failed", shell.log());
            const auto arrived = nextB(window, before);
            if (!typist.stop() || !arrived)
                return fail("no key after the unlock", agent.log());
            unlockToKey.push_back(millisecondsSince(unlocking, *arrived));
        }

        // (b) an idle blank that the Mac's input wakes.
        logind.setLockedHint(false);
        paused = pausedLines(agent);
        if (!shell.blank().ok() ||
            !qv::test::waitFor([&] { return pausedLines(agent) > paused; }, kLost))
            return fail("the blank did not pause the agent", agent.log());
        std::this_thread::sleep_for(2s);  // the PC sits blanked until the Mac's user is back
        {
            Typist typist(mac);
            const size_t before = pressesOf(window, "b");
            const Clock::time_point firstReport = Clock::now();
            if (!typist.start())
                return fail("no task for the typist");
            const auto arrived = nextB(window, before);
            if (!typist.stop() || !arrived)
                return fail("the Mac's input did not wake the blank", agent.log());
            reportToKey.push_back(millisecondsSince(firstReport, *arrived));
        }
        auto state = shell.shieldState();
        if (!state || state->active)
            return fail("the shield is still up after a key arrived", shell.log());
    }
    const char* label = animations ? "animations on" : "animations off";
    printSpread(label, "lock: unlock call to the Mac's first key in the window", unlockToKey);
    printSpread(label, "idle blank: the Mac's first report to its first key in the window",
                reportToKey);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto entered = qv::test::enterPrivateNetwork(); !entered)
        return fail("private network: " + entered.error().message());
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    try {
        if (int failed = run(rounds, false))
            return failed;
        return run(rounds, true);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
