#include "core/session.h"

#include <optional>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/task.h"
#include "core/session_testing.h"
#include "core/wire.h"

namespace qv {
namespace {

// Sessions' tasks (serving, or getting a remote desktop again) that have not finished.
std::atomic<int> sessionTasks{0};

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

int sessionTasksRunning() {
    return sessionTasks.load();
}

void ConnectionStatus::set(bool connected, std::string address) {
    std::lock_guard lock(mu_);
    state_ = {connected, std::move(address)};
}

ConnectionState ConnectionStatus::get() const {
    std::lock_guard lock(mu_);
    return state_;
}

// One control session: its connection, its stop and its desk, the clipboard bridge of
// whichever remote desktop it has now (a session that lost its remote desktop to the screen
// shield gets a new one, and a new bridge with it).
struct Server::Session {
    Session(std::shared_ptr<Stream> connection, std::stop_token stop)
        : connection(std::move(connection)),
          stop(std::move(stop)),
          endOnStop(this->stop, [this] { this->connection->close(); }) {}

    const std::shared_ptr<Stream> connection;
    const std::stop_token stop;  // stopped once, by the take-over that replaces it or an end
    // What the stop does: the read loop sees the stop between messages, and closing the
    // stream wakes the read under way.
    const std::stop_callback<std::function<void()>> endOnStop;
    std::atomic<bool> paused{false};  // the screen shield took its remote desktop
    // One attempt at a time gets the session a remote desktop; a request that comes while one
    // runs is taken up by it (see attachRemoteDesktop).
    std::atomic<bool> attaching{false};
    std::atomic<bool> attachWanted{false};
    OnCopied sendClipboard;  // set before any bridge is enabled

    // The desk lock: guards the three below, and is never held across a bus call.
    std::mutex deskMu;
    const RemoteDesktop* bridgeFor = nullptr;  // the remote desktop the bridge belongs to
    std::shared_ptr<ClipboardBridge> bridge;
    bool ended = false;  // the way out has begun: no bridge any more

