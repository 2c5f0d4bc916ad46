// The real agent binary through a real GNOME Shell's lock and idle blank, with a Wayland window
// (wev) on that shell: the shell inhibits remote access while its screen shield is up, as on a
// real display, so the compositor ends the agent's remote desktop and refuses new ones until
// the shield goes. The Mac's connection stays all along; what it types meanwhile reaches no
// window, never unlocks the PC, and wakes an idle blank that is not locked. A logind stand-in
// on the shell's system bus tells the agent whether its session is locked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "protocol/protocol.h"
#include "tests/audio/audio_fixture.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/gnome_shell.h"
#include "tests/support/headless_mutter.h"
#include "tests/support/login_stand_ins.h"
#include "tests/support/mac_client.h"
#include "tests/support/messages.h"
#include "tests/support/sound_server.h"
#include "tests/support/status_notifier_watcher.h"
#include "tests/tray/tray_menu_client.h"

namespace qv::screen_shield_e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::keyReport;

constexpr const char* kPaused =
    "input paused while this PC is locked or blanked; the Mac stays connected";
constexpr const char* kResumed = "input resumed: this PC is unlocked and awake";
constexpr const char* kLockedStatus = "Locked: unlock this PC to use your Mac";
constexpr const char* kDropped =
    "the compositor ended the remote desktop session, dropping connection";

constexpr uint8_t kUsageA = 0x04;
constexpr uint8_t kUsageB = 0x05;
constexpr uint8_t kUsageC = 0x06;
constexpr uint8_t kUsageD = 0x07;
constexpr uint32_t kCodeD = 32;
constexpr uint8_t kUsageX = 0x1b;
constexpr uint8_t kLeftShift = 0x02;
// The Mac's pace while its user types or moves the mouse: a report every ~20 ms.
constexpr auto kReportInterval = 10ms;  // between a press and its release, and after it

double msSince(Clock::time_point start, Clock::time_point end = Clock::now()) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// A press and a release, as a Mac keyboard reports a tap, a report interval apart.
Result<void> tap(test::MacClient& mac, uint8_t usage) {
    if (auto sent = mac.sendKeyboard(keyReport(0, {usage})); !sent)
        return sent;
    std::this_thread::sleep_for(kReportInterval);
    if (auto sent = mac.sendKeyboard(keyReport(0)); !sent)
        return sent;
    std::this_thread::sleep_for(kReportInterval);
    return {};
}

size_t countOf(const std::vector<std::string>& messages, const std::string& message) {
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

size_t connections(const test::RunningAgent& agent) {
    auto all = agent.messages();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const std::string& m) {
        return m.rfind("client connected: ", 0) == 0;
    }));
}

// The Linux key codes the window holds as pressed, as a Wayland client must count them: a
// press holds a key until its release, or until the keyboard focus leaves the window (to a
// client, a leave lets go of every key).
std::vector<uint32_t> keysHeldByTheWindow(const test::WaylandClient& window) {
    std::vector<uint32_t> held;
    std::set<std::string> seen;  // serials: one event may be printed once per keyboard object
    for (const std::string& line : test::splitLines(window.log())) {
        if (line.find("wl_keyboard] leave: ") != std::string::npos) {
            held.clear();
            continue;
        }
        const size_t serialAt = line.find("wl_keyboard] key: serial: ");
        const size_t keyAt = line.find("; key: ");
        const size_t stateAt = line.find("; state: ");
        if (serialAt == std::string::npos || keyAt == std::string::npos ||
            stateAt == std::string::npos)
            continue;
        if (!seen.insert(line.substr(serialAt, keyAt - serialAt)).second)
            continue;
        const uint32_t code = static_cast<uint32_t>(std::stoul(line.substr(keyAt + 7))) - 8;
        const bool pressed = line.compare(stateAt + 9, 1, "1") == 0;
        auto at = std::find(held.begin(), held.end(), code);
        if (pressed && at == held.end())
            held.push_back(code);
        else if (!pressed && at != held.end())
            held.erase(at);
    }
    return held;
}

