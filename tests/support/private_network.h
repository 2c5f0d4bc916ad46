// Puts the test process into a network namespace of its own, with only the loopback
// interface, up. Tests that start the agent on its fixed ports run there, so they pass
// beside an agent that already runs on this machine and beside each other.
#pragma once

#include "base/error.h"

namespace qv::test {

// Must run while the process still has one thread (first thing in main). As root it needs
// only a new network namespace; otherwise it makes a user namespace too, mapping the
// user's own ids, which gives it the right to bring the loopback interface up.
Result<void> enterPrivateNetwork();

// Brings the loopback interface of this network down or up. With it down, nothing sent over
// TCP on this host is delivered or acknowledged, as when a Mac vanishes from the network.
Result<void> setLoopbackUp(bool up);

}  // namespace qv::test
