// The one bus layer: private GDBus connections with waited and fire-and-forget calls.
//
// Every user of a bus opens a connection of its own (BusConnection::open); nothing shares
// the process's default GDBus singletons. A BusConnection may be used from any thread at
// once: GDBus serialises sending on its own worker thread.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace qv {

struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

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

  private:
    std::unique_ptr<GVariant, GVariantUnref> v_;
};

// A GError turned into an Error value (and freed).
Error errorFromGError(GError* error);

enum class BusType { Session, System };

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
    bool closed() const;

    // The unique name the bus gave this connection.
    std::string uniqueName() const;

    // For subscribing to signals; stays owned by this object.
    GDBusConnection* raw() const { return connection_.get(); }

  private:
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
