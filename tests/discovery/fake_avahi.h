// A stand-in for the Avahi daemon's bus interface, for what the real daemon cannot show:
// the exact calls and arguments it receives, and a daemon that refuses a step or answers
// EntryGroupNew with something other than an object path.
//
// It connects to the system bus that the environment names (DBUS_SYSTEM_BUS_ADDRESS, as
// test::PrivateBus exports it), owns "org.freedesktop.Avahi" and answers from a
// test::BusService, so no main loop runs for it. What it serves:
//   "/", org.freedesktop.Avahi.Server.EntryGroupNew() -> (o) "/Client1/EntryGroupN";
//   the entry groups, org.freedesktop.Avahi.EntryGroup: AddService, Commit and Reset
//   answer with an empty reply.
// Unlike the real daemon it checks neither the arguments nor who calls: tests look at the
// record instead.
//
// Thread contract: the answering function runs on GDBus's worker thread and records under one lock;
// every public method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/bus.h"
#include "tests/support/bus_service.h"

namespace qv::test {

struct AvahiCall {
    std::string sender;  // the caller's unique bus name
    std::string path;    // the object called
    std::string member;  // e.g. "AddService"
    Variant args;        // the body as received (a tuple), or empty
};

struct FakeAvahiOptions {
    // Members answered with this D-Bus error name instead, e.g.
    // {"Commit", "org.freedesktop.Avahi.CollisionError"}.
    std::map<std::string, std::string> refuse;
    // When set, EntryGroupNew answers with this string, typed (s), instead of a path.
    std::string entryGroupNewText;
    // Members never answered, as by a daemon that hangs (recorded all the same).
    std::set<std::string> unanswered;
};

class FakeAvahi {
  public:
    // Connects and owns the name; throws std::runtime_error when it cannot.
    explicit FakeAvahi(FakeAvahiOptions options = {});
    ~FakeAvahi();
    FakeAvahi(const FakeAvahi&) = delete;
    FakeAvahi& operator=(const FakeAvahi&) = delete;

    std::vector<AvahiCall> calls() const;
    // The members called, in arrival order.
    std::vector<std::string> members() const;
    bool waitForCallCount(size_t count, std::chrono::milliseconds timeout) const;
    // Sends the entry group's StateChanged signal (state, no error text) from the fake, as
    // the daemon does when the group is established (2), collides (3) or fails (4).
    void emitStateChanged(const std::string& group, int32_t state);

  private:
    BusAnswer answer(GDBusMessage* call);

    FakeAvahiOptions options_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<AvahiCall> calls_;         // guarded by mu_
    int groups_ = 0;                       // guarded by mu_
    std::unique_ptr<BusService> service_;  // last, so that it goes first
};

// The same signal from any connection: one that is not the daemon's, for a test.
void emitStateChangedFrom(BusConnection& sender, const std::string& group, int32_t state);

}  // namespace qv::test
