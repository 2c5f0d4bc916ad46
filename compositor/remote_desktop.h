// A handle on one compositor remote-desktop session (org.gnome.Mutter.RemoteDesktop).
//
// Each handle owns a private session-bus connection; the compositor ties the session to
// that connection and ends the session when the connection goes. Thread contract: every
// method may be called from any thread at once. The four input notifications are
// fire-and-forget: they never wait for the compositor and are dropped silently once the
// handle is closed. Locks: the close lock, taken by close() alone, then the end watch's
// lock (close() and onEnded() take it, as does the bus filter that hears of the session's
// end, on GDBus's worker thread; it is never held while the end callback runs).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/bus.h"
#include "base/error.h"

namespace qv {

class RemoteDesktop {
  public:
    // Opens a bus connection, creates and starts a session. Errors read
    // "connect session bus: …", "CreateSession: …" or "Start: …"; no connection stays open.
    static Result<std::shared_ptr<RemoteDesktop>> open();

    ~RemoteDesktop();
    RemoteDesktop(const RemoteDesktop&) = delete;
    RemoteDesktop& operator=(const RemoteDesktop&) = delete;

    // Stop (waited up to kStopDeadline, outcome ignored), then close the connection. The Stop
    // is what makes sure the compositor has taken every notification sent before it, the
    // releases of a session's way out among them. Waits on the compositor: callers hold no
    // lock. Safe to call twice and from several threads at once: the first call does the
    // work, a concurrent second call returns when it is done, a later call returns at once.
    void close();

    void notifyPointerMotionRelative(double dx, double dy);
    void notifyPointerButton(int32_t code, bool pressed);
    void notifyPointerAxisDiscrete(uint32_t axis, int32_t steps);
    void notifyKeyboardKeycode(uint32_t code, bool pressed);

    // Gives the session its keyboard before the Mac's first key. The compositor makes a
    // session's virtual keyboard with its first key event, and the first event is lost while
    // the seat's keyboard comes back (on a seat with no keyboard of its own, or when the
    // session that had one stops). So a key code that maps to no symbol (0, KEY_RESERVED) is
    // pressed and released, the release as a waited call (up to kPrimeDeadline): once it is
    // answered the compositor has made the keyboard. Nothing reaches an application: no
    // keysym, no modifier. A seat that had no keyboard before also needs a settle after this
    // (see kKeyboardSettle). Waits on the compositor: callers hold no lock.
    Result<void> primeKeyboard();

    // Runs `ended` once when the compositor ends the session by itself: it closes it
    // ("Closed") or leaves the bus (a crash or a restart of the compositor). At once when
    // that has already happened; never after close() has begun. `ended` runs on GDBus's
    // worker thread (or the caller's) and must not wait.
    void onEnded(std::function<void()> ended);

    // For the clipboard bridge: the connection and the session's object.
    BusConnection& bus() { return *bus_; }
    const BusObject& session() const { return session_; }
    // The unique bus name of the compositor that serves the session: the only sender whose
    // signals about the session count.
    std::string compositor() const;

  private:
    friend struct RemoteDesktopAccess;  // compositor/remote_desktop_testing.h
    struct EndWatch;
    RemoteDesktop(std::unique_ptr<BusConnection> bus, std::string sessionPath,
                  std::shared_ptr<EndWatch> watch, PassiveFilter endFilter);
    // Declared first, so removed last: after the connection has closed, when no more
    // messages come to the filter.
    PassiveFilter endFilter_;
    std::unique_ptr<BusConnection> bus_;
    std::shared_ptr<EndWatch> watch_;  // also held by the filter's function
    BusObject session_;
    std::mutex closeMu_;                // serialises close()
    std::atomic<bool> closed_ = false;  // written under closeMu_
};

// How long a Stop may take before the handle closes its connection anyway: a compositor that
// never answers must not keep whoever closes waiting for GDBus's default 25 s.
inline constexpr int kStopDeadlineMs = 2000;
// How long the prime's waited release may take.
inline constexpr int kPrimeDeadlineMs = 2000;
// After a prime on a seat that had no keyboard: from Mutter 48 on the new keyboard reaches
// the seat a frame later and the focused client binds it only then, so the first key waits
// past a slow monitor's frames (50 ms was enough at 30 Hz on every version measured).
inline constexpr std::chrono::milliseconds kKeyboardSettle{100};

// newRemoteDesktop of the session manager.
inline Result<std::shared_ptr<RemoteDesktop>> newRemoteDesktop() {
    return RemoteDesktop::open();
}

}  // namespace qv
