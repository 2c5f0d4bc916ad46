// The session manager: at most one control session is current. A newer authenticated
// connection always takes over, releasing whatever the previous Mac still held down.
//
// Locks: the server lock guards the held input and which session is current, and is held
// while a report is injected (which only queues bus messages), so that a take-over's
// releases never interleave with a press; the status lock (ConnectionStatus's own) guards
// the connection status; each session's desk lock guards its clipboard bridge. The only
// nesting is server lock, then status lock or the current connection's own (whose stop
// callback, run under the server lock, only closes the stream). No lock is held across a call
// that waits on the compositor, the desktop or a Mac: remote desktops are opened, primed and
// stopped with none.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/connection_state.h"
#include "base/current_connection.h"
#include "base/error.h"
#include "base/stream.h"
#include "clipboard/clipboard.h"
#include "input/input.h"

namespace qv {

// The connection status: set by the server's sessions, read by the tray from its own
// thread. Made once by the agent's start-up and shared with the server it creates.
class ConnectionStatus {
  public:
    void set(bool connected, std::string address);
    ConnectionState get() const;

  private:
    mutable std::mutex mu_;  // the status lock; no other lock is taken under it
    ConnectionState state_;
};

// A session's clipboard bridge: text from the Mac goes in through setText; text copied on
// the PC comes out through the onCopied function given when it was enabled, possibly from
// several of the bridge's tasks at once and after close. setText is called on the session's
// task; close on its way out, after the session's connection has been closed, and it must
// not wait for the bridge's tasks (one may be inside onCopied).
class ClipboardBridge {
  public:
    virtual ~ClipboardBridge() = default;
    virtual void setText(std::string text) = 0;
    virtual void close() = 0;
};
using EnableClipboard = std::function<Result<std::unique_ptr<ClipboardBridge>>(
    std::shared_ptr<RemoteDesktop> rd, OnCopied onCopied)>;

// The screen size a new session reports to its Mac ('h'), as (width, height): asked for
// when the session starts, on the session's task, by several sessions at once.
using ScreenSizeSource = std::function<std::pair<int, int>()>;

// How long motion is merged while the Mac's reports come faster than they are read, and how
// many reports in a row must have come so before any is merged.
inline constexpr std::chrono::milliseconds kMergeWindow{4};
inline constexpr uint32_t kBacklogBeforeMerging = 32;

// What the session manager asks of the PC's screen shield. While the shield is up (a lock,
// or an idle blank) the compositor ends every remote-desktop session and refuses new ones;
// the Mac stays connected, its input is dropped, and the session gets a remote desktop again
// when the shield goes (Server::screenShieldChanged). Both may wait briefly on the desktop
// and are called with no lock held. Without them the shield never counts as up.
struct ScreenShieldAccess {
    // Whether the shield is up now, asked of the desktop.
    std::function<bool()> isUp;
    // Ends an idle blank, never a lock; called for the Mac's input while the shield is up,
    // and limits itself.
    std::function<void()> wake;
};

// The control side's state. Made once at start-up with where the screen size comes from;
// its sessions run on tasks of their own, each keeping the server alive while it runs.
//
// Switching Macs is make before break: a take-over releases what the replaced Mac held at
// once, but keeps its remote desktop open, so that the seat keeps a keyboard, until the new
// session has opened and primed its own (RemoteDesktop::primeKeyboard); only then is the old
// one stopped, on a task of its own. A session starts reading its Mac's reports only once its
// remote desktop is in place, so the Mac's first key waits in the socket rather than being
// lost.
class Server : public std::enable_shared_from_this<Server> {
  public:
    // Sessions report who is connected to `status`. Without `enableClipboard` every
    // session runs without a clipboard bridge.
    static std::shared_ptr<Server> create(ScreenSizeSource screenSize,
                                          std::shared_ptr<ConnectionStatus> status,
                                          EnableClipboard enableClipboard = {},
                                          ScreenShieldAccess screenShield = {});

    // Makes `connection` (already authenticated) the current session and starts its task;
    // the session it replaces is stopped (its connection closed) under the server lock.
    // Called from connection tasks, several at once; never waits on the compositor.
    void takeOver(std::shared_ptr<Stream> connection);

