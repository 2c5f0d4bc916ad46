// A service played on the bus from a GDBus message filter, for the stand-ins of the desktop's
// system services (the display manager, logind): one private connection to the bus that the
// environment names, a well-known name owned, and a function that answers every method call
// sent to the connection, on GDBus's worker thread, so that no main loop runs for it.
//
// The function returns the reply (or error) to send, or nullptr to hold the call: it then
// stays unanswered, as a service that never answers, until the service goes (the bus then
// answers the caller with NoReply).
//
// Thread contract: constructed and destroyed on one thread; the answering function runs on
// GDBus's worker thread, one call at a time, and is not called once the destructor has begun.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/bus.h"
#include "base/bus_testing.h"

namespace qv::test {

class BusService {
  public:
    using Answer = std::function<GDBusMessage*(GDBusMessage* call)>;

    // Connects, answers through `answer` and owns `name`; throws std::runtime_error when
    // any of that fails.
    BusService(BusType type, const std::string& name, Answer answer);
    // Closes the connection (which releases the name) and removes the filter.
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    std::string uniqueName() const { return BusConnectionAccess::uniqueName(*bus_); }

    // Sends a signal from the service's connection to whoever listens (flushed).
    void emitSignal(const std::string& path, const std::string& interface,
                    const std::string& member, GVariant* arguments);

  private:
    static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message,
                                gboolean incoming, gpointer self);

    Answer answer_;
    std::unique_ptr<BusConnection> bus_;
    guint filterId_ = 0;
};

// Replies for answering functions.
GDBusMessage* replyWith(GDBusMessage* call, GVariant* body);  // body: floating tuple or nullptr
GDBusMessage* errorReply(GDBusMessage* call, const char* errorName, const std::string& text);

}  // namespace qv::test
