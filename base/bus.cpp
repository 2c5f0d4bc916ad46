#include "base/bus.h"

#include <gio/gunixfdlist.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/bus_testing.h"
#include "base/thread_handoff.h"

namespace qv {

Error errorFromGError(GError* error) {
    if (error == nullptr)
        return Error("unknown error");
    Error result(error->message ? error->message : "unknown error");
    if (g_dbus_error_is_remote_error(error)) {
        GCharsPtr name(g_dbus_error_get_remote_error(error));
        if (name)
            result.withCode(name.get());
    }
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
    GCharsPtr address(g_dbus_address_get_for_bus_sync(
        type == BusType::Session ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM, nullptr, &error));
    if (address == nullptr)
        return errorFromGError(error);
    return openAddress(address.get());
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
        GObjectPtr<GUnixFDList> list(fdList);
        gint count = 0;
        std::unique_ptr<gint, GFree> fds(g_unix_fd_list_steal_fds(list.get(), &count));
        for (gint i = 0; i < count; ++i)
            result.fds.emplace_back(fds.get()[i]);
    }
    return result;
}

void BusConnection::send(const BusObject& target, const char* method, GVariant* args) {
    GObjectPtr<GDBusMessage> message(g_dbus_message_new_method_call(
        target.name.c_str(), target.path.c_str(), target.interface.c_str(), method));
    if (args != nullptr)
        g_dbus_message_set_body(message.get(), args);
    g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    // Queued to GDBus's worker thread; fails at once on a closed connection.
    g_dbus_connection_send_message(connection_.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                   nullptr, nullptr);
}

void BusConnection::close() {
    if (!g_dbus_connection_is_closed(connection_.get())) {
        g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    }
}

Result<void> BusConnection::addMatch(const std::string& rule) {
    auto added = call(BusObject{kBusDaemonName, kBusDaemonPath, kBusDaemonInterface}, "AddMatch",
                      g_variant_new("(s)", rule.c_str()), nullptr);
    if (!added)
        return added.error();
    return {};
}

Result<std::string> BusConnection::nameOwner(const std::string& name) {
    auto owner = call(BusObject{kBusDaemonName, kBusDaemonPath, kBusDaemonInterface},
                      "GetNameOwner", g_variant_new("(s)", name.c_str()), "(s)");
    if (!owner)
        return owner.error();
    const gchar* unique = nullptr;
    g_variant_get(owner->get(), "(&s)", &unique);
    return std::string(unique);
}

BusMessage busMessageOf(GDBusMessage* message) {
    const auto text = [](const gchar* s) { return s ? std::string_view(s) : std::string_view(); };
    BusMessageType type = BusMessageType::Signal;
    switch (g_dbus_message_get_message_type(message)) {
        case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
            type = BusMessageType::MethodCall;
            break;
        case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
            type = BusMessageType::MethodReturn;
            break;
        case G_DBUS_MESSAGE_TYPE_ERROR:
            type = BusMessageType::Error;
            break;
        default:
            break;
    }
    GVariant* body = g_dbus_message_get_body(message);
    return BusMessage{type,
                      text(g_dbus_message_get_sender(message)),
                      text(g_dbus_message_get_path(message)),
                      text(g_dbus_message_get_interface(message)),
                      text(g_dbus_message_get_member(message)),
                      Variant(body ? g_variant_ref(body) : nullptr)};
}

// Shared by the handle and the connection. GDBus copies a filter's function and data
// before it calls them outside its lock, so a filter may still be reached after
// g_dbus_connection_remove_filter has returned: the connection holds a reference of its
// own (released by a weak reference when it is finalised, when no filter of it runs any
// more), and a removed filter only finds `removed` set.
//
// Thread contract: filter() runs on GDBus's worker thread, never two at once (GDBus calls
// filters from that one thread); close() on any thread. `mu` guards everything below it
// except `connection` and `id`, which are set before the filter is added and are read-only
// after; it is never held while the function runs.
struct PassiveFilter::State {
    GWeakRef connection;  // the handle must not keep the connection alive
    guint id = 0;

    std::mutex mu;
    std::condition_variable idle;                     // a call has ended
    std::function<void(const BusMessage&)> function;  // empty once let go
    bool removed = false;
    bool closedFromInside = false;  // close() came from the function itself: let go after it
    bool running = false;           // the function is being called
    std::thread::id caller;         // the worker thread, while running

