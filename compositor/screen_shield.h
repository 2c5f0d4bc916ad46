// Follows the desktop's screen shield: GNOME Shell's lock screen and idle blank, as its own
// screen-saver interface (org.gnome.ScreenSaver at /org/gnome/ScreenSaver) on the session bus
// tells of it. While the shield is up the shell inhibits remote access, so the compositor
// ends every remote-desktop session and refuses new ones until the shield goes.
//
// The shell serves that interface under its own name, "org.gnome.Shell.ScreenShield"; the
// well-known "org.gnome.ScreenSaver" belongs to a separate forwarder that the bus starts on
// demand and that may not run, so it is not followed.
//
// Thread contract: every method may be called from any thread at once. The change function
// runs on GDBus's worker thread, one change at a time and in order, never while a lock of
// this object is held. Locks: two, never nested: the follow lock (the owner, the last heard
// state and the change function; taken by the bus filter on GDBus's worker thread and by every
// method) and the wake lock (the time of the last ask, taken by wake() alone). Neither is held
// across a bus call. wake() and refresh() wait on other processes (each call with a deadline
// of about a second), so callers hold no lock of theirs.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace qv {

// The shell's screen shield on the session bus, and logind on the system bus. Constants
// without destructors: filters read them on GDBus's worker thread.
inline constexpr const char* kScreenShieldName = "org.gnome.Shell.ScreenShield";
inline constexpr const char* kScreenSaverPath = "/org/gnome/ScreenSaver";
inline constexpr const char* kScreenSaverInterface = "org.gnome.ScreenSaver";
inline constexpr const char* kLoginName = "org.freedesktop.login1";
inline constexpr const char* kLoginPath = "/org/freedesktop/login1";
inline constexpr const char* kLoginManagerInterface = "org.freedesktop.login1.Manager";
inline constexpr const char* kLoginSessionInterface = "org.freedesktop.login1.Session";
inline constexpr const char* kLoginUserInterface = "org.freedesktop.login1.User";
inline constexpr const char* kLoginUserSelfPath = "/org/freedesktop/login1/user/self";

// What wake() did.
enum class WakeResult {
    NotNeeded,         // the shield was down: nothing asked
    Woken,             // not locked: the shell was asked to end the blank, and agreed
    Locked,            // the login session is locked: the lock stays
    LockStateUnknown,  // logind did not say (absent, no session, no LockedHint): nothing done
    TooSoon,           // the shield came up less than a second ago: nothing asked yet
    RateLimited,       // asked less than a second ago: nothing asked now
    Refused,           // not locked, but the shell answered SetActive with an error
};

class ScreenShield {
  public:
    // Opens a session-bus connection of its own, follows the owner of the shell's name (as
    // the bus daemon tells of it) and reads GetActive once. No shell on the bus is not an
    // error: the shield is then down, and a shell that comes later is followed from its
    // first ActiveChanged on. The error is the bus's, when it cannot be reached.
    static Result<std::unique_ptr<ScreenShield>> watch();

    // Nothing is told once the destructor has begun; a change function already running is
    // waited for (so it must never wait for whoever destroys this).
    ~ScreenShield();
    ScreenShield(const ScreenShield&) = delete;
    ScreenShield& operator=(const ScreenShield&) = delete;

    // The shield is up (locked or blanked), as last heard.
    bool active() const;

    // Asks the shell now (GetActive), updates what active() says and returns it; false when
    // nobody answers. The change function is told of changes by the shell's signals only.
    bool refresh();

    // The one function told of every change the shell signals (true: the shield came up;
    // false: it went), replacing any earlier one. When the shell's owner leaves the bus the
    // shield counts as down, told as a change if it was up. It must not wait.
    void onChange(std::function<void(bool active)> changed);

    // Ends an idle blank, never a lock. When the shield is up, asks logind (on a system-bus
    // connection opened for the question) for the LockedHint of this process's own login
    // session (GetSessionByPID) or, when the process runs outside any session, of the user's
    // graphical one (the Display of user/self, as the shell itself finds its session), and
    // only when that reads false asks the shell to end the shield (SetActive(false)). Asks at
    // most once a second however often it is called.
    WakeResult wake();

  private:
    struct State;
    ScreenShield();
    std::unique_ptr<State> state_;
};

}  // namespace qv
