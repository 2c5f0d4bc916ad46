// TCP listening for the agent's two channels.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace qv {

// A listening socket on every local address, IPv4 and IPv6 at once (one dual-stack socket;
// IPv4 alone on a system without IPv6). A port that another socket holds fails with
// ErrorKind::AddressInUse.
Result<UniqueFd> listenTcp(uint16_t port);

// How long listenTcpWhenFree waits for a port that another socket holds: the first try
// again after `first`, each further one twice as long after the one before, up to
// `longest`, until `giveUpAfter` has passed since the first try (none: until it binds).
struct BindRetry {
    std::chrono::milliseconds first{100};
    std::chrono::milliseconds longest{1000};
    std::optional<std::chrono::milliseconds> giveUpAfter;
};

// listenTcp, tried again while the port is in use. Outside a reservation the fixed ports
// lie in the range the kernel takes the local ports of outgoing connections from, so any
// program's connection may hold one for a while, just as the agent starts. `onInUse` is
// called once, with the first in-use failure, before the first wait. Any other failure,
// and the last in-use failure once the retry gives up, is returned.
Result<UniqueFd> listenTcpWhenFree(uint16_t port, const BindRetry& retry,
                                   const std::function<void(const Error&)>& onInUse);

// The pauses of an accept loop whose accepts keep failing, so that an exhausted agent (out
// of descriptors, out of memory) neither spins nor floods its log: the first failure waits
// `first`, each further one in a row twice as long up to `longest`. With `onlyWhenExhausted`
// any other failure is retried at once.
struct AcceptBackOff {
    std::chrono::milliseconds first{5};
    std::chrono::milliseconds longest{1000};
    bool onlyWhenExhausted = false;

    // The pause after a failure with `error` when the one before waited `previous` (zero:
    // the accept before succeeded).
    std::chrono::milliseconds next(std::chrono::milliseconds previous, int error) const;
};

// About how long TCP keep-alive probing (AcceptOptions::keepAlive) takes to end a connection
// whose peer vanished while the connection was idle.
inline constexpr std::chrono::seconds kKeepAliveLimit{30};

struct AcceptOptions {
    // The log line of a failed accept: this text, then the error.
    std::string_view errorText = "accept error: ";
    // TCP keep-alive probing that ends a connection to a vanished peer after about half a
    // minute (an idle but present peer answers the probes from its TCP stack).
    bool keepAlive = true;
    // TCP_USER_TIMEOUT: data left unacknowledged this long fails the write. Zero keeps the
    // kernel's limit.
    std::chrono::milliseconds unacknowledgedLimit{0};
    // TCP_NOTSENT_LOWAT: the socket takes more only while less than this many bytes wait
    // unsent, so that a peer that cannot take them holds up the writer instead of a queue
    // in the kernel. Zero keeps the kernel's (no limit but the send buffer).
    int unsentLimit = 0;
    // SO_SNDBUF: what the socket holds, sent but unacknowledged and not yet sent alike (the
    // kernel doubles it for its own bookkeeping). Zero keeps the kernel's, which grows by
    // itself to megabytes.
    int sendBuffer = 0;
    AcceptBackOff backOff;
};

// Accepts on `listenFd` until the listener is shut down (or is not listening), then returns.
// Each accepted socket has no-delay on, and the options' socket settings, before
// `onConnection` gets it. A failed accept logs the options' error text with the error, and
// is retried after the back-off's pause.
void acceptConnections(int listenFd, const AcceptOptions& options,
                       const std::function<void(UniqueFd)>& onConnection);

// The control port's loop: acceptConnections with the default options ("accept error: %v",
// keep-alive probing, pauses from 5 ms doubling up to 1 s after any failure) and data left
// unacknowledged for kKeepAliveLimit failing the connection, on a listener that is never
// shut down.
//
// Keep-alive probing ends the session of a Mac that vanished (lid closed, network gone)
// while the connection was idle, and with it whatever the Mac held pressed. It probes only
// while nothing sent waits for an acknowledgement: a Mac that vanished as the agent was
// sending to it (a copy on the PC) would keep its session, and its keys held, for the
// kernel's quarter of an hour of retransmissions, without the limit on unacknowledged data.
[[noreturn]] void acceptForever(int listenFd, const std::function<void(UniqueFd)>& onConnection);

}  // namespace qv