    explicit State(std::function<void(const BusMessage&)> f) : function(std::move(f)) {
        g_weak_ref_init(&connection, nullptr);
    }
    ~State() { g_weak_ref_clear(&connection); }

    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer data) {
        tookFromGLib(data);
        auto* state = static_cast<State*>(data);
        if (incoming)
            state->deliver(message);
        handToGLib(data);
        return message;  // passive: the message goes on as usual
    }

    void deliver(GDBusMessage* message) {
        {
            std::lock_guard lock(mu);
            if (removed)
                return;
            running = true;
            caller = std::this_thread::get_id();
        }
        const BusMessage view = busMessageOf(message);
        // Nothing may throw through GDBus's worker thread.
        try {
            function(view);
        } catch (...) {
        }
        std::function<void(const BusMessage&)> letGo;
        {
            std::lock_guard lock(mu);
            running = false;
            // Only a close from inside the call leaves the letting go to this thread; a
            // closer on another thread takes the function itself once the call has ended,
            // so that it has been let go when close() returns.
            if (closedFromInside)
                letGo = std::move(function);
        }
        idle.notify_all();
    }
};

void PassiveFilter::close() {
    if (!state_)
        return;
    std::shared_ptr<State> state = std::move(state_);
    std::function<void(const BusMessage&)> letGo;
    {
        std::unique_lock lock(state->mu);
        state->removed = true;
        if (state->running && state->caller == std::this_thread::get_id()) {
            state->closedFromInside = true;
        } else {
            state->idle.wait(lock, [&] { return !state->running; });
            letGo = std::move(state->function);
        }
    }
    // Gone with its connection otherwise.
    if (auto* connection = static_cast<GDBusConnection*>(g_weak_ref_get(&state->connection))) {
        GObjectPtr<GDBusConnection> held(connection);
        g_dbus_connection_remove_filter(connection, state->id);
    }
}

PassiveFilter BusConnection::addPassiveFilter(std::function<void(const BusMessage&)> function) {
    auto state = std::make_shared<PassiveFilter::State>(std::move(function));
    g_weak_ref_set(&state->connection, connection_.get());
    auto* keeper = new std::shared_ptr<PassiveFilter::State>(state);
    handToGLib(keeper);
    g_object_weak_ref(
        G_OBJECT(connection_.get()),
        [](gpointer data, GObject*) {
            auto* kept = static_cast<std::shared_ptr<PassiveFilter::State>*>(data);
            tookFromGLib(kept);
            tookFromGLib(kept->get());  // after every filter call
            delete kept;
        },
        keeper);
    handToGLib(state.get());
    state->id = g_dbus_connection_add_filter(connection_.get(), &PassiveFilter::State::filter,
                                             state.get(), nullptr);
    return PassiveFilter(std::move(state));
}

std::optional<NameOwnerChange> nameOwnerChange(const BusMessage& message) {
    if (!message.isSignal(kBusDaemonInterface, "NameOwnerChanged") ||
        message.sender != kBusDaemonName || message.path != kBusDaemonPath)
        return std::nullopt;
    GVariant* body = message.body.get();
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)")))
        return std::nullopt;
    const gchar* name = nullptr;
    const gchar* oldOwner = nullptr;
    const gchar* newOwner = nullptr;
    g_variant_get(body, "(&s&s&s)", &name, &oldOwner, &newOwner);
    return NameOwnerChange{name, oldOwner, newOwner};
}

std::string signalMatchRule(const SignalMatch& match) {
    std::string rule = "type='signal'";
    const std::pair<const char*, std::string_view> fields[] = {
        {"sender", match.sender}, {"path", match.path}, {"interface", match.interface},
        {"member", match.member}, {"arg0", match.arg0},
    };
    for (const auto& [key, value] : fields) {
        if (!value.empty())
            rule.append(",").append(key).append("='").append(value).append("'");
    }
    return rule;
}

std::string nameOwnerChangedRule(std::string_view name) {
    return signalMatchRule(
        {kBusDaemonName, kBusDaemonPath, kBusDaemonInterface, "NameOwnerChanged", name});
}

}  // namespace qv
