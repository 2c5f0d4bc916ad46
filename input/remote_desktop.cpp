#include "input/remote_desktop.h"

#include <utility>

namespace qv {

namespace {

const BusObject kRemoteDesktop{"org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                               "org.gnome.Mutter.RemoteDesktop"};
constexpr const char* kSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";

}  // namespace

Result<std::shared_ptr<RemoteDesktop>> RemoteDesktop::open() {
    auto connection = BusConnection::open(BusType::Session);
    if (!connection)
        return Error::wrap("connect session bus", connection.error());
    std::unique_ptr<BusConnection> bus = std::move(connection).value();

    auto created = bus->call(kRemoteDesktop, "CreateSession", nullptr, "(o)");
    if (!created) {
        bus->close();
        return Error::wrap("CreateSession", created.error());
    }
    const gchar* path = nullptr;
    g_variant_get(created->get(), "(&o)", &path);
    std::string sessionPath = path;

    // The compositor ends a session whose connection goes away, so closing the connection
    // is enough to discard the session that did not start.
    std::shared_ptr<RemoteDesktop> rd(new RemoteDesktop(std::move(bus), std::move(sessionPath)));
    auto started = rd->bus_->call(rd->session_, "Start", nullptr, nullptr);
    if (!started) {
        rd->bus_->close();
        return Error::wrap("Start", started.error());
    }
    return rd;
}

RemoteDesktop::RemoteDesktop(std::unique_ptr<BusConnection> bus, std::string sessionPath)
    : bus_(std::move(bus)),
      session_{kRemoteDesktop.name, std::move(sessionPath), kSessionInterface} {}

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
    (void)bus_->call(session_, "Stop", nullptr, nullptr);
    bus_->close();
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
