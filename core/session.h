// The session manager: at most one control session is current. A newer authenticated
// connection always takes over, releasing whatever the previous Mac still held down.
//
// Locks: the server lock guards the held input and which session is current, and is held
// while a report is injected (which only queues bus messages), so that a take-over's
// release and Stop never interleave with a press; the status lock (ConnectionStatus's own)
// guards the connection status. The only nesting is server lock, then status lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/stream.h"
#include "input/input.h"

namespace qv {

// What the tray shows about the current Mac.
struct ConnectionState {
    bool connected = false;
    std::string address;  // "host:port" of the current Mac; empty when not connected
};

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
using OnCopied = std::function<void(const std::string& text)>;
using EnableClipboard = std::function<Result<std::unique_ptr<ClipboardBridge>>(
    std::shared_ptr<RemoteDesktop> rd, OnCopied onCopied)>;

// The screen size a new session reports to its Mac ('h'), as (width, height): asked for
// when the session starts, on the session's task, by several sessions at once.
using ScreenSizeSource = std::function<std::pair<int, int>()>;

// The control side's state. Made once at start-up with where the screen size comes from;
// its sessions run on tasks of their own, each keeping the server alive while it runs.
class Server : public std::enable_shared_from_this<Server> {
  public:
    // Sessions report who is connected to `status`. Without `enableClipboard` every
    // session runs without a clipboard bridge.
    static std::shared_ptr<Server> create(ScreenSizeSource screenSize,
                                          std::shared_ptr<ConnectionStatus> status,
                                          EnableClipboard enableClipboard = {});

    // Makes `connection` (already authenticated) the current session and starts its task.
    // Called from connection tasks, several at once.
    void takeOver(std::shared_ptr<Stream> connection);

    // Ends the current session as if its Mac had left (the user forgot every pairing): what
    // it holds goes up, its remote desktop stops and the status clears, on its own task's
    // way out. Returns the address of the session ended, or "" when there was none. Any
    // thread.
    std::string endSession();

    // Injects one report that the session on `connection` read, through the held input. A
    // report read by a session that is no longer current is dropped. Called on the
    // session's task only, by its read loop for each report.
    void handleMouse(const Stream& connection, const MouseReport& report);
    void handleKey(const Stream& connection, const KeyboardReport& report);

  private:
    friend struct ServerAccess;  // core/session_testing.h
    struct StopSignal {
        std::atomic<bool> raised{false};
    };
    Server(ScreenSizeSource screenSize, std::shared_ptr<ConnectionStatus> status,
           EnableClipboard enableClipboard);
    void serveClient(const std::shared_ptr<Stream>& connection,
                     const std::shared_ptr<StopSignal>& stop);
    class SessionSink;  // hands one session's messages to the methods above
    void cleanUpConnection(const std::shared_ptr<Stream>& connection);

    const ScreenSizeSource screenSize_;
    const std::shared_ptr<ConnectionStatus> status_;
    const EnableClipboard enableClipboard_;
    std::atomic<int> runningSessions_{0};  // sessions whose task has not finished its way out

    std::mutex mu_;  // the server lock
    HeldInput held_;
    std::shared_ptr<StopSignal> current_;
    std::shared_ptr<Stream> currentConn_;
};

}  // namespace qv
