// The agent's DNS-SD advertisement: one service registered with the Avahi daemon over the
// system bus. The daemon announces and answers for it; the agent never speaks multicast DNS
// itself. The registration is kept for as long as the handle lives: when the daemon
// restarts (an upgrade, a crash) or appears after the agent started, the service is
// registered again; when its name is taken by another service or host, at registration or
// later, the next free name is taken the way Avahi forms alternatives.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bus.h"
#include "base/error.h"
#include "base/task.h"

namespace qv {

// The service type the Mac browses for.
inline constexpr const char* kServiceType = "_quorvane-linux._tcp";

// The host name as the system reports it, unchanged (dots and non-ASCII included), or
// "Linux PC" when it cannot be read or is empty. Never empty.
std::string defaultInstanceName();

// The TXT strings, in the order they are sent: "txtvers=1", then "id=" and the short
// identifier. Sent as raw bytes, without a terminating zero.
std::vector<std::string> serviceTxt(std::string_view shortId);

// The name to try when `name` is taken, as Avahi forms it: "Name" becomes "Name #2", and
// "Name #N" becomes "Name #N+1".
std::string alternativeServiceName(std::string_view name);

// One kept registration. The daemon ties an entry group to the bus connection that made it,
// so every call goes over the handle's own system-bus connection, and the daemon withdraws
// the group when that connection closes.
//
// Thread contract: close, group and name from any thread. A passive filter on GDBus's
// worker thread only notes what it saw (the daemon's owner changing, the group's state)
// under `mu_`; the handle's task does the registering again.
class AvahiAdvertiser {
  public:
    // Without close(), destroying the handle still closes its connection, which withdraws
    // the service too (without the Reset).
    ~AvahiAdvertiser();
    AvahiAdvertiser(const AvahiAdvertiser&) = delete;
    AvahiAdvertiser& operator=(const AvahiAdvertiser&) = delete;

    // Stops following the daemon, withdraws the service (Reset, waited, its answer
    // ignored), then closes the connection. A second call does nothing.
    void close();

    // The daemon's entry-group object that holds the service ("" while none does).
    std::string group() const;
    // The name the service is registered under (or will be, the next time it can be).
    std::string name() const;

  private:
    // Defined in discovery/discovery_testing.h.
    friend inline Result<std::unique_ptr<AvahiAdvertiser>> advertiseService(const std::string&,
                                                                            uint16_t,
                                                                            std::string_view);
    friend Result<std::unique_ptr<AvahiAdvertiser>> keepAdvertised(const std::string&, uint16_t,
                                                                   std::string_view);
    AvahiAdvertiser(std::unique_ptr<BusConnection> conn, std::string name, uint16_t port,
                    std::string shortId);
    // A handle on a system-bus connection of its own, following the daemon, not registered.
    static Result<std::unique_ptr<AvahiAdvertiser>> open(const std::string& name, uint16_t port,
                                                         std::string_view shortId);

    // A new entry group with the service, committed; a taken name is replaced by its
    // alternative (logged) and tried again. Called on one thread at a time.
    Result<void> registerService();
    // registerService, one at a time, noting which daemon accepted it.
    Result<void> registerNow();
    // Follows the daemon's owner and the group's state from now on.
    void startFollowing();
    void noteMessage(const BusMessage& message);  // GDBus's worker thread
    void follow(const std::stop_token& stop);     // the task

    std::unique_ptr<BusConnection> conn_;
    const uint16_t port_;
    const std::string shortId_;

    std::mutex registerMu_;  // one registration at a time; each call in it has a deadline
    mutable std::mutex mu_;
    std::condition_variable_any changed_;
    std::string name_;                 // under mu_
    std::string group_;                // under mu_
    std::string owner_;                // the daemon's unique bus name (under mu_)
    std::string registeredWith_;       // the owner that accepted the registration (under mu_)
    bool daemonAppeared_ = false;      // under mu_
    bool nameTaken_ = false;           // under mu_
    std::atomic<bool> closed_{false};  // close() may come from Quit and a signal at once

    PassiveFilter filter_;
    Task task_;  // last: ended before the members it uses
};

// Registers `name` as a kServiceType service on `port` (all interfaces, both protocols, the
// daemon's default domain and host) with the TXT strings of serviceTxt(shortId); from then on
// the registration is kept. Fails only when the system bus cannot be reached ("connect
// system bus: …"). Otherwise registers at once when the daemon is there (each call to it
// waits 5 s at most), and again whenever it appears; each attempt is logged, as
// "mDNS advertising as "NAME" on TYPE" or "mDNS advertise failed (continuing without it): …".
Result<std::unique_ptr<AvahiAdvertiser>> keepAdvertised(const std::string& name, uint16_t port,
                                                        std::string_view shortId);

}  // namespace qv
