/*
 * Answers D-Bus method calls from inside a GDBus message filter. An incoming call goes from the
 * filter to handleCall, which first lets describedAnswer settle what the introspection data
 * decides and then asks the caller's function. The reply is sent at once or parked in a map
 * ordered by due time, which a separate task empties. The described objects and the parked replies
 * each have a mutex of their own, since the worker thread, the task and the test's threads meet
 * there. Shutdown has to stop the task first, then close the connection, then remove the filter.
 */
#include "tests/support/bus_service.h"

#include <gio/gunixfdlist.h>

#include <stdexcept>

#include "base/bus_testing.h"
#include "base/thread_handoff.h"
#include "tests/support/bus_names.h"

namespace qv::test {

namespace {

constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";

// The service whose filter runs on this thread now: signals sent from inside it are not
// flushed, since flushing waits for this very thread.
thread_local const BusService* answering = nullptr;

// GDBus returns null for a header field that a message does not carry, and a std::string must not
// be built from null.
std::string textOr(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace

// One described object, not changed once it is in the map. Lookups take a shared pointer to it, so
// a call being checked keeps its description even if serveObject replaces the entry meanwhile.
struct BusService::Object {
    struct NodeInfoUnref {
        void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
    };
    std::string xml;
    std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> info;
};

BusService::BusService(Options options) : options_(std::move(options)) {
    auto bus = BusConnection::open(options_.bus);
    if (!bus)
        throw std::runtime_error(options_.what + ": " + bus.error().message());
    bus_ = std::move(bus).value();
    // Started after the connection is open, because the task sends through it, and before the
    // filter is added, because the filter may park replies for it.
    auto sender = Task::start([this](std::stop_token stop) { sendLate(std::move(stop)); },
                              options_.what + ": start the late replies' task");
    if (!sender)
        throw std::runtime_error(sender.error().message());
    lateSender_ = std::move(sender).value();
    // Pairs with tookFromGLib in the filter: what this thread has written so far counts as handed
    // over to the worker thread. It has to come before the filter is added, as a call may arrive
    // right after that.
    handToGLib(this);
    filterId_ = g_dbus_connection_add_filter(BusConnectionAccess::raw(*bus_), &BusService::filter,
                                             this, nullptr);
    if (options_.departed) {
        // Before any name is owned, so that no departure of a caller is missed.
        auto watched = bus_->addMatch(signalMatchRule({.sender = kBusDaemonName,
                                                       .path = kBusDaemonPath,
                                                       .interface = kBusDaemonInterface,
                                                       .member = "NameOwnerChanged",
                                                       .arg0 = ""}));
        if (!watched) {
            // The destructor does not run for a constructor that throws, so the filter, which
            // holds a pointer to this object, is removed here.
            close();
            throw std::runtime_error(options_.what + ": AddMatch: " + watched.error().message());
        }
    }
}

BusService::BusService(BusType type, const std::string& name, Answer answer)
    : BusService(Options{type, std::move(answer), nullptr, name + " stand-in"}) {
    // The delegated constructor has finished by now, so if this throws, the destructor does run
    // and closes the service.
    own(name);
}

BusService::~BusService() {
    close();
}

void BusService::close() {
    // The filter id doubles as the sign that the service is open, which makes the destructor's
    // call harmless after an explicit close.
    if (filterId_ == 0)
        return;
    lateSender_ = Task();  // stopped and joined: no late reply goes out from here on
    // Once closed, the worker thread delivers nothing more, so no filter call is running
    // when it is removed.
    bus_->close();
    g_dbus_connection_remove_filter(BusConnectionAccess::raw(*bus_), filterId_);
    filterId_ = 0;
    // The last filter call ended before the close did, under GLib's locks: ThreadSanitizer is
    // told so, or the answering function's state going with this object reads as a race.
    tookFromGLib(this);
}

void BusService::own(const std::string& name) {
    handToGLib(this);  // what the caller set up is the answering function's from here on
    // Without the do-not-queue flag the bus would put this connection in line for a name that is
    // taken.
    constexpr guint32 kDoNotQueue = 4, kPrimaryOwner = 1;
    auto owned = bus_->call({kBusDaemonName, kBusDaemonPath, kBusDaemonInterface}, "RequestName",
                            g_variant_new("(su)", name.c_str(), kDoNotQueue), "(u)", 10000);
    // Stays 0 when the call itself fails, so a failed call and a refused name end in the same
    // branch.
    guint32 result = 0;
    if (owned)
        g_variant_get(owned->get(), "(u)", &result);
    if (result != kPrimaryOwner) {
        throw std::runtime_error(options_.what + " could not own " + name + ": " +
                                 (owned ? "owned by another" : owned.error().message()));
    }
}

void BusService::serveObject(const std::string& path, const std::string& xml) {
    GError* error = nullptr;
    auto object = std::make_shared<Object>();
    object->xml = xml;
    // Parsed before the lock is taken, and bad XML throws before the map is touched, so an earlier
    // description of the path stays in force.
    object->info.reset(g_dbus_node_info_new_for_xml(xml.c_str(), &error));
    if (!object->info)
        throw std::runtime_error(options_.what + ": " + path + ": " +
                                 errorFromGError(error).message());
    std::lock_guard lock(objectsMu_);
    objects_[path] = std::move(object);
}

GDBusMessage* BusService::filter(GDBusConnection* connection, GDBusMessage* message,
                                 gboolean incoming, gpointer data) {
    tookFromGLib(data);
    auto* self = static_cast<BusService*>(data);
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    // A filter owns the message it is given: returning it passes it on, returning null swallows
    // it. Outgoing messages and replies to the service's own calls take the first way unchanged.
    GDBusMessage* passed = message;
    if (incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        // Calls to the bus daemon's own interfaces never come in; everything else sent to
        // this connection is the service's to answer.
        MessagePtr call(message);
        answering = self;
        self->handleCall(connection, call.get());
        answering = nullptr;
        passed = nullptr;
    } else if (incoming && type == G_DBUS_MESSAGE_TYPE_SIGNAL && self->options_.departed) {
        answering = self;
        // The signal is only looked at: it is still returned, so GDBus delivers it to other
        // subscribers as well.
        self->handleSignal(message);
        answering = nullptr;
    }
    handToGLib(data);  // for the destructor, which may run next on another thread
    return passed;
}

void BusService::handleCall(GDBusConnection* connection, GDBusMessage* call) {
    BusAnswer answer;
    if (MessagePtr standard = describedAnswer(call))
        answer = BusAnswer(std::move(standard));
    else
        answer = options_.answer(call);
    // The flag affects the reply alone. The answering function has already run by now, and `then`
    // still runs below.
    const bool replyExpected =
        (g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0;
    if (answer.reply && replyExpected) {
        if (answer.delay.count() <= 0) {
            g_dbus_connection_send_message(connection, answer.reply.get(),
                                           G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        } else {
            std::lock_guard lock(lateMu_);
            // The key is the moment of sending, not the delay, and replies due at the same moment
            // keep their order of arrival. The task is woken because this one may be due before
            // the one it is waiting for.
            late_.emplace(std::chrono::steady_clock::now() + answer.delay, std::move(answer.reply));
            lateChanged_.notify_all();
        }
    }
    // Part of the filter call, so signals emitted here are queued without a flush. A delayed reply
    // is still waiting in the map at this point.
    if (answer.then)
        answer.then();
}

void BusService::handleSignal(GDBusMessage* signal) {
    // A name change with no new owner is a departure: (":1.7", ":1.7", "") reports ":1.7", while
    // (":1.7", "", ":1.7") is an arrival and is ignored.
    const auto change = nameOwnerChange(busMessageOf(signal));
    if (change && change->newOwner.empty())
        options_.departed(change->name);
}

// The order of the checks matters. Ping is answered for any path, and with nothing described all
// other calls go to the answering function. Once one object is described, a call to an undescribed
// path is refused as having no such interface, Properties calls included.
MessagePtr BusService::describedAnswer(GDBusMessage* call) {
    const CallParts parts = partsOf(call);
    if (parts.interface == kPeer && parts.member == "Ping")
        return replyWith(call);
    std::shared_ptr<const Object> object;
    {
        std::lock_guard lock(objectsMu_);
        if (objects_.empty())
            return nullptr;
        if (auto found = objects_.find(parts.path); found != objects_.end())
            object = found->second;
    }
    if (object && parts.interface == kIntrospectable && parts.member == "Introspect")
        return replyWith(call, g_variant_new("(s)", object->xml.c_str()));
    if (object && parts.interface == kPropertiesInterface)
        return nullptr;
    GDBusInterfaceInfo* interface = nullptr;
    GDBusMethodInfo* method = nullptr;
    // A D-Bus call may leave its interface out; then each interface is searched until one has the
    // member. `interface` without `method` after the loop means that the interface matched but the
    // member did not.
    for (GDBusInterfaceInfo** i = object ? object->info->interfaces : nullptr; i && *i; ++i) {
        if (!parts.interface.empty() && parts.interface != (*i)->name)
            continue;
        interface = *i;
        method = g_dbus_interface_info_lookup_method(*i, parts.member.c_str());
        if (method != nullptr)
            break;
    }
    if (interface == nullptr)
        return noSuchInterface(call);
    if (method == nullptr)
        return errorReply(call, kUnknownMethod, "No such method “" + parts.member + "”");
    // Joins the argument signatures into one tuple type: arguments "s" and "u" give "(su)", and
    // none gives "()". A call without a body counts as "()", so it matches a method without
    // arguments.
    std::string expected = "(";
    for (GDBusArgInfo** arg = method->in_args; arg && *arg; ++arg)
        expected += (*arg)->signature;
    expected += ")";
    const std::string given = parts.body ? g_variant_get_type_string(parts.body) : "()";
    if (given != expected) {
        return errorReply(
            call, kInvalidArgs,
            "Type of message, “" + given + "”, does not match expected type “" + expected + "”");
    }
    return nullptr;
}

void BusService::sendLate(std::stop_token stop) {
    std::unique_lock lock(lateMu_);
    while (!stop.stop_requested()) {
        if (late_.empty()) {
            lateChanged_.wait(lock, stop, [&] { return !late_.empty(); });
            continue;
        }
        // Copied, because the lock is released during the wait and an earlier reply may become the
        // first entry. The map cannot become empty meanwhile, since only this task erases from it.
        const auto due = late_.begin()->first;
        // Wakes for the stop, or for a reply due sooner than this one.
        if (lateChanged_.wait_until(lock, stop, due, [&] { return late_.begin()->first < due; }))
            continue;
        // Reached when the time is up or a stop is requested. After a stop, only replies already
        // due are collected and sent, and then the loop ends.
        std::vector<MessagePtr> now;
        while (!late_.empty() && late_.begin()->first <= std::chrono::steady_clock::now()) {
            now.push_back(std::move(late_.begin()->second));
            late_.erase(late_.begin());
        }
        // Sending happens without the lock, so the filter can go on parking replies in the
        // meantime.
        lock.unlock();
        for (MessagePtr& reply : now) {
            g_dbus_connection_send_message(BusConnectionAccess::raw(*bus_), reply.get(),
                                           G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        }
        lock.lock();
    }
}

void BusService::emitSignal(const std::string& path, const std::string& interface,
                            const std::string& member, GVariant* arguments) {
    // Messages leave in the order they were queued, so a signal emitted by the answering function
    // goes out ahead of its reply. One that has to follow the reply belongs in `then`.
    if (answering == this) {
        g_dbus_connection_emit_signal(BusConnectionAccess::raw(*bus_), nullptr, path.c_str(),
                                      interface.c_str(), member.c_str(), arguments, nullptr);
        return;
    }
    emitSignalFrom(*bus_, "", path, interface, member, arguments);
}

MessagePtr replyWith(GDBusMessage* call, GVariant* body) {
    MessagePtr reply(g_dbus_message_new_method_reply(call));
    // Setting the body takes over the floating reference, so the caller must not release `body`.
    if (body != nullptr)
        g_dbus_message_set_body(reply.get(), body);
    return reply;
}

MessagePtr replyWithFd(GDBusMessage* call, GVariant* body, UniqueFd fd) {
    MessagePtr reply = replyWith(call, body);
    // The list takes ownership of the descriptor and closes it when it goes, hence the release. It
    // holds this one descriptor, at index 0, and the message keeps its own reference to the list.
    const gint handle = fd.release();
    GObjectPtr<GUnixFDList> list(g_unix_fd_list_new_from_array(&handle, 1));
    g_dbus_message_set_unix_fd_list(reply.get(), list.get());
    return reply;
}

MessagePtr errorReply(GDBusMessage* call, const char* errorName, const std::string& text) {
    // The literal form takes the text as it is, so a percent sign in it is not read as a format.
    return MessagePtr(g_dbus_message_new_method_error_literal(call, errorName, text.c_str()));
}

CallParts partsOf(GDBusMessage* call) {
    // The four texts are copies and outlive the message, while the body is valid only as long as
    // the call is.
    return {textOr(g_dbus_message_get_sender(call)), textOr(g_dbus_message_get_path(call)),
            textOr(g_dbus_message_get_interface(call)), textOr(g_dbus_message_get_member(call)),
            g_dbus_message_get_body(call)};
}

MessagePtr noSuchInterface(GDBusMessage* call) {
    const CallParts parts = partsOf(call);
    return errorReply(
        call, kUnknownMethod,
        "No such interface “" + parts.interface + "” on object at path " + parts.path);
}

}  // namespace qv::test
