// Who is connected on the control channel: what the session manager reports and the tray
// shows, one shape for both, so neither depends on the other.
#pragma once

#include <string>

namespace qv {

struct ConnectionState {
    bool connected = false;
    std::string address;  // "host:port" ("[host]:port" for IPv6); empty when not connected
};

}  // namespace qv
