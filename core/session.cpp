#include "core/session.h"

#include "base/format.h"
#include "base/log.h"
#include "base/task.h"
#include "core/wire.h"

namespace qv {
namespace {

// Runs a clean-up step when the scope is left by any way out.
class OnExit {
  public:
    explicit OnExit(std::function<void()> step) : step_(std::move(step)) {}
    ~OnExit() {
        if (step_)
            step_();
    }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

  private:
    std::function<void()> step_;
};

}  // namespace

void ConnectionStatus::set(bool connected, std::string address) {
    std::lock_guard lock(mu_);
    state_ = {connected, std::move(address)};
}

ConnectionState ConnectionStatus::get() const {
    std::lock_guard lock(mu_);
    return state_;
}

std::shared_ptr<Server> Server::create(ScreenSizeSource screenSize,
                                       std::shared_ptr<ConnectionStatus> status,
                                       EnableClipboard enableClipboard) {
    return std::shared_ptr<Server>(
        new Server(std::move(screenSize), std::move(status), std::move(enableClipboard)));
}

Server::Server(ScreenSizeSource screenSize, std::shared_ptr<ConnectionStatus> status,
               EnableClipboard enableClipboard)
    : screenSize_(std::move(screenSize)),
      status_(std::move(status)),
      enableClipboard_(std::move(enableClipboard)) {}

void Server::takeOver(std::shared_ptr<Stream> connection) {
    const std::string address = connection->peerAddress();
    log("client connected: ", address);
    auto stop = std::make_shared<StopSignal>();
    {
        std::lock_guard lock(mu_);
        if (current_) {
            current_->raised.store(true);
            currentConn_->close();
        }
        releaseAll(held_);
        current_ = stop;
        currentConn_ = connection;
        // Set under the server lock, so the clean-up of the session replaced here, which
        // clears the status under the same lock, can never overwrite this newer status.
        status_->set(true, address);
    }
    runningSessions_.fetch_add(1);
    auto self = shared_from_this();
    auto started = startTask([self, connection, stop] {
        self->serveClient(connection, stop);
        self->runningSessions_.fetch_sub(1);
    });
    if (!started) {
        // No task to serve it: this connection alone is dropped, as if it had ended at once.
        log("session for ", address, " not started: ", started.error());
        cleanUpConnection(connection);
        runningSessions_.fetch_sub(1);
    }
}

std::string Server::endSession() {
    std::lock_guard lock(mu_);
    if (!current_)
        return "";
    current_->raised.store(true);
    currentConn_->close();
    return currentConn_->peerAddress();
}

void Server::cleanUpConnection(const std::shared_ptr<Stream>& connection) {
    connection->close();
    std::lock_guard lock(mu_);
    if (currentConn_ == connection) {
        releaseAll(held_);
        current_.reset();
        currentConn_.reset();
        status_->set(false, "");
    }
}

// One session's messages: reports are read and injected by handleMouse and handleKey,
// through the server's held input; clipboard text goes to the session's bridge (if it has
// one).
class Server::SessionSink final : public MessageSink {
  public:
    SessionSink(Server& server, const Stream& connection, ClipboardBridge* bridge)
        : server_(server), connection_(connection), bridge_(bridge) {}
    void mouse(const MouseReport& report) override { server_.handleMouse(connection_, report); }
    void keyboard(const KeyboardReport& report) override { server_.handleKey(connection_, report); }
    void clipboard(std::string text) override {
        if (bridge_)
            bridge_->setText(std::move(text));
    }

  private:
    Server& server_;
    const Stream& connection_;
    ClipboardBridge* const bridge_;
};

void Server::serveClient(const std::shared_ptr<Stream>& connection,
                         const std::shared_ptr<StopSignal>& stop) {
    OnExit connectionCleanUp([&] { cleanUpConnection(connection); });

    const auto [width, height] = screenSize_();
    if (auto sent = sendScreenSize(*connection, width, height); !sent) {
        log("send screen size: ", sent.error());
        return;
    }

    auto opened = newRemoteDesktop();
    if (!opened) {
        log("newRemoteDesktop: ", opened.error());
        return;
    }
    std::shared_ptr<RemoteDesktop> rd = std::move(opened).value();
    // Whatever ends the session, what the Mac holds goes up through this remote desktop
    // before it stops, or a key stays down on the PC. Under the server lock: a take-over
    // releases the same held input through the same handle, and only one of them may.
    OnExit rdClose([&] {
        std::lock_guard lock(mu_);
        if (held_.rd == rd)
            releaseAll(held_);
        rd->close();
    });

    {
        std::lock_guard lock(mu_);
        // A session replaced while its remote desktop was opening must not install it over
        // the newer session's; its own handle closes on the way out.
        if (currentConn_ != connection)
            return;
        held_.rd = rd;
        held_.lastKeys.reset();
    }
    // Once the compositor has ended the session (it crashed, restarted or closed it),
    // nothing the Mac sends reaches the PC any more: the connection is dropped, so that the
    // Mac's next connection gets a session on whichever compositor runs then.
    rd->onEnded([connection] {
        log("the compositor ended the remote desktop session, dropping connection");
        connection->close();
    });

    // Clipboard messages to the Mac come from the bridge's tasks; the write lock keeps each
    // message whole.
    auto writeMutex = std::make_shared<std::mutex>();
    OnCopied sendClipboard = [connection, writeMutex](const std::string& text) {
        std::lock_guard lock(*writeMutex);
        (void)writeClipboardMessage(*connection, text);  // a broken connection shows in the reader
    };

    std::unique_ptr<ClipboardBridge> bridge;
    if (enableClipboard_) {
        auto enabled = enableClipboard_(rd, sendClipboard);
        if (enabled) {
            bridge = std::move(enabled).value();
        } else {
            log("clipboard unavailable: ", enabled.error());
        }
    } else {
        log("clipboard unavailable: ", Error("no clipboard bridge in this build"));
    }
    // The connection closes first on the way out: a bridge task still sending a copy to a
    // Mac that has stopped reading then fails at once, and nothing here waits for it.
    OnExit bridgeClose([&] {
        connection->close();
        if (bridge)
            bridge->close();
    });

    SessionSink sink(*this, *connection, bridge.get());
    TimingStats timing;
    readMessages(*connection, sink, stop->raised, timing);
}

// Under the server lock: a take-over releases what the Mac holds and stops its remote
// desktop under the same lock, so a report either comes wholly before that (and what it
// presses is released) or finds itself replaced and does nothing; it never presses in
// between or after the Stop. Injecting only queues messages on the bus, so nothing waits
// under the lock.
void Server::handleMouse(const Stream& connection, const MouseReport& report) {
    std::lock_guard lock(mu_);
    // A report that a replaced session read just before its take-over belongs to no one
    // now: it must neither press through the newer Mac's remote desktop nor overwrite what
    // that Mac holds.
    if (currentConn_.get() != &connection)
        return;
    const uint8_t previous = held_.lastButtons;
    held_.lastButtons = report.buttons;
    if (held_.rd)
        injectMouse(*held_.rd, previous, report);
}

void Server::handleKey(const Stream& connection, const KeyboardReport& report) {
    std::lock_guard lock(mu_);
    if (currentConn_.get() != &connection)
        return;  // see handleMouse
    const uint8_t previousModifiers = held_.lastModifiers;
    const KeySet previousKeys = held_.lastKeys;
    held_.lastModifiers = report.modifiers;
    held_.lastKeys = report.keys;
    if (held_.rd)
        injectKeyboard(*held_.rd, previousModifiers, previousKeys, report);
}

}  // namespace qv
