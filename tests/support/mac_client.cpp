/*
 * Connects first, then authenticates on that same connection. Each failure names the step it came
 * from, and a connection whose token was refused is destroyed on return, so callers hold only
 * accepted ones.
 */
#include "tests/support/mac_client.h"

namespace qv::test {

Result<std::unique_ptr<MacClient>> connectAuthenticated(const std::string& host, uint16_t port,
                                                        const std::string& token) {
    auto mac = MacClient::connect(host, port);
    if (!mac)
        return Error::wrap("connect", mac.error());
    auto reply = (*mac)->authenticate(token);
    if (!reply)
        return Error::wrap("authenticate", reply.error());
    if (*reply != 'Y')
        return Error(std::string("authenticate: the agent replied ") + static_cast<char>(*reply));
    return std::move(mac).value();
}

}  // namespace qv::test
