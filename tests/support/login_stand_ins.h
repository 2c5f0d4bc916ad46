// Stand-ins for the system services that a desktop session leans on, on the system bus that the
// environment names (DBUS_SYSTEM_BUS_ADDRESS, as test::PrivateBus exports it), each answering
// from a bus filter (test::BusService) with no main loop of its own.
//
// FakeDisplayManager, for GNOME Shell: the shell makes its screen shield (lock screen and idle
// blank) only when the display manager answers at start-up, so it must run before the shell
// starts. It owns "org.gnome.DisplayManager" and serves, at /org/gnome/DisplayManager/Manager,
// the property Version ("43.0") of org.gnome.DisplayManager.Manager (Properties.Get and
// GetAll). OpenReauthenticationChannel and OpenSession are never answered: an error makes the
// shell's lock screen ask again at once, in a loop that hangs the shell. Every other call
// answers org.freedesktop.DBus.Error.UnknownMethod. It must outlive the shell: once it goes,
// the bus answers the held calls with NoReply.
//
// FakeLogind, for the agent's question whether its own login session is locked: it owns
// "org.freedesktop.login1"; org.freedesktop.login1.Manager.GetSessionByPID(u) and
// GetSession(s) answer the one session, /org/freedesktop/login1/session/_31, whose
// org.freedesktop.login1.Session property LockedHint (Properties.Get) reads as the test sets
// it, or is absent (UnknownProperty). Session.SetLockedHint(b) sets it, as the real one does
// for the session's shell. The user's graphical session, the org.freedesktop.login1.User
// property Display of /org/freedesktop/login1/user/self, is that session, or ("", "/") when
// the test says there is none. For a process outside any session (a systemd user service),
// GetSessionByPID answers org.freedesktop.login1.NoSessionForPID.
//
// Thread contract: every public method may be called from any thread; the state is guarded by
// one lock, which the answering function takes on GDBus's worker thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tests/support/bus_service.h"

namespace qv::test {

class FakeDisplayManager {
  public:
    // Connects and owns its name; throws std::runtime_error when it cannot.
    FakeDisplayManager();
    ~FakeDisplayManager();

    // How many OpenReauthenticationChannel and OpenSession calls wait unanswered.
    size_t heldCalls() const;

  private:
    BusAnswer answer(GDBusMessage* call);

    mutable std::mutex mu_;
    size_t held_ = 0;                      // guarded by mu_
    std::unique_ptr<BusService> service_;  // last, so that it goes first
};

inline constexpr const char* kFakeLoginSessionPath = "/org/freedesktop/login1/session/_31";

class FakeLogind {
  public:
    // Connects and owns its name; throws std::runtime_error when it cannot.
    explicit FakeLogind(std::optional<bool> lockedHint = false);
    ~FakeLogind();

    // nullopt: the session has no such property.
    void setLockedHint(std::optional<bool> lockedHint);
    std::optional<bool> lockedHint() const;
    // GetSessionByPID refuses: the caller runs outside any session.
    void outsideSessions(bool outside);
    // Whether the user has a graphical session (user/self's Display); true at first.
    void setDisplaySession(bool present);
    // The process ids GetSessionByPID was asked about, in order.
    std::vector<pid_t> sessionQueries() const;

  private:
    BusAnswer answer(GDBusMessage* call);

    mutable std::mutex mu_;
    std::optional<bool> lockedHint_;  // guarded by mu_, as is what follows
    bool outside_ = false;
    bool display_ = true;
    std::vector<pid_t> queries_;
    std::unique_ptr<BusService> service_;  // last, so that it goes first
};

}  // namespace qv::test
