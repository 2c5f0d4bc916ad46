// The screen shield as the agent follows it, against a real headless GNOME Shell that locks
// and blanks (a display-manager stand-in on its system bus), with a logind stand-in beside it
// for the question whether the agent's own session is locked.
#include "compositor/screen_shield.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "compositor/remote_desktop.h"
#include "compositor/remote_desktop_names.h"
#include "compositor/screen_shield_testing.h"
#include "tests/support/bus_names.h"
#include "tests/support/environment.h"
#include "tests/support/gnome_shell.h"
#include "tests/support/login_stand_ins.h"

namespace qv {

// For the failure messages.
std::ostream& operator<<(std::ostream& out, WakeResult result) {
    return out << toString(result);
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start, Clock::time_point end = Clock::now()) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// GLib's criticals (a g_return_if_fail that failed: a value read as the wrong type) and
// warnings, counted while the object lives; other messages pass on as before.
class GLibComplaints {
  public:
    GLibComplaints() { previous_ = g_log_set_default_handler(&GLibComplaints::handle, this); }
    ~GLibComplaints() { g_log_set_default_handler(previous_, nullptr); }
    std::vector<std::string> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

  private:
    static void handle(const gchar* domain, GLogLevelFlags level, const gchar* message,
                       gpointer self) {
        auto* complaints = static_cast<GLibComplaints*>(self);
        if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
            std::lock_guard lock(complaints->mu_);
            complaints->seen_.push_back(std::string(domain ? domain : "") + ": " + message);
        }
        g_log_default_handler(domain, level, message, nullptr);
    }

    GLogFunc previous_ = nullptr;
    std::mutex mu_;
    std::vector<std::string> seen_;
};

// What the change function was told, in order.
class Changes {
  public:
    void follow(ScreenShield& shield) {
        shield.onChange([this](bool active) {
            std::lock_guard lock(mu_);
            told_.push_back(active);
        });
    }
    std::vector<bool> told() {
        std::lock_guard lock(mu_);
        return told_;
    }
    bool waitForCount(size_t count) {
        return test::waitFor([&] { return told().size() >= count; }, 20s);
    }

  private:
    std::mutex mu_;
    std::vector<bool> told_;
};

// A lockable shell on buses of its own, and the agent's view of its shield.
class ShieldTest : public testing::Test {
  protected:
    virtual bool animations() const { return false; }

    void SetUp() override {
        test::GnomeShellOptions options;
        options.lockable = true;
        options.animations = animations();
        shell.emplace(home.path(), options);
        auto watched = ScreenShield::watch();
        ASSERT_TRUE(watched.ok()) << watched.error();
        shield = std::move(watched).value();
        changes.follow(*shield);
        ASSERT_FALSE(shield->active());
    }

    void TearDown() override { shield.reset(); }

    // Drives the shell and waits until the agent hears that the shield is `up`.
    void drive(Result<void> (test::GnomeShell::*action)(), bool up) {
        auto done = (*shell.*action)();
        ASSERT_TRUE(done.ok()) << done.error() << "\n" << shell->log();
        ASSERT_TRUE(test::waitFor([&] { return shield->active() == up; }, 20s))
            << "the shield did not become " << (up ? "active" : "inactive") << "\n"
            << shell->log();
    }

    test::ShieldState state() {
        auto now = shell->shieldState();
        EXPECT_TRUE(now.ok()) << now.error();
        return now.ok() ? *now : test::ShieldState{};
    }

    test::TempHome home;
    std::optional<test::GnomeShell> shell;
    std::unique_ptr<ScreenShield> shield;
    Changes changes;
};

// A JavaScript expression that sends a signal from the shell's own connection, which owns
// the shell's screen-shield name, straight to `destination`.
std::string ownerSignal(const std::string& destination, const std::string& path,
                        const std::string& body) {
    return "imports.gi.Gio.DBus.session.emit_signal('" + destination + "', '" + path +
           "', 'org.gnome.ScreenSaver', 'ActiveChanged', " + body + ")";
}

