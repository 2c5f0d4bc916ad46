// The agent's DNS-SD advertisement: one service registered with the Avahi daemon over the
// system bus. The daemon announces and answers for it; the agent never speaks multicast DNS
// itself, and never registers again (a later name conflict or a daemon restart goes
// unnoticed until the agent restarts).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bus.h"
#include "base/error.h"

namespace qv {

// The service type the Mac browses for.
inline constexpr const char* kServiceType = "_quorvane-linux._tcp";

// The host name as the system reports it, unchanged (dots and non-ASCII included), or
// "Linux PC" when it cannot be read or is empty. Never empty.
std::string defaultInstanceName();

// The TXT strings, in the order they are sent: "txtvers=1", then "id=" and the short
// identifier. Sent as raw bytes, without a terminating zero.
std::vector<std::string> serviceTxt(std::string_view shortId);

// One registration. It lives as long as the handle's own system-bus connection: the daemon
// ties an entry group to the connection that made it, so every call goes over that one
// connection, and the daemon withdraws the group when the connection closes.
//
// Thread contract: not shared. The agent's start-up task makes it and alone may close it;
// nothing here locks.
class AvahiAdvertiser {
  public:
    // Without close(), destroying the handle still closes its connection, which withdraws
    // the service too (without the Reset).
    ~AvahiAdvertiser() = default;
    AvahiAdvertiser(const AvahiAdvertiser&) = delete;
    AvahiAdvertiser& operator=(const AvahiAdvertiser&) = delete;

    // Withdraws the service (Reset, waited, its answer ignored), then closes the connection.
    // A second call finds the connection closed: its Reset fails at once and is ignored.
    void close();

    // The daemon's entry-group object that holds the service.
    const std::string& group() const { return group_.path; }

  private:
    friend Result<std::unique_ptr<AvahiAdvertiser>> advertiseService(const std::string&, uint16_t,
                                                                     std::string_view);
    AvahiAdvertiser(std::unique_ptr<BusConnection> conn, std::string groupPath);

    std::unique_ptr<BusConnection> conn_;
    BusObject group_;
};

// Registers `name` as a kServiceType service on `port` (all interfaces, both protocols, the
// daemon's default domain and host) with the TXT strings of serviceTxt(shortId), and returns
// once the daemon has accepted the commit. Errors read "connect system bus: …",
// "EntryGroupNew: …", "AddService: …" or "Commit: …", each keeping the bus's or the
// daemon's error as its cause; after a failure no connection stays open.
Result<std::unique_ptr<AvahiAdvertiser>> advertiseService(const std::string& name, uint16_t port,
                                                          std::string_view shortId);

}  // namespace qv