// A real lockable shell with the agent on its buses and a window on its screen.
class ScreenShieldEndToEnd : public testing::Test {
  protected:
    void SetUp() override {
        test::writePairing(home.configDir());
        test::GnomeShellOptions options;
        options.lockable = true;
        options.lockOnIdle = false;  // an idle blank stays a blank
        shell.emplace(home.path(), options);
        ASSERT_TRUE(shell->allowInhibitingRemoteAccess().ok()) << shell->log();
        window.emplace(shell->clientEnvironment(), home.path() / "wev.log");
        ASSERT_TRUE(window->waitForWindow(30s)) << window->log() << shell->log();
        // The agent on the shell's session and system buses (exported by the shell's fixture),
        // its tray on an X display of its own, registered with a panel's watcher on the
        // shell's bus (the shell itself has no application-indicator extension here).
        watcher.emplace();
        agent.emplace(home.path());
        ASSERT_TRUE(agent->waitUntilListening(30s)) << agent->log();
        auto item = watcher->waitForRegistration(0, 30s);
        ASSERT_TRUE(item.has_value()) << agent->log();
        auto menu = test::TrayMenuClient::connect(*item);
        ASSERT_TRUE(menu.ok()) << menu.error();
        panel = std::move(menu).value();
    }

    void TearDown() override {
        if (HasFailure() && agent)
            std::cout << "--- agent log ---\n"
                      << agent->log() << "--- shell log (end) ---\n"
                      << tail(shell->log()) << "--- window log (end) ---\n"
                      << tail(window->log());
    }

    static std::string tail(const std::string& text) {
        return text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
    }

    test::ShieldState shieldState() {
        auto state = shell->shieldState();
        EXPECT_TRUE(state.ok()) << state.error();
        return state.ok() ? *state : test::ShieldState{};
    }

    // The Mac taps `usage` (the window reads `letter`) a tap every ~20 ms until one shows in
    // the window: taps that come before the agent has its remote desktop again go nowhere.
    // The time from the first tap to the window showing it; nullopt when none did within a
    // generous deadline.
    std::optional<double> typeUntilItArrives(test::MacClient& mac, uint8_t usage, char letter) {
        const auto typedCount = [&] {
            const std::string typed = window->typedText();
            return std::count(typed.begin(), typed.end(), letter);
        };
        const auto before = typedCount();
        const Clock::time_point start = Clock::now();
        const bool arrived = test::waitFor(
            [&] {
                if (!tap(mac, usage).ok())
                    return false;
                return typedCount() > before;
            },
            30s);
        if (!arrived)
            return std::nullopt;
        return msSince(start);
    }

    // Keys the Mac sends for `atLeast` (and until `until` holds, within a generous deadline),
    // with mouse motion between them; returns whether the Mac's connection took them all.
    bool typeWhileShielded(test::MacClient& mac, std::chrono::milliseconds atLeast,
                           const std::function<bool()>& until) {
        const Clock::time_point start = Clock::now();
        int dx = 7;
        while (Clock::now() - start < atLeast || !until()) {
            if (Clock::now() - start > 30s)
                return true;  // the caller's checks tell what is missing
            if (!tap(mac, kUsageX).ok() || !mac.send(test::mouseMessage(0, dx, 3)).ok())
                return false;
            dx = -dx;
        }
        return true;
    }

    // Nothing the agent does to bring a keyboard about ever reaches the window: no event of
    // key code 0, and no key left down once the Mac has let go of every key.
    void expectNoKeyLeftDownNorCodeZero(test::MacClient& mac) {
        ASSERT_TRUE(mac.sendKeyboard(keyReport(0)).ok());
        ASSERT_TRUE(typeUntilItArrives(mac, kUsageC, 'c').has_value()) << window->log();
        auto events = window->keyEvents();
        EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                [](const auto& event) { return event.code == 0; }),
                  0);
        EXPECT_TRUE(test::waitFor([&] { return keysHeldByTheWindow(*window).empty(); }, 5s))
            << "keys held: " << keysHeldByTheWindow(*window).size();
    }

    test::TempHome home;
    std::optional<test::GnomeShell> shell;
    std::optional<test::WaylandClient> window;
    std::optional<test::StatusNotifierWatcher> watcher;
    std::optional<test::RunningAgent> agent;
    std::unique_ptr<test::TrayMenuClient> panel;  // the agent's tray menu, as a panel reads it
};