TEST_F(ShieldTest, FollowsTheLockAndTheIdleBlankOfTheShellAndNoForgedSignal) {
    GLibComplaints complaints;
    // A second view of the shield, whose connection is the one that appears with it: the
    // forged signals go to that connection.
    auto observer = BusConnection::open(BusType::Session);
    ASSERT_TRUE(observer.ok()) << observer.error();
    const std::vector<std::string> before = test::connectionsOnBus(**observer);
    Changes forgedChanges;  // outlives the shield that tells it
    auto second = ScreenShield::watch();
    ASSERT_TRUE(second.ok()) << second.error();
    std::unique_ptr<ScreenShield> forged = std::move(second).value();
    forgedChanges.follow(*forged);
    std::vector<std::string> after = test::connectionsOnBus(**observer);
    std::vector<std::string> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    // Only this process's: the shell's helpers may join the bus meanwhile, as one did beside
    // Debian testing's GNOME Shell 50.
    std::erase_if(added, [&](const std::string& name) {
        auto reply = (*observer)->call(
            {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"},
            "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
        guint32 pid = 0;
        if (reply)
            g_variant_get(reply->get(), "(u)", &pid);
        return static_cast<pid_t>(pid) != ::getpid();
    });
    ASSERT_EQ(added.size(), 1u);
    const std::string target = added.front();

    // Signals that claim the shield came up, each sent past any match rule to `forged`'s
    // connection: none may count, and none may be read as the wrong type.
    test::emitSignalFrom(**observer, target, kScreenSaverPath, kScreenSaverInterface,
                         "ActiveChanged", g_variant_new("(b)", TRUE));
    const struct {
        const char* what;
        std::string script;
    } fromTheOwner[] = {
        {"a string",
         ownerSignal(target, kScreenSaverPath, "new imports.gi.GLib.Variant('(s)', ['true'])")},
        {"no body", ownerSignal(target, kScreenSaverPath, "null")},
        {"two booleans", ownerSignal(target, kScreenSaverPath,
                                     "new imports.gi.GLib.Variant('(bb)', [true, true])")},
        {"another path",
         ownerSignal(target, "/org/gnome/Shell", "new imports.gi.GLib.Variant('(b)', [true])")},
    };
    for (const auto& forgery : fromTheOwner) {
        auto sent = shell->eval(forgery.script);
        ASSERT_TRUE(sent.ok()) << forgery.what << ": " << sent.error();
    }
    // The answer to a question asked now comes after every signal sent before it.
    EXPECT_FALSE(forged->refresh());
    EXPECT_EQ(forgedChanges.told(), std::vector<bool>{}) << "a forged signal counted";

    // Then the real changes, which come after the forged ones on every connection.
    const struct {
        const char* what;
        Result<void> (test::GnomeShell::*action)();
        bool up;
        bool locked;
        const char* mode;
    } steps[] = {
        {"lock", &test::GnomeShell::lock, true, true, "unlock-dialog"},
        {"unlock", &test::GnomeShell::unlock, false, false, "user"},
        {"idle blank", &test::GnomeShell::blank, true, false, "unlock-dialog"},
        {"activity at the PC", &test::GnomeShell::activityAtThePC, false, false, "user"},
    };
    std::vector<bool> expected;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        drive(step.action, step.up);
        expected.push_back(step.up);
        ASSERT_TRUE(changes.waitForCount(expected.size()));
        EXPECT_EQ(changes.told(), expected);
        EXPECT_EQ(shield->refresh(), step.up);
        const test::ShieldState now = state();
        EXPECT_EQ(now.active, step.up);
        EXPECT_EQ(now.locked, step.locked);
        EXPECT_EQ(now.mode, step.mode);
    }
    ASSERT_TRUE(forgedChanges.waitForCount(expected.size()));
    EXPECT_EQ(forgedChanges.told(), expected) << "a forged signal counted";
    EXPECT_FALSE(forged->active());
    EXPECT_EQ(complaints.seen(), std::vector<std::string>{});

    // A shell that goes while its shield is up inhibits nothing any more.
    drive(&test::GnomeShell::lock, true);
    expected.push_back(true);
    shell->stop();
    expected.push_back(false);
    ASSERT_TRUE(changes.waitForCount(expected.size()));
    EXPECT_EQ(changes.told(), expected);
    EXPECT_FALSE(shield->active());
    EXPECT_FALSE(shield->refresh());
}

// How the compositor's end of a session and the shell's ActiveChanged reach a client: one
// connection's filter sees both, in the order the bus delivers them.
class SignalOrder {
  public:
    explicit SignalOrder(BusConnection& bus) {
        filter_ = bus.addPassiveFilter([this](const BusMessage& message) {
            std::string seen;
            if (message.isSignal(kScreenSaverInterface, "ActiveChanged") &&
                message.body.typeString() == "(b)") {
                gboolean active = FALSE;
                g_variant_get(message.body.get(), "(b)", &active);
                seen = active ? "ActiveChanged(true)" : "ActiveChanged(false)";
            } else if (message.isSignal(kRemoteDesktopSessionInterface, "Closed")) {
                seen = "Closed";
            } else {
                return;
            }
            std::lock_guard lock(mu_);
            seen_.push_back({seen, Clock::now()});
        });
        for (const std::string& rule :
             {std::string("type='signal',interface='") + kScreenSaverInterface + "'",
              std::string("type='signal',interface='") + kRemoteDesktopSessionInterface + "'"})
            EXPECT_TRUE(bus.addMatch(rule).ok());
    }
    struct Seen {
        std::string what;
        Clock::time_point at;
    };
    std::vector<Seen> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    std::optional<Clock::time_point> when(const std::string& what) {
        for (const Seen& s : seen()) {
            if (s.what == what)
                return s.at;
        }
        return std::nullopt;
    }

  private:
    std::mutex mu_;
    std::vector<Seen> seen_;
    PassiveFilter filter_;  // last, so that it goes first
};

// With the shell's animations off, and on as on a real display (the lock screen then fades in
// before the shell counts its shield as up).
class RemoteAccessTest : public ShieldTest, public testing::WithParamInterface<bool> {
  protected:
    bool animations() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Animations, RemoteAccessTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "On" : "Off";
                         });

