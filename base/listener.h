// TCP listening for the agent's two channels.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "base/fd.h"

namespace qv {

// A listening socket on every local address, IPv4 and IPv6 at once (one dual-stack socket;
// IPv4 alone on a system without IPv6).
Result<UniqueFd> listenTcp(uint16_t port);

// Accepts for ever. Each accepted socket has no-delay on, and TCP keep-alive probing that
// ends a connection to a vanished peer, before `onConnection` gets it.
// A failed accept logs "accept error: %v" and is retried without limit; when failures
// repeat (out of descriptors, out of memory) the loop pauses between tries, starting at
// 5 ms and doubling up to 1 s, so an exhausted agent neither spins nor floods its log.
[[noreturn]] void acceptForever(int listenFd, const std::function<void(UniqueFd)>& onConnection);

}  // namespace qv