    std::shared_ptr<ClipboardBridge> currentBridge() {
        std::lock_guard lock(deskMu);
        return bridge;
    }
    // Replaces the bridge (none: takes it away) and returns the one replaced, which the
    // caller closes. A bridge that comes after the way out has begun is returned at once.
    std::shared_ptr<ClipboardBridge> swapBridge(const RemoteDesktop* rd,
                                                std::shared_ptr<ClipboardBridge> next) {
        std::lock_guard lock(deskMu);
        if (ended)
            return next;
        bridgeFor = next ? rd : nullptr;
        return std::exchange(bridge, std::move(next));
    }
    // Takes away the bridge of `rd` only, leaving a newer one alone.
    std::shared_ptr<ClipboardBridge> dropBridgeOf(const RemoteDesktop* rd) {
        std::lock_guard lock(deskMu);
        if (bridgeFor != rd)
            return nullptr;
        bridgeFor = nullptr;
        return std::exchange(bridge, nullptr);
    }
    std::shared_ptr<ClipboardBridge> endDesk() {
        std::lock_guard lock(deskMu);
        ended = true;
        bridgeFor = nullptr;
        return std::exchange(bridge, nullptr);
    }
};

namespace {

// How long after the compositor ended a session the screen shield may still come up: GNOME
// Shell inhibits remote access about a frame before it tells of its shield.
constexpr std::chrono::milliseconds kShieldAfterEnd{500};
// How many clipboard texts in a row, each with more of the Mac's input behind it, are
// offered before the rest are merged into the newest.
constexpr uint32_t kTextsBeforeMerging = 2;
// How often the Mac's input may ask the screen shield to wake.
constexpr std::chrono::seconds kWakeInterval{1};

void closeBridge(const std::shared_ptr<ClipboardBridge>& bridge) {
    if (bridge)
        bridge->close();
}

// Stops a remote desktop that nobody injects through any more, on a task of its own, so that
// a compositor slow to answer its Stop holds up nobody.
void stopInBackground(std::shared_ptr<RemoteDesktop> rd) {
    if (!rd)
        return;
    if (auto started = startTask([rd] { rd->close(); }); !started)
        rd->close();  // no task: its deadline bounds the wait here
}

}  // namespace

std::shared_ptr<Server> Server::create(ScreenSizeSource screenSize,
                                       std::shared_ptr<ConnectionStatus> status,
                                       EnableClipboard enableClipboard,
                                       ScreenShieldAccess screenShield) {
    return std::shared_ptr<Server>(new Server(std::move(screenSize), std::move(status),
                                              std::move(enableClipboard), std::move(screenShield)));
}

Server::Server(ScreenSizeSource screenSize, std::shared_ptr<ConnectionStatus> status,
               EnableClipboard enableClipboard, ScreenShieldAccess screenShield)
    : screenSize_(std::move(screenSize)),
      status_(std::move(status)),
      enableClipboard_(std::move(enableClipboard)),
      screenShield_(std::move(screenShield)) {}

Result<void> Server::startSessionTask(std::function<void()> body) {
    sessionTasks.fetch_add(1);
    auto self = shared_from_this();
    auto started = startTask([self, body = std::move(body)] {
        body();
        sessionTasks.fetch_sub(1);
    });
    if (!started)
        sessionTasks.fetch_sub(1);
    return started;
}

void Server::takeOver(std::shared_ptr<Stream> connection) {
    const std::string address = connection->peerAddress();
    log("client connected: ", address);
    std::shared_ptr<Session> session;
    std::shared_ptr<RemoteDesktop> superseded;
    {
        std::lock_guard lock(mu_);
        // The replaced session's stop closes its connection, here under the server lock.
        session = std::make_shared<Session>(std::move(connection), currentConnection_.install());
        // What the replaced Mac held goes up now; its remote desktop stays open as the seat's
        // keyboard until the new session's own is primed (make before break).
        if (auto replaced = releaseAll(held_))
            superseded = std::exchange(seatKeeper_, std::move(replaced));
        current_ = session;
        // Set under the server lock, so the clean-up of the session replaced here, which
        // clears the status under the same lock, can never overwrite this newer status.
        status_->set(true, address);
    }
    stopInBackground(std::move(superseded));
    if (auto started = startSessionTask([this, session] { serveClient(session); }); !started) {
        // No task to serve it: this connection alone is dropped, as if it had ended at once.
        log("session for ", address, " not started: ", started.error());
        finish(session);
    }
}

std::string Server::endSession() {
    std::lock_guard lock(mu_);
    if (!current_)
        return "";
    (void)currentConnection_.end();
    return current_->connection->peerAddress();
}

void Server::screenShieldChanged(bool up) {
    if (up)
        return;  // the compositor ends the sessions itself, and each end is heard
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mu_);
        if (current_ && current_->paused.load())
            session = current_;
    }
    if (session)
        (void)startSessionTask([this, session] { reattach(session); });
}

// After the shield went: a remote desktop again, or, when the compositor refuses for another
// reason, the Mac is dropped as when the compositor ends a session.
void Server::reattach(const std::shared_ptr<Session>& session) {
    if (attachRemoteDesktop(session) == Attached::Failed)
        session->connection->close();
}

bool Server::shieldUp() const {
    return screenShield_.isUp && screenShield_.isUp();
}

void Server::wakeForInput(const Session& session) {
    if (!session.paused.load() || !screenShield_.wake)
        return;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = lastWakeAt_.load();
    if (now - last < std::chrono::nanoseconds(kWakeInterval).count() ||
        !lastWakeAt_.compare_exchange_strong(last, now) || waking_.exchange(true))
        return;
    if (!startSessionTask([this] {
            screenShield_.wake();
            waking_.store(false);
        }))
        waking_.store(false);
}