// The same, with a sound server for the agent to capture from: the Mac hears the PC too.
class ScreenShieldWithSound : public ScreenShieldEndToEnd {
  protected:
    void SetUp() override {
        sound.emplace(home.path());
        ScreenShieldEndToEnd::SetUp();
    }
    void TearDown() override {
        ScreenShieldEndToEnd::TearDown();
        panel.reset();
        agent.reset();  // before the sound server it captures from
    }

    std::optional<test::SoundServer> sound;
};

// The Mac's audio channel, read on a task of its own for as long as it lives, as the Mac's
// player reads it: chunk after chunk, counted, until the channel ends.
class AudioListener {
  public:
    Result<void> start() {
        auto client = test::connectAudio("127.0.0.1", qv::kAudioPort, test::kPairedToken);
        if (!client)
            return client.error();
        mac_ = std::move(client->mac);
        auto started = Task::start([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                auto chunk = test::readChunk(*mac_);
                if (!chunk) {
                    std::lock_guard lock(mu_);
                    ended_ = chunk.error().message();
                    return;
                }
                chunks_.fetch_add(1);
            }
        });
        if (!started)
            return started.error();
        task_ = std::move(started).value();
        return {};
    }
    size_t chunks() const { return chunks_.load(); }
    // How the channel ended; "" while it goes on.
    std::string ended() {
        std::lock_guard lock(mu_);
        return ended_;
    }
    // Waits until `more` chunks beyond those counted now have come.
    bool waitForMore(size_t more) {
        const size_t from = chunks();
        return test::waitFor([&] { return chunks() >= from + more; }, 20s);
    }

  private:
    std::unique_ptr<test::MacClient> mac_;
    std::atomic<size_t> chunks_{0};
    std::mutex mu_;
    std::string ended_;  // guarded by mu_
    Task task_;          // last, so that it stops first
};

// Makes the window the shell's focus through the Mac's own first keys: a harmless Shift first
// (the headless seat's first key only brings its keyboard about), then 'a' until it shows.
void startTyping(test::MacClient& mac, test::WaylandClient& window) {
    ASSERT_TRUE(mac.sendKeyboard(keyReport(kLeftShift)).ok());
    ASSERT_TRUE(mac.sendKeyboard(keyReport(0)).ok());
    ASSERT_TRUE(window.waitForKeyboardFocus(30s)) << window.log();
    ASSERT_TRUE(test::waitFor(
        [&] {
            if (!tap(mac, kUsageA).ok())
                return false;
            return window.typedText().find('a') != std::string::npos;
        },
        30s))
        << window.log();
}

