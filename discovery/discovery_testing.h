// Only tests include this: an advertisement that must register at once or fail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "discovery/discovery.h"

namespace qv {

// Registers `name` as a kServiceType service on `port` (all interfaces, both protocols, the
// daemon's default domain and host) with the TXT strings of serviceTxt(shortId), and returns
// once the daemon has accepted the commit; from then on the registration is kept, as
// keepAdvertised keeps it. Errors read "connect system bus: …", "EntryGroupNew: …",
// "AddService: …" or "Commit: …", each keeping the bus's or the daemon's error as its cause;
// after a failure no connection stays open.
inline Result<std::unique_ptr<AvahiAdvertiser>> advertiseService(const std::string& name,
                                                                 uint16_t port,
                                                                 std::string_view shortId) {
    auto advertiser = AvahiAdvertiser::open(name, port, shortId);
    if (!advertiser)
        return advertiser.error();
    if (auto registered = (*advertiser)->registerNow(); !registered)
        return registered.error();  // the handle goes, and its connection with it
    return advertiser;
}

}  // namespace qv
