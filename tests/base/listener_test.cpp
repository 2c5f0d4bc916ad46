#include "base/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include "base/format.h"
#include "tests/support/captured_log.h"
#include "tests/support/environment.h"

namespace qv {
namespace {

uint16_t boundPort(int fd) {
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin6_port);
}

UniqueFd connectTo(const char* host, uint16_t port) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0)
        return UniqueFd();
    UniqueFd fd(socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0)
        fd.reset();
    freeaddrinfo(found);
    return fd;
}

TEST(Listener, AcceptsIpv4AndIpv6OnOneSocketWithNoDelayAndKeepAlive) {
    auto listener = listenTcp(0);
    ASSERT_TRUE(listener.ok()) << listener.error();
    const uint16_t port = boundPort(listener->get());

    std::mutex mu;
    struct Accepted {
        std::string peer;
        int noDelay, keepAlive, idle, interval, probes;
    };
    std::vector<Accepted> accepted;
    std::thread loop([&] {
        acceptForever(listener->get(), [&](UniqueFd fd) {
            auto option = [&](int level, int name) {
                int value = -1;
                socklen_t length = sizeof value;
                getsockopt(fd.get(), level, name, &value, &length);
                return value;
            };
            Accepted a{peerAddressOf(fd.get()),
                       option(IPPROTO_TCP, TCP_NODELAY),
                       option(SOL_SOCKET, SO_KEEPALIVE),
                       option(IPPROTO_TCP, TCP_KEEPIDLE),
                       option(IPPROTO_TCP, TCP_KEEPINTVL),
                       option(IPPROTO_TCP, TCP_KEEPCNT)};
            std::lock_guard lock(mu);
            accepted.push_back(a);
        });
    });
    loop.detach();  // runs for ever, like the agent's; the process ends with the test

    auto v4 = connectTo("127.0.0.1", port);
    auto v6 = connectTo("::1", port);
    ASSERT_TRUE(v4.valid());
    ASSERT_TRUE(v6.valid());
    ASSERT_TRUE(test::waitFor([&] {
        std::lock_guard lock(mu);
        return accepted.size() == 2;
    }));
    std::lock_guard lock(mu);
    std::vector<std::string> peers;
    for (auto& a : accepted) {
        EXPECT_NE(a.noDelay, 0) << a.peer;
        EXPECT_NE(a.keepAlive, 0) << a.peer;
        // A vanished Mac is noticed within about half a minute.
        EXPECT_LE(a.idle + a.interval * a.probes, 60) << a.peer;
        peers.push_back(a.peer.substr(0, a.peer.rfind(':')));
    }
    std::sort(peers.begin(), peers.end());
    EXPECT_EQ(peers, (std::vector<std::string>{"127.0.0.1", "[::1]"}));
}

TEST(Listener, APortInUseIsAnError) {
    auto first = listenTcp(0);
    ASSERT_TRUE(first.ok());
    auto second = listenTcp(boundPort(first->get()));
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().message().find("Address already in use"), std::string::npos)
        << second.error();
}

// When every accept fails (out of descriptors, out of memory, a broken socket), the loop
// must keep trying and keep logging without spinning: it pauses between tries. A socket
// that is not listening fails every accept, like an exhausted process does.
TEST(Listener, RepeatedAcceptFailuresBackOffInsteadOfSpinning) {
    UniqueFd notListening(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    std::vector<std::string> errors;
    {
        test::CapturedLog logs;
        std::thread([fd = notListening.get()] { acceptForever(fd, [](UniqueFd) {}); }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        errors = logs.linesStartingWith("accept error: ");
    }
    // 5+10+20+...+640 ms, then 1 s pauses: about 9 tries in 1.5 s. A spinning loop makes
    // hundreds of thousands.
    EXPECT_GE(errors.size(), 3u);
    EXPECT_LE(errors.size(), 20u);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), "accept error: accept: Invalid argument");
    notListening.release();  // the loop runs for ever; its socket goes with the process
}

}  // namespace
}  // namespace qv
