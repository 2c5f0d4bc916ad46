#include "tests/support/bus_service.h"

#include <stdexcept>

#include "base/thread_handoff.h"
#include "tests/support/bus_names.h"

namespace qv::test {

BusService::BusService(BusType type, const std::string& name, Answer answer)
    : answer_(std::move(answer)) {
    auto bus = BusConnection::open(type);
    if (!bus)
        throw std::runtime_error(name + " stand-in: " + bus.error().message());
    bus_ = std::move(bus).value();
    handToGLib(this);
    filterId_ = g_dbus_connection_add_filter(BusConnectionAccess::raw(*bus_), &BusService::filter,
                                             this, nullptr);
    constexpr guint32 kDoNotQueue = 4, kPrimaryOwner = 1;
    auto owned = bus_->call({kBusDaemonName, kBusDaemonPath, kBusDaemonInterface}, "RequestName",
                            g_variant_new("(su)", name.c_str(), kDoNotQueue), "(u)", 10000);
    guint32 result = 0;
    if (owned)
        g_variant_get(owned->get(), "(u)", &result);
    if (result != kPrimaryOwner) {
        bus_->close();
        g_dbus_connection_remove_filter(BusConnectionAccess::raw(*bus_), filterId_);
        throw std::runtime_error(name + " stand-in could not own its name: " +
                                 (owned ? "owned by another" : owned.error().message()));
    }
}

BusService::~BusService() {
    // Once closed, the worker thread delivers nothing more, so no filter call is running
    // when it is removed.
    bus_->close();
    g_dbus_connection_remove_filter(BusConnectionAccess::raw(*bus_), filterId_);
    // The last filter call ended before the close did, under GLib's locks: ThreadSanitizer is
    // told so, or the answering function's state going with this object reads as a race.
    tookFromGLib(this);
}

GDBusMessage* BusService::filter(GDBusConnection* connection, GDBusMessage* message,
                                 gboolean incoming, gpointer self) {
    tookFromGLib(self);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        handToGLib(self);
        return message;
    }
    // Calls to the bus daemon's own interfaces never come in; everything else sent to this
    // connection is the service's to answer.
    GDBusMessage* reply = static_cast<BusService*>(self)->answer_(message);
    if (reply != nullptr) {
        g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
        g_object_unref(reply);
    }
    g_object_unref(message);
    handToGLib(self);  // for the destructor, which may run next on another thread
    return nullptr;
}

void BusService::emitSignal(const std::string& path, const std::string& interface,
                            const std::string& member, GVariant* arguments) {
    emitSignalFrom(*bus_, "", path, interface, member, arguments);
}

GDBusMessage* replyWith(GDBusMessage* call, GVariant* body) {
    GDBusMessage* reply = g_dbus_message_new_method_reply(call);
    if (body != nullptr)
        g_dbus_message_set_body(reply, body);
    return reply;
}

GDBusMessage* errorReply(GDBusMessage* call, const char* errorName, const std::string& text) {
    return g_dbus_message_new_method_error_literal(call, errorName, text.c_str());
}

}  // namespace qv::test
