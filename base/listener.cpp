#include "base/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/log.h"

namespace qv {
namespace {

constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 5;
constexpr int kKeepAliveProbes = 3;
static_assert(kKeepAliveIdleSeconds + kKeepAliveIntervalSeconds * kKeepAliveProbes ==
              kKeepAliveLimit.count());

}  // namespace

Result<UniqueFd> listenTcp(uint16_t port) {
    // One dual-stack socket; IPv4 alone on a system built without IPv6.
    int family = AF_INET6;
    UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() && errno == EAFNOSUPPORT) {
        family = AF_INET;
        fd.reset(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }
    if (!fd.valid())
        return Error::fromErrno("socket", errno);
    int one = 1, zero = 0;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET6) {
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        rc = bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        rc = bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (rc != 0) {
        const int error = errno;
        Error failed = Error::fromErrno("listen tcp :" + std::to_string(port), error);
        if (error == EADDRINUSE)
            return Error(failed.message(), ErrorKind::AddressInUse);
        return failed;
    }
    if (listen(fd.get(), SOMAXCONN) != 0)
        return Error::fromErrno("listen", errno);
    return fd;
}

Result<UniqueFd> listenTcpWhenFree(uint16_t port, const BindRetry& retry,
                                   const std::function<void(const Error&)>& onInUse) {
    const auto started = std::chrono::steady_clock::now();
    auto pause = retry.first;
    for (bool first = true;; first = false) {
        auto listener = listenTcp(port);
        if (listener || !listener.error().is(ErrorKind::AddressInUse))
            return listener;
        if (first)
            onInUse(listener.error());
        if (retry.giveUpAfter) {
            const auto left = *retry.giveUpAfter - (std::chrono::steady_clock::now() - started);
            if (left <= std::chrono::milliseconds(0))
                return listener;
            // The last try comes when the time is up, not a whole pause after it.
            pause = std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(left));
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, retry.longest);
    }
}

// With the defaults, failures in a row wait 5, 10, 20 and so on to 640 ms, then 1000, since 1280
// is capped. A zero returned for another kind of error also restarts the doubling at `first`.
std::chrono::milliseconds AcceptBackOff::next(std::chrono::milliseconds previous, int error) const {
    const bool exhausted =
        error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
    if (onlyWhenExhausted && !exhausted)
        return std::chrono::milliseconds(0);
    return previous.count() == 0 ? first : std::min(previous * 2, longest);
}

void acceptConnections(int listenFd, const AcceptOptions& options,
                       const std::function<void(UniqueFd)>& onConnection) {
    auto pause = std::chrono::milliseconds(0);
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            if (error == EINVAL)
                return;  // shut down: no accept on it can succeed any more
            log(options.errorText, Error::fromErrno("accept", error));
            pause = options.backOff.next(pause, error);
            if (pause.count() > 0)
                std::this_thread::sleep_for(pause);
            continue;
        }
        pause = std::chrono::milliseconds(0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (options.keepAlive) {
            // A Mac that vanishes without closing (sleep, Wi-Fi gone) must still end its
            // session, or what it held stays pressed on the PC.
            int idle = kKeepAliveIdleSeconds, interval = kKeepAliveIntervalSeconds,
                count = kKeepAliveProbes;
            setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
            setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
            setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
            setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        }
        if (options.unacknowledgedLimit.count() > 0) {
            const auto limit = static_cast<unsigned>(options.unacknowledgedLimit.count());
            setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit);
        }
        if (options.unsentLimit > 0)
            setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &options.unsentLimit,
                       sizeof options.unsentLimit);
        if (options.sendBuffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options.sendBuffer, sizeof options.sendBuffer);
        onConnection(UniqueFd(fd));
    }
}

void acceptForever(int listenFd, const std::function<void(UniqueFd)>& onConnection) {
    AcceptOptions options;
    options.unacknowledgedLimit = kKeepAliveLimit;
    acceptConnections(listenFd, options, onConnection);
    fatal("accept: the listener is not listening");
}

}  // namespace qv
