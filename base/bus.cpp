#include "base/bus.h"

#include <gio/gunixfdlist.h>

namespace qv {

Error errorFromGError(GError* error) {
    if (error == nullptr)
        return Error("unknown error");
    Error result(error->message ? error->message : "unknown error");
    g_error_free(error);
    return result;
}

namespace {

// Dispatches whatever is pending on `context` without waiting, from any thread.
void drain(GMainContext* context) {
    while (g_main_context_iteration(context, FALSE)) {
    }
}

}  // namespace

Result<std::unique_ptr<BusConnection>> BusConnection::openAddress(const std::string& address) {
    MainContextPtr context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_main_context_pop_thread_default(context.get());
    if (connection == nullptr) {
        drain(context.get());
        return errorFromGError(error);
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return std::unique_ptr<BusConnection>(new BusConnection(connection, std::move(context)));
}

Result<std::unique_ptr<BusConnection>> BusConnection::open(BusType type) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(
        type == BusType::Session ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr)
        return errorFromGError(error);
    auto result = openAddress(address);
    g_free(address);
    return result;
}

BusConnection::BusConnection(GDBusConnection* connection, MainContextPtr context)
    : context_(std::move(context)), connection_(connection) {
    g_signal_connect(connection, "closed",
                     G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer delivered) {
                         *static_cast<bool*>(delivered) = true;
                     }),
                     &closedDelivered_);
}

BusConnection::~BusConnection() {
    close();
    // GDBus's worker schedules the notification just after close_sync returns, so wait for
    // it (it comes within milliseconds), with a bound in case it never does.
    GSource* timeout = g_timeout_source_new(5000);
    bool timedOut = false;
    g_source_set_callback(
        timeout,
        +[](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timedOut, nullptr);
    g_source_attach(timeout, context_.get());
    while (!closedDelivered_ && !timedOut)
        g_main_context_iteration(context_.get(), TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
    g_signal_handlers_disconnect_by_data(connection_.get(), &closedDelivered_);
    connection_.reset();
    drain(context_.get());
}

Result<Variant> BusConnection::call(const BusObject& target, const char* method, GVariant* args,
                                    const char* replyType, int timeoutMs) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_.get(), target.name.c_str(), target.path.c_str(), target.interface.c_str(),
        method, args, replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
        timeoutMs, nullptr, &error);
    if (reply == nullptr)
        return errorFromGError(error);
    return Variant(reply);
}

Result<ReplyWithFds> BusConnection::callWithFds(const BusObject& target, const char* method,
                                                GVariant* args, const char* replyType,
                                                int timeoutMs) {
    GError* error = nullptr;
    GUnixFDList* fdList = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        connection_.get(), target.name.c_str(), target.path.c_str(), target.interface.c_str(),
        method, args, replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
        timeoutMs, nullptr, &fdList, nullptr, &error);
    if (reply == nullptr)
        return errorFromGError(error);
    ReplyWithFds result{Variant(reply), {}};
    if (fdList != nullptr) {
        gint count = 0;
        gint* fds = g_unix_fd_list_steal_fds(fdList, &count);
        for (gint i = 0; i < count; ++i)
            result.fds.emplace_back(fds[i]);
        g_free(fds);
        g_object_unref(fdList);
    }
    return result;
}

void BusConnection::send(const BusObject& target, const char* method, GVariant* args) {
    GDBusMessage* message = g_dbus_message_new_method_call(target.name.c_str(), target.path.c_str(),
                                                           target.interface.c_str(), method);
    if (args != nullptr)
        g_dbus_message_set_body(message, args);
    g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    // Queued to GDBus's worker thread; fails at once on a closed connection.
    g_dbus_connection_send_message(connection_.get(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                   nullptr, nullptr);
    g_object_unref(message);
}

void BusConnection::close() {
    if (!g_dbus_connection_is_closed(connection_.get())) {
        g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    }
}

bool BusConnection::closed() const {
    return g_dbus_connection_is_closed(connection_.get());
}

std::string BusConnection::uniqueName() const {
    const gchar* name = g_dbus_connection_get_unique_name(connection_.get());
    return name ? name : "";
}

}  // namespace qv
