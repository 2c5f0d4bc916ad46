// The Mac's side of the agent's two channels, for tests: the client library's connection,
// which the diagnostic client speaks through too, so the tests and the probe share one wire
// code. See client/agent_connection.h for what it does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "client/agent_connection.h"

namespace qv::test {

using client::AudioHeader;
using client::connectTcp;
using MacClient = client::AgentConnection;

// Connects to `port` and authenticates with `token`; an error unless the agent said 'Y'
// ("connect: …", "authenticate: …", "authenticate: the agent replied N").
Result<std::unique_ptr<MacClient>> connectAuthenticated(const std::string& host, uint16_t port,
                                                        const std::string& token);

}  // namespace qv::test
