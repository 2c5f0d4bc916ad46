#include "compositor/remote_desktop.h"

#include <utility>

#include "compositor/remote_desktop_names.h"

namespace qv {

// How the compositor's own end of the session is heard: a passive filter, on GDBus's
// worker thread, looks for the session's "Closed" signal and for the compositor's name
// leaving its owner. Shared by the handle and the filter's function.
struct RemoteDesktop::EndWatch {
    std::mutex mu;
    std::string sessionPath;         // "" until CreateSession has answered
    std::string compositor;          // the unique name that serves the session
    bool ended = false;              // the compositor has ended the session
    bool closing = false;            // close() has begun: nothing more is told
    std::function<void()> callback;  // told once of the end

    void end() {
        std::function<void()> told;
        {
            std::lock_guard lock(mu);
            if (ended || closing)
                return;
            ended = true;
            told = std::move(callback);
        }
        if (told)
            told();
    }

    bool endsSession(const BusMessage& message) {
        // Only the bus daemon tells of owners, and only the compositor that serves the
        // session closes it: any other program on the bus can send either signal.
        if (auto change = nameOwnerChange(message)) {
            // The owner that ran the session is gone, whoever owns the name now.
            return change->name == kRemoteDesktopName && !change->oldOwner.empty();
        }
        if (message.isSignal(kRemoteDesktopSessionInterface, "Closed")) {
            std::lock_guard lock(mu);
            return !sessionPath.empty() && message.path == sessionPath &&
                   message.sender == compositor;
        }
        return false;
    }
};

Result<std::shared_ptr<RemoteDesktop>> RemoteDesktop::open() {
    auto connection = BusConnection::open(BusType::Session);
    if (!connection)
        return Error::wrap("connect session bus", connection.error());
    std::unique_ptr<BusConnection> bus = std::move(connection).value();

    // Listening before the session exists, so that a compositor that goes away at any time
    // after CreateSession is heard of.
    auto watch = std::make_shared<EndWatch>();
    PassiveFilter endFilter = bus->addPassiveFilter([watch](const BusMessage& message) {
        if (watch->endsSession(message))
            watch->end();
    });
    const std::string rules[] = {
        nameOwnerChangedRule(kRemoteDesktopName),
        signalMatchRule({.sender = kRemoteDesktopName,
                         .path = "",
                         .interface = kRemoteDesktopSessionInterface,
                         .member = "Closed",
                         .arg0 = ""}),
    };
    for (const std::string& rule : rules) {
        if (auto matched = bus->addMatch(rule); !matched) {
            bus->close();
            return Error::wrap("AddMatch", matched.error());
        }
    }

    // The compositor that serves the session, whose "Closed" alone counts; one that replaces
    // it ends the session through NameOwnerChanged. Without an owner CreateSession fails,
    // and says so.
    auto owner = bus->nameOwner(kRemoteDesktopName);
    auto created =
        bus->call(BusObject{kRemoteDesktopName, kRemoteDesktopPath, kRemoteDesktopInterface},
                  "CreateSession", nullptr, "(o)");
    if (!created) {
        bus->close();
        return Error::wrap("CreateSession", created.error());
    }
    if (!owner)  // the compositor appeared in between
        owner = bus->nameOwner(kRemoteDesktopName);
    if (!owner) {
        bus->close();
        return Error::wrap("GetNameOwner", owner.error());
    }
    const gchar* path = nullptr;
    g_variant_get(created->get(), "(&o)", &path);
    std::string sessionPath = path;
    {
        std::lock_guard lock(watch->mu);
        watch->compositor = *owner;
        watch->sessionPath = sessionPath;
    }

    // The compositor ends a session whose connection goes away, so closing the connection
    // is enough to discard the session that did not start.
    std::shared_ptr<RemoteDesktop> rd(
        new RemoteDesktop(std::move(bus), std::move(sessionPath), watch, std::move(endFilter)));
    auto started = rd->bus_->call(rd->session_, "Start", nullptr, nullptr);
    if (!started) {
        rd->bus_->close();
        return Error::wrap("Start", started.error());
    }
    return rd;
}

std::string RemoteDesktop::compositor() const {
    std::lock_guard lock(watch_->mu);
    return watch_->compositor;
}

RemoteDesktop::RemoteDesktop(std::unique_ptr<BusConnection> bus, std::string sessionPath,
                             std::shared_ptr<EndWatch> watch, PassiveFilter endFilter)
    : endFilter_(std::move(endFilter)),
      bus_(std::move(bus)),
      watch_(std::move(watch)),
      session_{kRemoteDesktopName, std::move(sessionPath), kRemoteDesktopSessionInterface} {}

// No Stop here: a destructor must not wait for the compositor, and closing the connection
// (BusConnection's destructor) ends the session anyway.
RemoteDesktop::~RemoteDesktop() = default;

void RemoteDesktop::close() {
    // Serialised so that a second caller returns only once the connection is really closed;
    // a handle already closed costs nothing.
    std::lock_guard lock(closeMu_);
    if (closed_)
        return;
    closed_ = true;
    {
        // Our own Stop ends the session too; that is no news for anybody.
        std::lock_guard watchLock(watch_->mu);
        watch_->closing = true;
        watch_->callback = nullptr;
    }
    (void)bus_->call(session_, "Stop", nullptr, nullptr, kStopDeadlineMs);
    bus_->close();
}

Result<void> RemoteDesktop::primeKeyboard() {
    constexpr uint32_t kReservedKey = 0;
    notifyKeyboardKeycode(kReservedKey, true);
    // Sent on the same connection after the press, so its answer comes after the compositor
    // has handled both.
    auto released =
        bus_->call(session_, "NotifyKeyboardKeycode", g_variant_new("(ub)", kReservedKey, FALSE),
                   nullptr, kPrimeDeadlineMs);
    if (!released)
        return Error::wrap("prime keyboard", released.error());
    return {};
}

void RemoteDesktop::onEnded(std::function<void()> ended) {
    {
        std::lock_guard lock(watch_->mu);
        if (watch_->closing)
            return;
        if (!watch_->ended) {
            watch_->callback = std::move(ended);
            return;
        }
    }
    ended();
}

void RemoteDesktop::notifyPointerMotionRelative(double dx, double dy) {
    bus_->send(session_, "NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
}

void RemoteDesktop::notifyPointerButton(int32_t code, bool pressed) {
    bus_->send(session_, "NotifyPointerButton", g_variant_new("(ib)", code, gboolean(pressed)));
}

void RemoteDesktop::notifyPointerAxisDiscrete(uint32_t axis, int32_t steps) {
    bus_->send(session_, "NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
}

void RemoteDesktop::notifyKeyboardKeycode(uint32_t code, bool pressed) {
    bus_->send(session_, "NotifyKeyboardKeycode", g_variant_new("(ub)", code, gboolean(pressed)));
}

}  // namespace qv