TEST_P(RemoteAccessTest, TheLockEndsRemoteDesktopSessionsAndRefusesNewOnesUntilTheUnlock) {
    ASSERT_TRUE(shell->allowInhibitingRemoteAccess().ok());
    auto observer = BusConnection::open(BusType::Session);
    ASSERT_TRUE(observer.ok()) << observer.error();
    SignalOrder order(**observer);

    auto opened = RemoteDesktop::open();
    ASSERT_TRUE(opened.ok()) << opened.error();
    std::shared_ptr<RemoteDesktop> rd = std::move(opened).value();
    struct Ended {
        std::mutex mu;
        bool ended = false;
        bool shieldActive = false;
        Clock::time_point at;
    } end;
    rd->onEnded([&] {
        const bool active = shield->active();
        std::lock_guard lock(end.mu);
        end.ended = true;
        end.shieldActive = active;
        end.at = Clock::now();
    });

    const Clock::time_point locking = Clock::now();
    ASSERT_TRUE(shell->lock().ok());
    ASSERT_TRUE(test::waitFor(
        [&] {
            std::lock_guard lock(end.mu);
            return end.ended;
        },
        20s))
        << "the compositor did not end the session\n"
        << shell->log();
    const bool refreshedAtEnd = shield->refresh();
    ASSERT_TRUE(test::waitFor([&] { return shield->active(); }, 20s));
    ASSERT_TRUE(test::waitFor([&] { return order.when("ActiveChanged(true)").has_value(); }, 5s));
    {
        std::lock_guard lock(end.mu);
        std::cout << "[fact] lock: session ended " << msSince(locking, end.at)
                  << " ms after the lock call; active() then: " << end.shieldActive
                  << "; refresh() right after: " << refreshedAtEnd << "\n";
    }
    std::cout << "[fact] signals as one client received them:";
    for (const auto& s : order.seen())
        std::cout << " " << s.what << " (+" << msSince(locking, s.at) << " ms)";
    std::cout << "\n";

    auto refused = RemoteDesktop::open();
    ASSERT_FALSE(refused.ok()) << "a session was made while locked";
    EXPECT_NE(refused.error().message().find("Session creation inhibited"), std::string::npos)
        << refused.error();
    std::cout << "[fact] open() while locked: " << refused.error() << "\n";

    const Clock::time_point unlocking = Clock::now();
    ASSERT_TRUE(shell->unlock().ok());
    std::shared_ptr<RemoteDesktop> again;
    int refusals = 0;
    ASSERT_TRUE(test::waitFor(
        [&] {
            auto next = RemoteDesktop::open();
            if (!next.ok()) {
                ++refusals;
                return false;
            }
            again = std::move(next).value();
            return true;
        },
        20s))
        << "no session after the unlock\n"
        << shell->log();
    const double reopened = msSince(unlocking);
    ASSERT_TRUE(test::waitFor([&] { return !shield->active(); }, 20s));
    auto inactive = order.when("ActiveChanged(false)");
    std::cout << "[fact] unlock: open() succeeded " << reopened << " ms after the unlock call ("
              << refusals << " refused before); ActiveChanged(false) came "
              << (inactive ? msSince(unlocking, *inactive) : -1) << " ms after it\n";
    again->close();
    rd->close();
}

