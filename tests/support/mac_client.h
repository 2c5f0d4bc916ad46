// The Mac's side of the agent's two channels, for tests: the client library's connection,
// which the diagnostic client speaks through too, so the tests and the probe share one wire
// code. See client/agent_connection.h for what it does.
#pragma once

#include "client/agent_connection.h"

namespace qv::test {

using client::AudioHeader;
using client::connectTcp;
using MacClient = client::AgentConnection;

}  // namespace qv::test
