// A service played on the bus from a GDBus message filter, for every stand-in of a desktop or
// system service in the tests (the compositor, the status-notifier watcher, Avahi, the display
// manager, logind): one private connection to the bus that the environment names, the
// well-known names it owns, and a function that answers every method call sent to the
// connection, on GDBus's worker thread, so that no main loop runs for it.
//
// The answering function returns the reply (or error) to send, now or after a delay, or no
// reply to hold the call: it then stays unanswered, as a service that never answers, until the
// service goes (the bus then answers the caller with NoReply). A reply to a call that carried
// NO_REPLY_EXPECTED is never sent. A step to take once the reply has gone out (a signal that
// the real service sends after its answer) comes with the answer.
//
// Objects described by introspection XML (serveObject) are served as GDBus serves registered
// objects: Introspect answers their XML, and a call to an interface, member or signature that
// their XML does not have is answered as GDBus answers it (UnknownMethod "No such interface
// “I” on object at path P", UnknownMethod "No such method “M”", InvalidArgs "Type of message,
// “(s)”, does not match expected type “(u)”") without reaching the answering function. While
// nothing is described, every call reaches it. Calls to org.freedesktop.DBus.Properties reach
// it too: a service with properties answers them itself.
//
// Signals go out from the service's own connection, so they carry its unique name. Departures
// (Options::departed) are the bus's NameOwnerChanged signals for names that lost their owner,
// watched from before any name is owned.
//
// Thread contract: constructed and destroyed on one thread; the answering and departure
// functions run on GDBus's worker thread, one message at a time and in arrival order, and are
// not called once the destructor has begun. serveObject, emitSignal and uniqueName may be
// called from any thread, the answering function included; late replies go out from a task of
// the service's own, which takes one lock (never held while sending).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bus.h"
#include "base/bus_testing.h"
#include "base/fd.h"
#include "base/glib_ptr.h"
#include "base/task.h"

namespace qv::test {

using MessagePtr = GObjectPtr<GDBusMessage>;

// The error names that the stand-ins answer with, as the bus's standard interfaces name them.
inline constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char* kUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
inline constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// What the answering function does with one call.
struct BusAnswer {
    BusAnswer() = default;                                        // hold the call
    BusAnswer(MessagePtr message) : reply(std::move(message)) {}  // NOLINT: a reply is an answer
    BusAnswer(MessagePtr message, std::chrono::milliseconds after)
        : reply(std::move(message)), delay(after) {}

    MessagePtr reply;  // null: the call is held
    // The reply goes out this much later; the answering function has returned long before.
    std::chrono::milliseconds delay{0};
    // Runs on the worker thread right after the reply has been queued (or at once when there is
    // none), e.g. to send the signal that the real service sends after answering.
    std::function<void()> then;
};

class BusService {
  public:
    using Answer = std::function<BusAnswer(GDBusMessage* call)>;
    // A name (unique or well-known) that has just lost its owner.
    using Departure = std::function<void(const std::string& name)>;

    struct Options {
        BusType bus = BusType::Session;
        Answer answer;
        Departure departed;                // optional
        std::string what = "bus service";  // for the errors it throws
    };

    // Connects and starts answering through `options.answer`; throws std::runtime_error when
    // it cannot. It owns no name yet (own).
    explicit BusService(Options options);
    // Connects, answers through `answer` and owns `name`.
    BusService(BusType type, const std::string& name, Answer answer);
    // Stops serving (close).
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    // Owns `name` (a name that someone else holds is a failure of the test's set-up); throws
    // std::runtime_error when it cannot. What the caller set up before is visible to the
    // answering function when calls to the name come in.
    void own(const std::string& name);

    // Stops serving: drops the late replies not yet sent, closes the connection (which
    // releases the names) and removes the filter. Once it has returned, neither function is
    // running or called again. An owner whose functions use the service calls it before the
    // service goes, so that they never meet a service half destroyed. Safe to call more than
    // once; not from inside the functions.
    void close();

    // Serves the object at `path` as its introspection XML (one <node> with its interfaces)
    // describes it, from now on.
    void serveObject(const std::string& path, const std::string& xml);

    std::string uniqueName() const { return BusConnectionAccess::uniqueName(*bus_); }

    // Sends a signal from the service's connection to whoever listens; `arguments` is a
    // floating tuple or nullptr. Flushed before it returns, except from inside the answering
    // or departure function (the worker thread cannot wait for itself): there it is queued
    // before whatever that call sends next.
    void emitSignal(const std::string& path, const std::string& interface,
                    const std::string& member, GVariant* arguments);

  private:
    struct Object;
    static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message,
                                gboolean incoming, gpointer self);
    void handleCall(GDBusConnection* connection, GDBusMessage* call);
    void handleSignal(GDBusMessage* signal);
    // GDBus's own answer for a call to described objects; null when the call is the
    // answering function's.
    MessagePtr describedAnswer(GDBusMessage* call);
    void sendLate(std::stop_token stop);

    Options options_;
    std::unique_ptr<BusConnection> bus_;
    guint filterId_ = 0;  // 0 once closed

    mutable std::mutex objectsMu_;
    std::map<std::string, std::shared_ptr<const Object>> objects_;  // guarded by objectsMu_

    std::mutex lateMu_;
    std::condition_variable_any lateChanged_;
    std::multimap<std::chrono::steady_clock::time_point, MessagePtr> late_;  // guarded by lateMu_
    Task lateSender_;
};

// Replies for answering functions. `body` is a floating tuple or nullptr.
MessagePtr replyWith(GDBusMessage* call, GVariant* body = nullptr);
// A reply whose body refers to `fd` as handle 0, e.g. body g_variant_new("(h)", 0).
MessagePtr replyWithFd(GDBusMessage* call, GVariant* body, UniqueFd fd);
MessagePtr errorReply(GDBusMessage* call, const char* errorName, const std::string& text);

// The texts of a call ("" where it has none).
struct CallParts {
    std::string sender, path, interface, member;
    GVariant* body;  // borrowed from the call; may be nullptr
    bool bodyIs(const char* type) const {
        return body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE(type));
    }
};
CallParts partsOf(GDBusMessage* call);

// GDBus's answer to a call for an interface that the object at its path does not have
// (UnknownMethod "No such interface “I” on object at path P").
MessagePtr noSuchInterface(GDBusMessage* call);

}  // namespace qv::test
