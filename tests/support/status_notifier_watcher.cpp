#include "tests/support/status_notifier_watcher.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace qv::test {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

std::string takeMessage(GError* error) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

}  // namespace

// The serving thread's side: the GDBus callbacks, on that thread's main context.
struct StatusNotifierWatcher::Service {
    static void methodCall(GDBusConnection* connection, const char* sender, const char*,
                           const char*, const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self) {
        auto* watcher = static_cast<StatusNotifierWatcher*>(self);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const char* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            // An application indicator passes its object path; other items pass a bus name
            // and live at the usual path.
            StatusNotifierItemAddress item =
                service[0] == '/' ? StatusNotifierItemAddress{sender, service}
                                  : StatusNotifierItemAddress{service, "/StatusNotifierItem"};
            {
                std::lock_guard lock(watcher->mu_);
                if (watcher->refusals_ > 0) {
                    --watcher->refusals_;
                    ++watcher->refused_;
                    watcher->changed_.notify_all();
                    g_dbus_method_invocation_return_dbus_error(
                        invocation, "org.freedesktop.DBus.Error.Failed", "not now");
                    return;
                }
                watcher->registered_.push_back(item);
                watcher->live_.push_back(item);
            }
            watcher->changed_.notify_all();
            g_dbus_method_invocation_return_value(invocation, nullptr);
            std::string key = item.busName + item.path;
            g_dbus_connection_emit_signal(connection, nullptr, kWatcherPath, kWatcherInterface,
                                          "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", key.c_str()), nullptr);
        } else if (g_strcmp0(method, "RegisterStatusNotifierHost") == 0) {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
    }

    static GVariant* getProperty(GDBusConnection*, const char*, const char*, const char*,
                                 const char* property, GError** error, gpointer self) {
        auto* watcher = static_cast<StatusNotifierWatcher*>(self);
        if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
            GVariantBuilder items;
            g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
            for (const auto& item : watcher->items()) {
                std::string key = item.busName + item.path;
                g_variant_builder_add(&items, "s", key.c_str());
            }
            return g_variant_builder_end(&items);
        }
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
            return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0)
            return g_variant_new_int32(0);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", property);
        return nullptr;
    }

    // An item goes when the connection that registered it leaves the bus.
    static void nameOwnerChanged(GDBusConnection* connection, const char*, const char*, const char*,
                                 const char*, GVariant* parameters, gpointer self) {
        auto* watcher = static_cast<StatusNotifierWatcher*>(self);
        const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
        if (newOwner[0] != '\0')
            return;
        std::vector<StatusNotifierItemAddress> gone;
        {
            std::lock_guard lock(watcher->mu_);
            auto& live = watcher->live_;
            for (auto it = live.begin(); it != live.end();) {
                if (it->busName == name) {
                    gone.push_back(*it);
                    it = live.erase(it);
                } else {
                    ++it;
                }
            }
        }
        watcher->changed_.notify_all();
        for (const auto& item : gone) {
            std::string key = item.busName + item.path;
            g_dbus_connection_emit_signal(connection, nullptr, kWatcherPath, kWatcherInterface,
                                          "StatusNotifierItemUnregistered",
                                          g_variant_new("(s)", key.c_str()), nullptr);
        }
    }

    static gboolean quit(gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }
};

StatusNotifierWatcher::StatusNotifierWatcher() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr)
        throw std::runtime_error("status notifier watcher: no session bus");
    thread_ = std::thread([this, a = std::string(address)] { serve(a); });
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return started_; }))
        startError_ = "timed out";  // the thread still ends by itself; join waits for it
    if (!startError_.empty()) {
        std::string error = startError_;
        lock.unlock();
        thread_.join();
        throw std::runtime_error("status notifier watcher: " + error);
    }
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
    {
        std::lock_guard lock(mu_);
        if (loop_ != nullptr) {
            // Through the serving thread's own context: a quit before its loop has begun
            // running would otherwise be lost.
            GSource* source = g_idle_source_new();
            g_source_set_callback(source, Service::quit, loop_, nullptr);
            g_source_attach(source, g_main_loop_get_context(static_cast<GMainLoop*>(loop_)));
            g_source_unref(source);
        }
    }
    thread_.join();
}

void StatusNotifierWatcher::serve(std::string address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::string failure;
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    unsigned registration = 0, subscription = 0;
    if (connection == nullptr) {
        failure = "connect: " + takeMessage(error);
    } else {
        static const GDBusInterfaceVTable vtable{
            Service::methodCall, Service::getProperty, nullptr, {}};
        registration = g_dbus_connection_register_object(
            connection, kWatcherPath, node->interfaces[0], &vtable, this, nullptr, &error);
        if (registration == 0)
            failure = "export: " + takeMessage(error);
        subscription = g_dbus_connection_signal_subscribe(
            connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, Service::nameOwnerChanged,
            this, nullptr);
    }
    if (failure.empty()) {
        constexpr unsigned kDoNotQueue = 4, kPrimaryOwner = 1;
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", kWatcherName, kDoNotQueue), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply == nullptr) {
            failure = "RequestName: " + takeMessage(error);
        } else {
            unsigned result = 0;
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
            if (result != kPrimaryOwner)
                failure = "the name is owned by another watcher";
        }
    }
    bool serving = false;
    {
        std::lock_guard lock(mu_);
        started_ = true;
        if (startError_.empty())  // else the constructor has given up waiting already
            startError_ = failure;
        serving = startError_.empty();
        if (serving)
            loop_ = loop;
    }
    changed_.notify_all();
    if (serving)
        g_main_loop_run(loop);

    {
        std::lock_guard lock(mu_);
        loop_ = nullptr;
    }
    if (connection != nullptr) {
        if (subscription != 0)
            g_dbus_connection_signal_unsubscribe(connection, subscription);
        if (registration != 0)
            g_dbus_connection_unregister_object(connection, registration);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    g_dbus_node_info_unref(node);
    // Whatever the closing connection still queued here is delivered before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

std::optional<StatusNotifierItemAddress> StatusNotifierWatcher::waitForRegistration(
    size_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return registered_.size() > seen; }))
        return std::nullopt;
    return registered_[seen];
}

void StatusNotifierWatcher::refuseRegistrations(size_t count) {
    std::lock_guard lock(mu_);
    refusals_ = count;
}

size_t StatusNotifierWatcher::refused() {
    std::lock_guard lock(mu_);
    return refused_;
}

size_t StatusNotifierWatcher::registrations() {
    std::lock_guard lock(mu_);
    return registered_.size();
}

std::vector<StatusNotifierItemAddress> StatusNotifierWatcher::items() {
    std::lock_guard lock(mu_);
    return live_;
}

}  // namespace qv::test
