// The desktop's side of the status area, for tests: a StatusNotifierWatcher that owns
// "org.kde.StatusNotifierWatcher" on the session bus (the one DBUS_SESSION_BUS_ADDRESS names
// when it is made) and records each status-notifier item that registers, as the panel's
// watcher does. An application indicator registers its object path; the item is then that
// path at the caller's unique name. It reports a host as present, so an indicator shows
// itself through it instead of falling back to an X tray icon.
//
// It answers from a test::BusService: RegisterStatusNotifierItem and RegisterStatusNotifierHost
// of org.kde.StatusNotifierWatcher at /StatusNotifierWatcher, its properties
// (RegisteredStatusNotifierItems, IsStatusNotifierHostRegistered true, ProtocolVersion 0)
// through Properties.Get and GetAll, and it sends StatusNotifierItemRegistered after the
// answer to a registration and StatusNotifierItemUnregistered when the item's connection
// leaves the bus.
//
// Thread contract: the watcher's answers run on GDBus's worker thread; its methods may be
// called from any thread and take its lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/bus_service.h"

namespace qv::test {

// A registered item: where its org.kde.StatusNotifierItem object lives.
struct StatusNotifierItemAddress {
    std::string busName;  // the registering connection's unique name
    std::string path;
};

class StatusNotifierWatcher {
  public:
    // Connects, exports the watcher and owns its name; throws std::runtime_error when any of
    // that fails (another watcher on the bus, no bus).
    StatusNotifierWatcher();
    // Releases the name and closes the connection.
    ~StatusNotifierWatcher();
    StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
    StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

    // Waits for a registration after the `seen` earlier ones (0: the first ever) and returns
    // it; nullopt on timeout.
    std::optional<StatusNotifierItemAddress> waitForRegistration(
        size_t seen = 0, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // How many registrations there have been (refused ones are not counted).
    size_t registrations();
    // Answers the next `count` registrations with an error, as a watcher that is not ready
    // may, and records none of them.
    void refuseRegistrations(size_t count);
    // How many registrations have been refused so far.
    size_t refused();
    // The items registered and still on the bus.
    std::vector<StatusNotifierItemAddress> items();

  private:
    BusAnswer answer(GDBusMessage* call);
    BusAnswer property(GDBusMessage* call, const CallParts& parts);
    void departed(const std::string& name);

    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<StatusNotifierItemAddress> registered_;  // every registration, in order
    std::vector<StatusNotifierItemAddress> live_;
    size_t refusals_ = 0;  // registrations still to refuse
    size_t refused_ = 0;
    std::unique_ptr<BusService> service_;  // last, so that it goes first
};

}  // namespace qv::test