// The logind stand-in's part in a wake case.
enum class Login {
    NotLocked,
    Locked,
    Absent,
    NoLockedHint,
    OutsideNotLocked,  // the agent outside any session, the user's graphical one not locked
    OutsideLocked,
    NoSession,  // outside any session, and the user has no graphical one
};

TEST_F(ShieldTest, WakeEndsAnIdleBlankButNeverALockNorWhatItCannotTellFromOne) {
    const struct {
        const char* what;
        Result<void> (test::GnomeShell::*shieldUp)();
        Login login;
        WakeResult result;
        bool stillUp;
    } cases[] = {
        {"blank, not locked", &test::GnomeShell::blank, Login::NotLocked, WakeResult::Woken, false},
        {"lock, locked", &test::GnomeShell::lock, Login::Locked, WakeResult::Locked, true},
        {"blank, no logind", &test::GnomeShell::blank, Login::Absent, WakeResult::LockStateUnknown,
         true},
        {"lock, no LockedHint", &test::GnomeShell::lock, Login::NoLockedHint,
         WakeResult::LockStateUnknown, true},
        {"blank, outside, display session not locked", &test::GnomeShell::blank,
         Login::OutsideNotLocked, WakeResult::Woken, false},
        {"lock, outside, display session locked", &test::GnomeShell::lock, Login::OutsideLocked,
         WakeResult::Locked, true},
        {"blank, no session", &test::GnomeShell::blank, Login::NoSession,
         WakeResult::LockStateUnknown, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<test::FakeLogind> logind;
        if (c.login != Login::Absent)
            logind.emplace(c.login == Login::Locked || c.login == Login::OutsideLocked);
        if (c.login == Login::NoLockedHint)
            logind->setLockedHint(std::nullopt);
        if (c.login == Login::OutsideNotLocked || c.login == Login::OutsideLocked ||
            c.login == Login::NoSession)
            logind->outsideSessions(true);
        if (c.login == Login::NoSession)
            logind->setDisplaySession(false);
        // A shield of its own for each case, so that no case waits out another's rate limit.
        auto watched = ScreenShield::watch();
        ASSERT_TRUE(watched.ok()) << watched.error();
        std::unique_ptr<ScreenShield> agent = std::move(watched).value();
        EXPECT_EQ(agent->wake(), WakeResult::NotNeeded);

        const bool locking = c.shieldUp == &test::GnomeShell::lock;
        ASSERT_TRUE((*shell.*c.shieldUp)().ok());
        ASSERT_TRUE(test::waitFor([&] { return agent->active(); }, 20s)) << shell->log();
        // Not at once: the lock that comes with a blank may not have reached logind yet.
        EXPECT_EQ(agent->wake(), WakeResult::TooSoon);
        if (logind) {
            EXPECT_TRUE(logind->sessionQueries().empty());
        }
        WakeResult woke = WakeResult::TooSoon;
        ASSERT_TRUE(test::waitFor(
            [&] {
                woke = agent->wake();
                return woke != WakeResult::TooSoon;
            },
            5s));
        EXPECT_EQ(woke, c.result) << toString(woke);
        if (logind) {
            EXPECT_EQ(logind->sessionQueries(), std::vector<pid_t>{getpid()});
        }
        if (c.stillUp) {
            // Nothing was asked of the shell: what it says now is what it will say.
            const test::ShieldState now = state();
            EXPECT_TRUE(now.active);
            EXPECT_EQ(now.locked, locking);
            EXPECT_TRUE(agent->refresh());
            ASSERT_TRUE((locking ? shell->unlock() : shell->activityAtThePC()).ok());
        } else {
            EXPECT_TRUE(test::waitFor([&] { return !agent->active(); }, 20s)) << shell->log();
            EXPECT_FALSE(state().active);
        }
        ASSERT_TRUE(test::waitFor([&] { return !agent->active() && !state().active; }, 20s));
    }
}

TEST_F(ShieldTest, WakeAsksAtMostOnceASecondHoweverOftenTheMacsInputCallsIt) {
    // LockedHint true under a blank, so that every ask leaves the shield up to ask again.
    test::FakeLogind logind(true);
    ASSERT_TRUE(shell->blank().ok());
    ASSERT_TRUE(test::waitFor([&] { return shield->active(); }, 20s)) << shell->log();
    // Once the shield has been up long enough, the first ask and a burst right behind it.
    WakeResult first = WakeResult::TooSoon;
    Clock::time_point start;
    ASSERT_TRUE(test::waitFor(
        [&] {
            start = Clock::now();
            first = shield->wake();
            return first != WakeResult::TooSoon;
        },
        5s));
    std::vector<WakeResult> burst{first};
    for (int i = 1; i < 200; ++i)
        burst.push_back(shield->wake());
    const double burstMs = msSince(start);
    EXPECT_EQ(burst.front(), WakeResult::Locked);
    EXPECT_EQ(std::count(burst.begin(), burst.end(), WakeResult::RateLimited),
              static_cast<long>(burst.size()) - 1)
        << "the burst took " << burstMs << " ms";
    EXPECT_EQ(logind.sessionQueries().size(), 1u);

    // The next ask comes a second after the first, not before.
    ASSERT_TRUE(test::waitFor([&] { return shield->wake() != WakeResult::RateLimited; }, 5s));
    const double nextAsk = msSince(start);
    EXPECT_GE(nextAsk, 1000.0);
    EXPECT_EQ(logind.sessionQueries().size(), 2u);
    EXPECT_TRUE(state().active);
    std::cout << "[fact] 200 wake() calls took " << burstMs << " ms; the next ask came after "
              << nextAsk << " ms\n";
}

TEST(ScreenShieldWithoutShell, NoShellOnTheBusMeansTheShieldIsDown) {
    test::TempHome home;
    test::PrivateBus bus(home.path() / "bus");
    auto watched = ScreenShield::watch();
    ASSERT_TRUE(watched.ok()) << watched.error();
    EXPECT_FALSE((*watched)->active());
    EXPECT_FALSE((*watched)->refresh());
    EXPECT_EQ((*watched)->wake(), WakeResult::NotNeeded);
}

TEST(ScreenShieldWithoutShell, NoBusIsAnError) {
    test::TempHome home;  // names a session bus that does not exist
    test::ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "nobus").string());
    auto watched = ScreenShield::watch();
    ASSERT_FALSE(watched.ok());
    EXPECT_NE(watched.error().message().find("connect session bus"), std::string::npos)
        << watched.error();
}

}  // namespace
}  // namespace qv
