// The one bus layer: private GDBus connections with waited and fire-and-forget calls.
//
// Every user of a bus opens a connection of its own (BusConnection::open); nothing shares
// the process's default GDBus singletons. A BusConnection may be used from any thread at
// once: GDBus serialises sending on its own worker thread.
//
// Incoming messages reach subscribers through passive filters (addPassiveFilter): they
// see every message the connection receives, on GDBus's worker thread, and change none.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/glib_ptr.h"

namespace qv {

struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};

// An owned GVariant: it takes over the one reference it is given. A floating reference
// (from g_variant_new) is sunk, and a full one (a GDBus reply, g_variant_get_child_value)
// is kept as it is, so both are released exactly once. To keep a borrowed value, pass
// g_variant_ref(value).
class Variant {
  public:
    Variant() = default;
    explicit Variant(GVariant* v) : v_(v ? g_variant_take_ref(v) : nullptr) {}
    GVariant* get() const { return v_.get(); }
    explicit operator bool() const { return v_ != nullptr; }
    std::string typeString() const { return v_ ? g_variant_get_type_string(v_.get()) : ""; }
    // Another owner of the same (immutable) value.
    Variant share() const { return Variant(v_ ? g_variant_ref(v_.get()) : nullptr); }

  private:
    std::unique_ptr<GVariant, GVariantUnref> v_;
};

// A GError turned into an Error value (and freed).
Error errorFromGError(GError* error);

enum class BusType { Session, System };

// The message bus itself. Constants without destructors: filters read them on GDBus's
// worker thread, which may still run while a process that ends by exit() destroys its
// statics.
inline constexpr const char* kBusDaemonName = "org.freedesktop.DBus";
inline constexpr const char* kBusDaemonPath = "/org/freedesktop/DBus";
inline constexpr const char* kBusDaemonInterface = "org.freedesktop.DBus";
// The standard interface of every object's properties.
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// A call's target: bus name, object path and interface.
struct BusObject {
    std::string name;
    std::string path;
    std::string interface;
};

// The reply of a waited call that may carry Unix file descriptors.
struct ReplyWithFds {
    Variant reply;
    std::vector<UniqueFd> fds;
};

enum class BusMessageType { MethodCall, MethodReturn, Error, Signal };

// An incoming message as a passive filter sees it. The texts are borrowed from the message
// and valid for the filter call only ("" where the message has none); the body is owned.
struct BusMessage {
    BusMessageType type = BusMessageType::Signal;
    std::string_view sender;
    std::string_view path;
    std::string_view interface;
    std::string_view member;
    Variant body;  // the arguments as a tuple; empty when there are none

    // A signal with this interface and member.
    bool isSignal(std::string_view signalInterface, std::string_view signalMember) const {
        return type == BusMessageType::Signal && interface == signalInterface &&
               member == signalMember;
    }
};

// A change of a well-known name's owner, as the bus daemon tells it (NameOwnerChanged); an
// owner that is gone or not there yet is "".
struct NameOwnerChange {
    std::string name;
    std::string oldOwner;
    std::string newOwner;
};

// `message` read as the bus daemon's NameOwnerChanged: nullopt for any other message. Anyone
// on the bus can send a signal of that name, with any arguments, to everyone or straight to
// one connection, so only one from the daemon itself, at its path, with three strings counts.
std::optional<NameOwnerChange> nameOwnerChange(const BusMessage& message);

// Which signals a match rule asks the bus for (BusConnection::addMatch): those of `sender`,
// at `path`, of `interface` and `member`, whose first argument is `arg0`; an empty field
// matches any.
struct SignalMatch {
    std::string_view sender;
    std::string_view path;
    std::string_view interface;
    std::string_view member;
    std::string_view arg0;
};

// The match rule for `match`: "type='signal',sender='S',path='P',interface='I',member='M',
// arg0='A'", each empty field left out.
std::string signalMatchRule(const SignalMatch& match);

