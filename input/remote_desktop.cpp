#include "input/remote_desktop.h"

#include <utility>

#include "base/thread_handoff.h"

namespace qv {

namespace {

// Constants without destructors: GDBus's worker thread reads them in the end watch's filter,
// which may still run while a process that ends by exit() destroys its statics.
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kBusInterface = "org.freedesktop.DBus";
constexpr const char* kRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRemoteDesktopInterface = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";

}  // namespace

// How the compositor's own end of the session is heard: a GDBus message filter, on GDBus's
// worker thread, looks for the session's "Closed" signal and for the compositor's name
// leaving its owner. Shared by the handle and the filter, which may run after the handle
// has gone, until the connection itself is finalised.
struct RemoteDesktop::EndWatch {
    std::mutex mu;
    std::string sessionPath;         // "" until CreateSession has answered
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

    bool endsSession(GDBusMessage* message) {
        if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL)
            return false;
        const gchar* interface = g_dbus_message_get_interface(message);
        const gchar* member = g_dbus_message_get_member(message);
        GVariant* body = g_dbus_message_get_body(message);
        if (g_strcmp0(interface, kBusInterface) == 0 &&
            g_strcmp0(member, "NameOwnerChanged") == 0 && body != nullptr &&
            g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) {
            const gchar* name = nullptr;
            const gchar* oldOwner = nullptr;
            g_variant_get(body, "(&s&s&s)", &name, &oldOwner, nullptr);
            // The owner that ran the session is gone, whoever owns the name now.
            return g_strcmp0(name, kRemoteDesktopName) == 0 && oldOwner[0] != '\0';
        }
        if (g_strcmp0(interface, kSessionInterface) == 0 && g_strcmp0(member, "Closed") == 0) {
            std::lock_guard lock(mu);
            return !sessionPath.empty() &&
                   g_strcmp0(g_dbus_message_get_path(message), sessionPath.c_str()) == 0;
        }
        return false;
    }

    void attach(GDBusConnection* connection, const std::shared_ptr<EndWatch>& self) {
        auto* keeper = new std::shared_ptr<EndWatch>(self);
        handToGLib(keeper);
        handToGLib(self.get());
        g_object_weak_ref(
            G_OBJECT(connection),
            [](gpointer data, GObject*) {
                auto* kept = static_cast<std::shared_ptr<EndWatch>*>(data);
                tookFromGLib(kept);
                tookFromGLib(kept->get());  // after every filter call (below)
                delete kept;
            },
            keeper);
        g_dbus_connection_add_filter(
            connection,
            [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
               gpointer data) -> GDBusMessage* {
                tookFromGLib(data);
                auto* watch = static_cast<EndWatch*>(data);
                if (incoming && watch->endsSession(message))
                    watch->end();
                handToGLib(data);
                return message;  // passive: the message goes on as usual
            },
            self.get(), nullptr);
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
    watch->attach(bus->raw(), watch);
    const std::string rules[] = {
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='org.gnome.Mutter.RemoteDesktop'",
        "type='signal',sender='org.gnome.Mutter.RemoteDesktop',"
        "interface='org.gnome.Mutter.RemoteDesktop.Session',member='Closed'",
    };
    const BusObject busDaemon{kBusName, kBusPath, kBusInterface};
    for (const std::string& rule : rules) {
        if (auto matched =
                bus->call(busDaemon, "AddMatch", g_variant_new("(s)", rule.c_str()), nullptr);
            !matched) {
            bus->close();
            return Error::wrap("AddMatch", matched.error());
        }
    }

    auto created =
        bus->call(BusObject{kRemoteDesktopName, kRemoteDesktopPath, kRemoteDesktopInterface},
                  "CreateSession", nullptr, "(o)");
    if (!created) {
        bus->close();
        return Error::wrap("CreateSession", created.error());
    }
    const gchar* path = nullptr;
    g_variant_get(created->get(), "(&o)", &path);
    std::string sessionPath = path;
    {
        std::lock_guard lock(watch->mu);
        watch->sessionPath = sessionPath;
    }

    // The compositor ends a session whose connection goes away, so closing the connection
    // is enough to discard the session that did not start.
    std::shared_ptr<RemoteDesktop> rd(
        new RemoteDesktop(std::move(bus), std::move(sessionPath), watch));
    auto started = rd->bus_->call(rd->session_, "Start", nullptr, nullptr);
    if (!started) {
        rd->bus_->close();
        return Error::wrap("Start", started.error());
    }
    return rd;
}

RemoteDesktop::RemoteDesktop(std::unique_ptr<BusConnection> bus, std::string sessionPath,
                             std::shared_ptr<EndWatch> watch)
    : bus_(std::move(bus)),
      watch_(std::move(watch)),
      session_{kRemoteDesktopName, std::move(sessionPath), kSessionInterface} {}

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
    (void)bus_->call(session_, "Stop", nullptr, nullptr);
    bus_->close();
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
