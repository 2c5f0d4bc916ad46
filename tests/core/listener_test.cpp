/*
 * Exercises the TCP listener over real loopback sockets: which peers it accepts, what a taken port
 * gives, and how its accept loop behaves when no descriptor is left. Each test listens on port 0,
 * so the kernel picks a free port, and then asks the socket which one it got. The accept loop does
 * not return, so it runs on a detached thread. The descriptor test runs in a forked child, because
 * it lowers a process-wide limit, and the child sends its error count back through a pipe.
 */
#include "core/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/format.h"
#include "core/log.h"
#include "tests/support/environment.h"

namespace qv {
namespace {

// The IPv6 address type fits because the listener is one IPv6 socket that takes IPv4 peers too.
// The port is converted from network byte order.
uint16_t boundPort(int fd) {
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin6_port);
}

// Tries only the first address found, and returns an invalid descriptor if the lookup or the
// connect fails.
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

TEST(Listener, AcceptsIpv4AndIpv6OnOneSocketWithNoDelay) {
    auto listener = listenTcp(0);
    ASSERT_TRUE(listener.ok()) << listener.error();
    const uint16_t port = boundPort(listener->get());

    std::mutex mu;
    std::vector<std::pair<std::string, int>> accepted;  // peer, TCP_NODELAY
    std::thread loop([&] {
        acceptForever(listener->get(), [&](UniqueFd fd) {
            int noDelay = 0;
            socklen_t length = sizeof noDelay;
            getsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
            std::lock_guard lock(mu);
            accepted.emplace_back(peerAddressOf(fd.get()), noDelay);
        });
    });
    loop.detach();  // runs for ever, like the agent's; the process ends with the test

    auto v4 = connectTo("127.0.0.1", port);
    auto v6 = connectTo("::1", port);
    ASSERT_TRUE(v4.valid());
    ASSERT_TRUE(v6.valid());
    // A connect succeeds once the kernel has queued the connection, possibly before the loop
    // accepts it, so the test has to wait for both entries.
    ASSERT_TRUE(test::waitFor([&] {
        std::lock_guard lock(mu);
        return accepted.size() == 2;
    }));
    std::lock_guard lock(mu);
    std::vector<std::string> peers;
    for (auto& [peer, noDelay] : accepted) {
        EXPECT_NE(noDelay, 0) << peer;
        // Cuts at the last colon, since an IPv6 address has colons of its own: "[::1]:40000"
        // becomes "[::1]".
        peers.push_back(peer.substr(0, peer.rfind(':')));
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

// Out of descriptors, every accept fails until one is free again. The loop must keep
// trying (and keep logging) without spinning: over one second it pauses between tries.
TEST(Listener, OutOfDescriptorsBacksOffInsteadOfSpinning) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        auto listener = listenTcp(0);
        uint16_t port = boundPort(listener->get());
        std::atomic<int> errors{0};
        setLogObserver([&](const std::string& m) {
            if (m.rfind("accept error: ", 0) == 0)
                errors++;
        });
        // The loop's thread and the client's socket exist first; then the descriptor table
        // is filled, so the pending connection can never be accepted.
        std::promise<void> go;
        std::thread([&, ready = go.get_future()]() mutable {
            ready.wait();
            acceptForever(listener->get(), [](UniqueFd) {});
        }).detach();
        UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        std::vector<int> filler;
        rlimit limit{64, 64};
        setrlimit(RLIMIT_NOFILE, &limit);
        // Lowering the limit closes nothing already open; duplicating descriptor 0 until it fails
        // uses up every number left below 64.
        for (int fd; (fd = dup(0)) >= 0;)
            filler.push_back(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)!connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        // The connection is already queued by now, so the loop's first accept meets the full
        // table.
        go.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        int seen = errors.load();
        (void)!write(pipeFds[1], &seen, sizeof seen);
        // Ends the child at once, without running destructors or the parent's remaining tests,
        // while the loop's thread is still running.
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies early gives end of file
    // here instead of a read that blocks for ever.
    close(pipeFds[1]);
    int errors = -1;
    ASSERT_EQ(read(pipeFds[0], &errors, sizeof errors), static_cast<ssize_t>(sizeof errors));
    waitpid(child, nullptr, 0);
    close(pipeFds[0]);
    // 5+10+20+...+640 ms, then 1 s pauses: about 9 tries in 1.5 s. A spinning loop makes
    // hundreds of thousands.
    EXPECT_GE(errors, 3);
    EXPECT_LE(errors, 20);
}

}  // namespace
}  // namespace qv