// Gets `session` a remote desktop: on the session's task before it reads, or on a task of its
// own after the screen shield went. Single-flight: a call while an attempt runs leaves it to
// that attempt, which tries again if the shield went meanwhile, and returns Paused.
Server::Attached Server::attachRemoteDesktop(const std::shared_ptr<Session>& session) {
    session->attachWanted.store(true);
    if (session->attaching.exchange(true))
        return Attached::Paused;
    for (;;) {
        session->attachWanted.store(false);
        const Attached attached = attachOnce(session);
        session->attaching.store(false);
        // A request that came while this attempt found the shield up is taken up here,
        // unless another attempt has started since.
        if (attached != Attached::Paused || !session->attachWanted.load() ||
            session->attaching.exchange(true))
            return attached;
    }
}

// One attempt: opens, primes and installs a remote desktop. While the screen shield is up the
// compositor refuses, and the session waits for the shield to go, paused.
Server::Attached Server::attachOnce(const std::shared_ptr<Session>& session) {
    auto opened = newRemoteDesktop();
    if (!opened) {
        if (!shieldUp()) {
            log("newRemoteDesktop: ", opened.error());
            return Attached::Failed;
        }
        if (!pause(session, nullptr))
            return Attached::Replaced;
        if (!shieldUp())
            session->attachWanted.store(true);  // it went while the session paused
        return Attached::Paused;
    }
    std::shared_ptr<RemoteDesktop> rd = std::move(opened).value();

    bool seatHasKeyboard = false;
    {
        std::lock_guard lock(mu_);
        seatHasKeyboard = held_.rd != nullptr || seatKeeper_ != nullptr;
    }
    // A prime that fails leaves only the first key at risk; the session goes on.
    (void)rd->primeKeyboard();
    if (!seatHasKeyboard)
        std::this_thread::sleep_for(keyboardSettle_);

    std::shared_ptr<ClipboardBridge> bridge;
    if (enableClipboard_) {
        auto enabled = enableClipboard_(rd, session->sendClipboard);
        if (enabled) {
            bridge = std::move(enabled).value();
        } else {
            log("clipboard unavailable: ", enabled.error());
        }
    } else {
        log("clipboard unavailable: ", Error("no clipboard bridge in this build"));
    }
    return install(session, std::move(rd), std::move(bridge)) ? Attached::Installed
                                                              : Attached::Replaced;
}

// Makes `rd` the remote desktop that input goes through, if `session` is still current; the
// one it replaces (a replaced session's, kept for the seat's keyboard) is stopped after.
bool Server::install(const std::shared_ptr<Session>& session, std::shared_ptr<RemoteDesktop> rd,
                     std::shared_ptr<ClipboardBridge> bridge) {
    std::shared_ptr<RemoteDesktop> previous;
    std::shared_ptr<RemoteDesktop> keeper;
    bool resumed = false;
    {
        std::lock_guard lock(mu_);
        if (current_ != session) {
            // Replaced while its remote desktop was opening: it must not go over the newer
            // session's. Closed here, after unlocking.
            previous = rd;
        } else {
            previous = releaseAll(held_);
            keeper = std::exchange(seatKeeper_, nullptr);
            held_.rd = rd;
            resumed = session->paused.exchange(false);
        }
    }
    if (previous == rd) {
        closeBridge(bridge);
        rd->close();
        return false;
    }
    stopInBackground(std::move(previous));
    stopInBackground(std::move(keeper));
    closeBridge(session->swapBridge(rd.get(), std::move(bridge)));
    if (resumed)
        log("input resumed: this PC is unlocked and awake");
    // Once the compositor has ended the session (the screen shield came up, or it crashed,
    // restarted or closed it), nothing the Mac sends reaches the PC through it any more.
    std::weak_ptr<Server> server = weak_from_this();
    const RemoteDesktop* ended = rd.get();
    rd->onEnded([server, session, ended] {
        if (auto self = server.lock()) {
            if (!self->startSessionTask(
                    [self, session, ended] { self->remoteDesktopEnded(session, ended); }))
                session->connection->close();
        }
    });
    return true;
}