TEST_F(ScreenShieldWithSound, TheMacStaysThroughALockCannotUnlockItAndTypesAgainAfterTheUnlock) {
    auto session = test::startMacSession("127.0.0.1");
    ASSERT_TRUE(session.ok()) << session.error() << "\n" << agent->log();
    test::MacClient& mac = *session->mac;
    startTyping(mac, *window);
    // The Mac listens to the PC as well; a lock pauses its input, not what it hears.
    AudioListener audio;
    ASSERT_TRUE(audio.start().ok()) << agent->log();
    // 100 chunks: about 0.85 s of sound.
    ASSERT_TRUE(audio.waitForMore(100)) << audio.ended() << "\n" << agent->log();

    // Whatever the agent can learn of the lock: logind says the session is locked, or there is
    // no logind to ask. Neither may let the Mac's input end the lock.
    // The Mac may hold a key as the PC locks, and let go of it only while locked.
    const struct {
        const char* what;
        bool logind;
        bool holdsAKey;
    } cases[] = {
        {"logind says locked, a key held as it locks", true, true},
        {"no logind", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<test::FakeLogind> logind;
        if (c.logind)
            logind.emplace(true);
        const size_t pausedBefore = countOf(agent->messages(), kPaused);
        const size_t resumedBefore = countOf(agent->messages(), kResumed);

        if (c.holdsAKey) {
            ASSERT_TRUE(mac.sendKeyboard(keyReport(0, {kUsageD})).ok());
            ASSERT_TRUE(test::waitFor(
                [&] { return window->typedText().find('d') != std::string::npos; }, 10s));
        }

        ASSERT_TRUE(shell->lock().ok());
        ASSERT_TRUE(test::waitFor([&] { return shieldState().locked; }, 30s));
        ASSERT_TRUE(test::waitFor(
            [&] { return countOf(agent->messages(), kPaused) == pausedBefore + 1; }, 30s));
        EXPECT_TRUE(panel->waitForLabel(0, kLockedStatus, 20s)) << panel->labelAt(0);

        // The Mac types and moves the mouse for longer than the agent waits before it asks
        // whether the shield may be ended, and until it has asked logind.
        const std::string typedBefore = window->typedText();
        ASSERT_TRUE(typeWhileShielded(
            mac, 2500ms, [&] { return !logind || !logind->sessionQueries().empty(); }));
        const test::ShieldState locked = shieldState();
        EXPECT_TRUE(locked.locked);
        EXPECT_TRUE(locked.active);
        EXPECT_EQ(locked.mode, "unlock-dialog");
        EXPECT_EQ(window->typedText(), typedBefore) << "the Mac's keys reached a locked PC";
        if (logind) {
            // Asked, but not for every report: well over a hundred came.
            const size_t asked = logind->sessionQueries().size();
            EXPECT_GE(asked, 1u);
            EXPECT_LE(asked, 10u);
        }
        EXPECT_EQ(countOf(agent->messages(), kPaused), pausedBefore + 1);
        EXPECT_TRUE(audio.waitForMore(100)) << "no sound while locked: " << audio.ended();

        // The unlock: the same connection's keys reach the window again.
        const Clock::time_point unlocking = Clock::now();
        ASSERT_TRUE(shell->unlock().ok());
        const std::optional<double> firstKey = typeUntilItArrives(mac, kUsageB, 'b');
        ASSERT_TRUE(firstKey.has_value()) << "no key after the unlock\n" << window->log();
        const double fromUnlock = msSince(unlocking);
        std::cout << "[fact] " << c.what << ": the first key reached the window " << fromUnlock
                  << " ms after the unlock call (a key every ~20 ms)\n";
        EXPECT_FALSE(shieldState().active);
        EXPECT_TRUE(test::waitFor(
            [&] { return countOf(agent->messages(), kResumed) == resumedBefore + 1; }, 10s));
        EXPECT_TRUE(panel->waitForLabel(0, "Connected: " + mac.localAddress(), 20s))
            << panel->labelAt(0);
        EXPECT_EQ(window->typedText().find('x'), std::string::npos)
            << "a key sent while locked arrived: " << window->typedText();
        expectNoKeyLeftDownNorCodeZero(mac);
        if (c.holdsAKey) {
            const std::string typed = window->typedText();
            EXPECT_EQ(std::count(typed.begin(), typed.end(), 'd'), 1) << typed;
            const std::vector<uint32_t> pressedUnreleased = window->keysDown();
            std::cout << "[fact] the key held as the PC locked: "
                      << (std::count(pressedUnreleased.begin(), pressedUnreleased.end(), kCodeD)
                              ? "the window got no release, only the focus leaving"
                              : "the window got its release")
                      << "\n";
        }
        EXPECT_TRUE(audio.waitForMore(100)) << "no sound after the unlock: " << audio.ended();
    }
    EXPECT_EQ(connections(*agent), 1u) << "the Mac had to connect again";
    EXPECT_EQ(countOf(agent->messages(), kDropped), 0u);
    EXPECT_EQ(audio.ended(), "");
}

TEST_F(ScreenShieldEndToEnd, AMacThatConnectsWhileLockedIsAdmittedKeptAndTypesAfterTheUnlock) {
    test::FakeLogind logind(true);
    ASSERT_TRUE(shell->lock().ok());
    ASSERT_TRUE(test::waitFor(
        [&] {
            const test::ShieldState state = shieldState();
            return state.locked && state.active;
        },
        30s));

    auto session = test::startMacSession("127.0.0.1");
    ASSERT_TRUE(session.ok()) << session.error() << "\n" << agent->log();
    EXPECT_EQ(session->screenSize.width, 1920);
    EXPECT_EQ(session->screenSize.height, 1080);
    test::MacClient& mac = *session->mac;
    ASSERT_TRUE(test::waitFor([&] { return countOf(agent->messages(), kPaused) == 1; }, 30s));
    EXPECT_TRUE(panel->waitForLabel(0, kLockedStatus, 20s)) << panel->labelAt(0);

    ASSERT_TRUE(typeWhileShielded(mac, 2500ms, [&] { return !logind.sessionQueries().empty(); }));
    EXPECT_TRUE(shieldState().locked);
    EXPECT_FALSE(logind.sessionQueries().empty()) << "the agent never asked whether it may wake";
    EXPECT_EQ(window->typedText(), "") << "the Mac's keys reached a locked PC";

    ASSERT_TRUE(shell->unlock().ok());
    startTyping(mac, *window);
    EXPECT_TRUE(test::waitFor([&] { return countOf(agent->messages(), kResumed) == 1; }, 10s));
    EXPECT_TRUE(panel->waitForLabel(0, "Connected: " + mac.localAddress(), 20s))
        << panel->labelAt(0);
    EXPECT_EQ(window->typedText().find('x'), std::string::npos) << window->typedText();
    expectNoKeyLeftDownNorCodeZero(mac);
    EXPECT_EQ(connections(*agent), 1u) << "the Mac had to connect again";
    EXPECT_EQ(countOf(agent->messages(), kPaused), 1u);
    EXPECT_EQ(countOf(agent->messages(), kDropped), 0u);
}

TEST_F(ScreenShieldEndToEnd, TheMacsInputWakesAnIdleBlankAndThenReachesTheWindow) {
    test::FakeLogind logind(false);
    auto session = test::startMacSession("127.0.0.1");
    ASSERT_TRUE(session.ok()) << session.error() << "\n" << agent->log();
    test::MacClient& mac = *session->mac;
    startTyping(mac, *window);

    // The Mac's user comes back a while after the screen blanked, or types on as it blanks (the
    // agent leaves a blank alone for its first second, while a lock may still follow it).
    const struct {
        const char* what;
        std::chrono::milliseconds blankFor;
    } cases[] = {
        {"the Mac comes back 2 s into the blank", 2000ms},
        {"the Mac types on as the screen blanks", 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t pausedBefore = countOf(agent->messages(), kPaused);
        const size_t resumedBefore = countOf(agent->messages(), kResumed);
        ASSERT_TRUE(shell->blank().ok());
        ASSERT_TRUE(test::waitFor(
            [&] { return countOf(agent->messages(), kPaused) == pausedBefore + 1; }, 30s));
        const test::ShieldState blanked = shieldState();
        ASSERT_TRUE(blanked.active);
        ASSERT_FALSE(blanked.locked);
        if (c.blankFor > 0ms) {  // a Mac that types on does not wait for the tray
            EXPECT_TRUE(panel->waitForLabel(0, kLockedStatus, 20s)) << panel->labelAt(0);
        }
        // The PC sits blanked, untouched, for a while: that is the case, not a wait for it.
        std::this_thread::sleep_for(c.blankFor);

        const std::optional<double> firstKey = typeUntilItArrives(mac, kUsageB, 'b');
        ASSERT_TRUE(firstKey.has_value()) << "the blank was not woken\n" << window->log();
        std::cout << "[fact] " << c.what << ": the first key reached the window " << *firstKey
                  << " ms after the Mac's first report (a key every ~20 ms)\n";
        const test::ShieldState awake = shieldState();
        EXPECT_FALSE(awake.active);
        EXPECT_FALSE(awake.locked);
        EXPECT_EQ(awake.mode, "user");
        EXPECT_TRUE(test::waitFor(
            [&] { return countOf(agent->messages(), kResumed) == resumedBefore + 1; }, 10s));
        EXPECT_FALSE(logind.sessionQueries().empty());
        expectNoKeyLeftDownNorCodeZero(mac);
    }
    EXPECT_EQ(connections(*agent), 1u) << "the Mac had to connect again";
    EXPECT_EQ(countOf(agent->messages(), kDropped), 0u);
}

}  // namespace
}  // namespace qv::screen_shield_e2e