// The match rule for the bus daemon's NameOwnerChanged about `name` alone.
std::string nameOwnerChangedRule(std::string_view name);

// A subscription made by BusConnection::addPassiveFilter; move-only. Closing it (or
// destroying it) removes the filter: once close() has returned the function is not called
// again and has been let go, except when close() is called from inside the function
// itself, which then ends its call and is let go right after. close() waits for a call
// already running on GDBus's worker thread, so the function must never wait for anything
// that a closer may hold. From any thread (one at a time, like any object); safe to call
// more than once. The handle may outlive its connection: a filter goes with it.
class PassiveFilter {
  public:
    PassiveFilter() = default;
    ~PassiveFilter() { close(); }
    PassiveFilter(PassiveFilter&&) noexcept = default;
    PassiveFilter& operator=(PassiveFilter&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }

    void close();
    // True from addPassiveFilter until close().
    explicit operator bool() const { return state_ != nullptr; }

    // What GDBus calls; shared by the handle and the connection (see bus.cpp).
    struct State;

  private:
    friend class BusConnection;
    explicit PassiveFilter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Owns one private connection and the main context that its notifications go to.
class BusConnection {
  public:
    // Opens a private connection to the bus whose address the environment gives
    // (DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS, with GLib's defaults),
    // authenticates and registers. Unix fd passing is available when the bus offers it.
    static Result<std::unique_ptr<BusConnection>> open(BusType type);
    static Result<std::unique_ptr<BusConnection>> openAddress(const std::string& address);

    ~BusConnection();
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    // Sends the call and blocks until its reply or error. `args` may be a floating
    // reference (it is consumed) or nullptr; `replyType` (e.g. "(o)") is checked when given.
    Result<Variant> call(const BusObject& target, const char* method, GVariant* args,
                         const char* replyType, int timeoutMs = -1);

    // As call, for replies that carry file descriptors (type h).
    Result<ReplyWithFds> callWithFds(const BusObject& target, const char* method, GVariant* args,
                                     const char* replyType, int timeoutMs = -1);

    // Sends the call with the NO_REPLY_EXPECTED flag and returns at once. Failures,
    // including a closed connection, are ignored.
    void send(const BusObject& target, const char* method, GVariant* args);

    // Closes the connection; later calls fail at once. Safe to call more than once.
    void close();

    // Asks the bus to route the messages that `rule` matches to this connection (AddMatch);
    // the error is the bus's. Waits for the reply.
    Result<void> addMatch(const std::string& rule);

    // The unique name of the connection that owns the well-known `name` now
    // (GetNameOwner); the bus's error when nobody does. Waits for the reply. Signals are
    // taken only from that owner: anyone on the bus can send a signal with any path and
    // interface, also straight to this connection past any match rule.
    Result<std::string> nameOwner(const std::string& name);

    // Calls `function` with every message this connection receives, on GDBus's worker
    // thread, one message at a time and in order, until the returned handle is closed.
    // The function never waits (it holds up every message of the connection) and throws
    // nothing. Its state belongs to the connection: GDBus may reach a filter after it has
    // been removed, so what it calls is kept until the connection is finalised.
    PassiveFilter addPassiveFilter(std::function<void(const BusMessage&)> function);

  private:
    friend struct BusConnectionAccess;
    struct MainContextUnref {
        void operator()(GMainContext* context) const { g_main_context_unref(context); }
    };
    using MainContextPtr = std::unique_ptr<GMainContext, MainContextUnref>;

    BusConnection(GDBusConnection* connection, MainContextPtr context);

    // GDBus queues the connection's own notifications (its "closed" signal, holding a
    // reference) on the main context that was thread-default when it was made. No loop
    // runs on the agent's threads, so every connection gets a context of its own, and the
    // destructor dispatches it until the "closed" signal has been delivered: only then can
    // the connection be finalised.
    MainContextPtr context_;
    GObjectPtr<GDBusConnection> connection_;
    bool closedDelivered_ = false;  // set on the destructor's thread, in its dispatch
};

}  // namespace qv