// The compositor ended the session's remote desktop `ended`. Under the screen shield the Mac
// stays and waits for it to go; otherwise the connection is dropped, so that the Mac's next
// connection gets a session on whichever compositor runs then.
void Server::remoteDesktopEnded(const std::shared_ptr<Session>& session,
                                const RemoteDesktop* ended) {
    {
        // A replaced session's remote desktop, kept only for the seat's keyboard, ends with
        // no word: its Mac has gone already.
        std::lock_guard lock(mu_);
        if (current_ != session)
            return;
    }
    // The shell inhibits remote access a frame before it says its shield is up, so the end
    // may come first: the shield is asked again for a moment before the Mac is dropped.
    const auto deadline = std::chrono::steady_clock::now() + kShieldAfterEnd;
    for (;;) {
        if (shieldUp()) {
            if (pause(session, ended) && !shieldUp())
                reattach(session);  // it went while the session paused
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(kShieldAfterEnd / 10);
    }
    log("the compositor ended the remote desktop session, dropping connection");
    session->connection->close();
}

// Takes the current session's remote desktop away while the screen shield is up (the one
// `ended`, or whatever it has when `ended` is none). False when the session is no longer
// current.
bool Server::pause(const std::shared_ptr<Session>& session, const RemoteDesktop* ended) {
    std::shared_ptr<RemoteDesktop> gone;
    std::shared_ptr<RemoteDesktop> keeper;
    bool wasPaused = false;
    {
        std::lock_guard lock(mu_);
        if (current_ != session)
            return false;
        if (ended != nullptr && held_.rd.get() != ended)
            return true;  // a newer remote desktop is in place already
        // The compositor has let go of everything with the session: nothing to release.
        gone = std::exchange(held_.rd, nullptr);
        held_ = HeldInput{};
        keeper = std::exchange(seatKeeper_, nullptr);
        wasPaused = session->paused.exchange(true);
    }
    closeBridge(session->dropBridgeOf(gone.get()));
    if (gone)
        gone->close();
    if (keeper)
        keeper->close();
    if (!wasPaused)
        log("input paused while this PC is locked or blanked; the Mac stays connected");
    return true;
}

// A session's way out, whichever way it ends: the bridge closes, and a session that is still
// current lets go of what its Mac held and stops the remote desktops it had.
void Server::finish(const std::shared_ptr<Session>& session) {
    // The connection closes first: a bridge task still sending a copy to a Mac that has
    // stopped reading then fails at once, and nothing here waits for it.
    session->connection->close();
    closeBridge(session->endDesk());
    std::shared_ptr<RemoteDesktop> rd;
    std::shared_ptr<RemoteDesktop> keeper;
    {
        std::lock_guard lock(mu_);
        if (current_ == session) {
            rd = releaseAll(held_);
            keeper = std::exchange(seatKeeper_, nullptr);
            current_.reset();
            (void)currentConnection_.leave(session->stop);
            status_->set(false, "");
        }
    }
    // On the session's own task, which nobody waits for; each Stop has its deadline.
    if (rd)
        rd->close();
    if (keeper)
        keeper->close();
}

// One session's messages: reports are read and injected by handleMouse and handleKey,
// through the server's held input; clipboard text goes to the session's bridge (if it has
// one now).
class Server::SessionSink final : public MessageSink {
  public:
    SessionSink(Server& server, Session& session) : server_(server), session_(session) {}
    void mouse(const MouseReport& report) override {
        offerPendingText();
        server_.handleMouse(*session_.connection, report, session_.connection->hasUnreadInput());
        server_.wakeForInput(session_);
    }
    void keyboard(const KeyboardReport& report) override {
        offerPendingText();  // a paste that follows a copy finds the copy there
        server_.handleKey(*session_.connection, report);
        server_.wakeForInput(session_);
    }
    // Texts that come faster than they are read (the Mac's backlog, beyond the first few in
    // a row) are not each offered to the compositor, which keeps what it is offered: only
    // the newest, once nothing more is there to be read or a report follows.
    void clipboard(std::string text) override {
        server_.sendMergedMotion(*session_.connection);
        const bool more = session_.connection->hasUnreadInput();
        textsBackedUp_ = more ? textsBackedUp_ + 1 : 0;
        pendingText_ = std::move(text);
        if (textsBackedUp_ <= kTextsBeforeMerging)
            offerPendingText();
    }

  private:
    void offerPendingText() {
        if (!pendingText_)
            return;
        std::string text = std::move(*pendingText_);
        pendingText_.reset();
        if (auto bridge = session_.currentBridge())
            bridge->setText(std::move(text));
    }

    Server& server_;
    Session& session_;
    std::optional<std::string> pendingText_;
    uint32_t textsBackedUp_ = 0;  // clipboard messages in a row with more input there
};

void Server::serveClient(const std::shared_ptr<Session>& session) {
    OnExit wayOut([&] { finish(session); });
    Stream& connection = *session->connection;

    const auto [width, height] = screenSize_();
    if (auto sent = sendScreenSize(connection, width, height); !sent) {
        log("send screen size: ", sent.error());
        return;
    }

    // Clipboard messages to the Mac come from the bridges' tasks; the write lock keeps each
    // message whole.
    auto writeMutex = std::make_shared<std::mutex>();
    session->sendClipboard = [connection = session->connection,
                              writeMutex](const std::string& text) {
        std::lock_guard lock(*writeMutex);
        (void)writeClipboardMessage(*connection, text);  // a broken connection shows in the reader
    };

    const Attached attached = attachRemoteDesktop(session);
    if (attached == Attached::Failed || attached == Attached::Replaced)
        return;

    SessionSink sink(*this, *session);
    TimingStats timing;
    readMessages(connection, sink, session->stop, timing);
}

// Under the server lock: a take-over releases what the Mac holds under the same lock, so a
// report either comes wholly before that (and what it presses is released) or finds itself
// replaced and does nothing; it never presses in between. Injecting only queues messages on
// the bus, so nothing waits under the lock.
void Server::handleMouse(const Stream& connection, const MouseReport& report, bool moreToRead) {
    std::lock_guard lock(mu_);
    // A report that a replaced session read just before its take-over belongs to no one
    // now: it must neither press through the newer Mac's remote desktop nor overwrite what
    // that Mac holds. Without a remote desktop (the screen shield is up) nothing is held.
    if (!current_ || current_->connection.get() != &connection || !held_.rd)
        return;
    MergedMotion& merged = held_.merged;
    merged.backedUp = moreToRead ? merged.backedUp + 1 : 0;
    if (merged.backedUp > kBacklogBeforeMerging && report.buttons == held_.lastButtons) {
        const auto now = std::chrono::steady_clock::now();
        if (merged.empty())
            merged.since = now;
        if (now - merged.since < kMergeWindow) {
            merged.add(report);
            return;
        }
    }
    sendMergedLocked();
    const uint8_t previous = held_.lastButtons;
    held_.lastButtons = report.buttons;
    injectMouse(*held_.rd, previous, report);
}

void Server::sendMergedMotion(const Stream& connection) {
    std::lock_guard lock(mu_);
    if (current_ && current_->connection.get() == &connection && held_.rd)
        sendMergedLocked();
}

// Under the server lock, with a remote desktop in place.
void Server::sendMergedLocked() {
    if (held_.merged.empty())
        return;
    injectMerged(*held_.rd, held_.merged);
    const uint32_t backedUp = held_.merged.backedUp;
    held_.merged = {};
    held_.merged.backedUp = backedUp;
}

void Server::handleKey(const Stream& connection, const KeyboardReport& report) {
    std::lock_guard lock(mu_);
    if (!current_ || current_->connection.get() != &connection || !held_.rd)
        return;          // see handleMouse
    sendMergedLocked();  // the motion before a key comes before it
    const uint8_t previousModifiers = held_.lastModifiers;
    const KeySet previousKeys = held_.lastKeys;
    held_.lastModifiers = report.modifiers;
    held_.lastKeys = report.keys;
    injectKeyboard(*held_.rd, previousModifiers, previousKeys, report);
}

}  // namespace qv