    // Ends the current session as if its Mac had left (the user forgot every pairing): what
    // it holds goes up, its remote desktop stops and the status clears, on its own task's
    // way out. Returns the address of the session ended, or "" when there was none. Any
    // thread; never waits on the compositor.
    std::string endSession();

    // The screen shield came up (true) or went (false). When it went, a session that lost
    // its remote desktop to it gets one again, on a task of its own. Any thread, never waits
    // (the shield's watcher calls it on GDBus's worker thread).
    void screenShieldChanged(bool up);

    // Injects one report that the session on `connection` read, through the held input. A
    // report read by a session that is no longer current is dropped, as is one that comes
    // while the session has no remote desktop. Called on the session's task only, by its read
    // loop for each report. While a backlog of the Mac's input is already there to be read
    // (`moreToRead`, kBacklogBeforeMerging reports in a row), a report that changes no
    // button is merged with those after it, for at most kMergeWindow: a backlog of motion
    // then costs the compositor a few calls, and every button and key still goes through in
    // order, after the motion before it.
    void handleMouse(const Stream& connection, const MouseReport& report, bool moreToRead = false);
    void handleKey(const Stream& connection, const KeyboardReport& report);
    // Sends the motion merged so far; for the read loop, before a message that is no report.
    void sendMergedMotion(const Stream& connection);

  private:
    friend struct ServerAccess;  // core/session_testing.h
    struct Session;
    class SessionSink;  // hands one session's messages to the methods above
    enum class Attached { Installed, Paused, Failed, Replaced };

    Server(ScreenSizeSource screenSize, std::shared_ptr<ConnectionStatus> status,
           EnableClipboard enableClipboard, ScreenShieldAccess screenShield);
    void serveClient(const std::shared_ptr<Session>& session);
    Attached attachRemoteDesktop(const std::shared_ptr<Session>& session);
    Attached attachOnce(const std::shared_ptr<Session>& session);
    void reattach(const std::shared_ptr<Session>& session);
    bool install(const std::shared_ptr<Session>& session, std::shared_ptr<RemoteDesktop> rd,
                 std::shared_ptr<ClipboardBridge> bridge);
    bool pause(const std::shared_ptr<Session>& session, const RemoteDesktop* ended);
    void remoteDesktopEnded(const std::shared_ptr<Session>& session, const RemoteDesktop* ended);
    bool shieldUp() const;
    void sendMergedLocked();
    void wakeForInput(const Session& session);
    void finish(const std::shared_ptr<Session>& session);
    // Runs `body` on a task of its own that counts as one of the sessions' tasks.
    Result<void> startSessionTask(std::function<void()> body);

    const ScreenSizeSource screenSize_;
    const std::shared_ptr<ConnectionStatus> status_;
    const EnableClipboard enableClipboard_;
    const ScreenShieldAccess screenShield_;
    // When the last wake of the screen shield was asked for (steady clock, in ns), and
    // whether one is under way: a wake waits on the desktop, so it runs on a task of its own,
    // one at a time and at most once a second, never on the session's reading task.
    std::atomic<int64_t> lastWakeAt_{0};
    std::atomic<bool> waking_{false};
    // The settle after priming a seat that had no keyboard; tests that open hundreds of
    // sessions shorten it before the first.
    std::chrono::milliseconds keyboardSettle_ = kKeyboardSettle;

    // The server lock. Held only while the held input and which session is current change
    // or are read, and while a report is injected (which only queues bus messages), so that
    // a take-over's releases never interleave with a press; never across a call that waits
    // on the compositor or on the Mac.
    std::mutex mu_;
    HeldInput held_;
    // The replaced session's remote desktop, kept open after a take-over until the new
    // session's own is in place, so that the seat never loses its keyboard in between.
    std::shared_ptr<RemoteDesktop> seatKeeper_;
    // The current session, and its stop: changed together, under the server lock.
    std::shared_ptr<Session> current_;
    CurrentConnection currentConnection_;
};

}  // namespace qv
