/*
 * Checks the listening sockets over real loopback connections: which options accepted sockets
 * carry, how a taken port is reported or waited for, and how failing accepts are paced. Listeners
 * are opened on port 0 and boundPort reads back the number the kernel chose, so no fixed port is
 * needed. The accept loop blocks, so tests that expect connections run it on a second thread, shut
 * the listener down to make it return, and join before reading what it left behind. One test
 * lowers the descriptor limit of the whole process and has to restore it before later work can
 * open anything.
 */
#include "base/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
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

// Plain copies of what was read from an accepted socket, so they can still be checked after its
// descriptor is closed.
struct Accepted {
    std::string peer;
    int noDelay, keepAlive, idle, interval, probes, userTimeout;
};

// Starts from -1 so that a failed read is not mistaken for an option that is switched off, which
// reads as 0.
int option(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, level, name, &value, &length);
    return value;
}

// Each port's options on sockets accepted from IPv4 and IPv6 through one listener; the loop
// returns once the listener is shut down.
TEST(Listener, AcceptsIpv4AndIpv6OnOneSocketWithEachPortsOptionsUntilShutDown) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        AcceptOptions options;
    };
    const Case cases[] = {
        {"control", AcceptOptions{}},
        {"audio", AcceptOptions{.errorText = "audio accept error: ",
                                .keepAlive = false,
                                .unacknowledgedLimit = 1500ms,
                                .backOff = AcceptBackOff{}}},
    };
    for (const Case& c : cases) {
        auto listener = listenTcp(0);
        ASSERT_TRUE(listener.ok()) << listener.error();
        const uint16_t port = boundPort(listener->get());

        std::mutex mu;
        std::vector<Accepted> accepted;
        std::thread loop([&] {
            // The handler owns the descriptor it is given, and its UniqueFd closes it on return,
            // so the peer and options are read inside the handler.
            acceptConnections(listener->get(), c.options, [&](UniqueFd fd) {
                const int s = fd.get();
                Accepted a{peerAddressOf(s),
                           option(s, IPPROTO_TCP, TCP_NODELAY),
                           option(s, SOL_SOCKET, SO_KEEPALIVE),
                           option(s, IPPROTO_TCP, TCP_KEEPIDLE),
                           option(s, IPPROTO_TCP, TCP_KEEPINTVL),
                           option(s, IPPROTO_TCP, TCP_KEEPCNT),
                           option(s, IPPROTO_TCP, TCP_USER_TIMEOUT)};
                // The lock is needed because the test's thread polls the vector's size while
                // connections are still being added.
                std::lock_guard lock(mu);
                accepted.push_back(a);
            });
        });

        auto v4 = connectTo("127.0.0.1", port);
        auto v6 = connectTo("::1", port);
        EXPECT_TRUE(v4.valid()) << c.name;
        EXPECT_TRUE(v6.valid()) << c.name;
        // A client's connect can return before the loop has accepted it, so the test waits for
        // both handlers to finish. Shutting down earlier could lose a connection.
        EXPECT_TRUE(test::waitFor([&] {
            std::lock_guard lock(mu);
            return accepted.size() == 2;
        })) << c.name;
        ::shutdown(listener->get(), SHUT_RDWR);
        // The join proves that the loop returned, and it also makes reading the vector without the
        // lock correct from here on.
        loop.join();

        std::vector<std::string> peers;
        for (auto& a : accepted) {
            EXPECT_NE(a.noDelay, 0) << c.name << " " << a.peer;
            if (c.options.keepAlive) {
                EXPECT_NE(a.keepAlive, 0) << c.name << " " << a.peer;
                // A vanished Mac is noticed within about half a minute.
                EXPECT_LE(a.idle + a.interval * a.probes, 60) << c.name << " " << a.peer;
            } else {
                EXPECT_EQ(a.keepAlive, 0) << c.name << " " << a.peer;
            }
            // The kernel keeps this option in milliseconds, so the audio case's 1500ms must read
            // back as 1500.
            EXPECT_EQ(a.userTimeout, c.options.unacknowledgedLimit.count())
                << c.name << " " << a.peer;
            peers.push_back(a.peer.substr(0, a.peer.rfind(':')));
        }
        // Makes the comparison independent of the order of acceptance; '1' sorts before '['.
        std::sort(peers.begin(), peers.end());
        EXPECT_EQ(peers, (std::vector<std::string>{"127.0.0.1", "[::1]"})) << c.name;
    }
}

TEST(Listener, APortInUseIsAnError) {
    auto first = listenTcp(0);
    ASSERT_TRUE(first.ok());
    auto second = listenTcp(boundPort(first->get()));
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().message().find("Address already in use"), std::string::npos)
        << second.error();
    EXPECT_TRUE(second.error().is(ErrorKind::AddressInUse));
}

// What may hold a port the agent wants: another listener, or an outgoing connection whose
// local port the kernel happened to pick. The descriptors hold it until they are closed.
struct PortHolder {
    const char* name;
    // Fills in the port and returns the descriptors that keep it taken. An empty result means the
    // setup failed, which the tests check before they go on.
    std::vector<UniqueFd> (*hold)(uint16_t& port);
};
const PortHolder kPortHolders[] = {
    {"a listener",
     [](uint16_t& port) {
         std::vector<UniqueFd> held;
         auto listener = listenTcp(0);
         if (listener) {
             port = boundPort(listener->get());
             held.push_back(std::move(listener).value());
         }
         return held;
     }},
    {"an outgoing connection",
     [](uint16_t& port) {
         std::vector<UniqueFd> held;
         auto server = listenTcp(0);
         if (!server)
             return held;
         UniqueFd client = connectTo("127.0.0.1", boundPort(server->get()));
         // The held port is the client's local one, not the server's. The server is kept as well,
         // so that the connection stays up as long as the port is meant to be taken.
         port = boundPort(client.get());
         held.push_back(std::move(server).value());
         held.push_back(std::move(client));
         return held;
     }},
};

TEST(Listener, APortInUseIsBoundOnceItsHolderLetsItGoAndTheCallerIsToldOnce) {
    using namespace std::chrono_literals;
    for (const PortHolder& holder : kPortHolders) {
        SCOPED_TRACE(holder.name);
        uint16_t port = 0;
        std::vector<UniqueFd> held = holder.hold(port);
        ASSERT_FALSE(held.empty());
        ASSERT_NE(port, 0);
        // A plain attempt must fail first; otherwise the retry below could succeed at once and
        // prove nothing about waiting.
        ASSERT_FALSE(listenTcp(port).ok()) << "the port is not held";

        std::atomic<bool> released{false};
        std::thread releaser([&] {
            std::this_thread::sleep_for(300ms);
            // Set before the descriptors close, so a bind that succeeds because they closed finds
            // the flag already true.
            released = true;
            held.clear();
        });
        std::vector<std::string> told;
        // The port stays taken for about 300 ms while pauses are at most 40 ms, so several tries
        // fail, yet the callback must run once.
        auto listener =
            listenTcpWhenFree(port, BindRetry{.first = 10ms, .longest = 40ms, .giveUpAfter = {}},
                              [&](const Error& inUse) {
                                  EXPECT_TRUE(inUse.is(ErrorKind::AddressInUse));
                                  told.push_back(inUse.message());
                              });
        // Read before the join: afterwards the flag would be true even if the bind had not waited.
        const bool releasedBeforeBound = released;
        releaser.join();
        ASSERT_TRUE(listener.ok()) << listener.error();
        EXPECT_TRUE(releasedBeforeBound);
        EXPECT_EQ(boundPort(listener->get()), port);
        EXPECT_EQ(told, std::vector<std::string>{"listen tcp :" + std::to_string(port) +
                                                 ": Address already in use"});
        // It listens: a connection reaches it.
        EXPECT_TRUE(connectTo("::1", port).valid());
    }
}

TEST(Listener, ARetryThatRunsOutOfTimeReturnsTheInUseFailure) {
    using namespace std::chrono_literals;
    for (const PortHolder& holder : kPortHolders) {
        SCOPED_TRACE(holder.name);
        uint16_t port = 0;
        std::vector<UniqueFd> held = holder.hold(port);
        ASSERT_FALSE(held.empty());
        int told = 0;
        const auto started = std::chrono::steady_clock::now();
        auto listener =
            listenTcpWhenFree(port, BindRetry{.first = 10ms, .longest = 80ms, .giveUpAfter = 250ms},
                              [&](const Error&) { ++told; });
        const auto waited = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(listener.ok());
        EXPECT_TRUE(listener.error().is(ErrorKind::AddressInUse));
        EXPECT_EQ(listener.error().message(),
                  "listen tcp :" + std::to_string(port) + ": Address already in use");
        EXPECT_EQ(told, 1);
        // Only a lower bound, because a busy machine may take longer than the limit to return.
        EXPECT_GE(waited, 250ms);
    }
}

// The pauses between failed accepts, failure after failure in a row.
TEST(Listener, TheBackOffDoublesUpToItsLongestAndSparesOtherFailuresWhenAsked) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        AcceptBackOff backOff;
        int error;
        std::vector<std::chrono::milliseconds> pauses;
    };
    // With first and longest equal there is nothing to double, so the pause stays at 100 ms.
    // Failures other than running out of descriptors or memory get no pause.
    const AcceptBackOff audio{.first = 100ms, .longest = 100ms, .onlyWhenExhausted = true};
    const Case cases[] = {
        {"control, out of descriptors",
         AcceptBackOff{},
         EMFILE,
         {5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms}},
        {"control, any failure", AcceptBackOff{}, EPROTO, {5ms, 10ms, 20ms, 40ms}},
        {"audio, out of descriptors", audio, EMFILE, {100ms, 100ms, 100ms}},
        {"audio, system out of descriptors", audio, ENFILE, {100ms, 100ms}},
        {"audio, out of buffers", audio, ENOBUFS, {100ms, 100ms}},
        {"audio, out of memory", audio, ENOMEM, {100ms, 100ms}},
        {"audio, any other failure", audio, EPROTO, {0ms, 0ms}},
    };
    for (const Case& c : cases) {
        std::vector<std::chrono::milliseconds> pauses;
        // Each pause is fed back in to get the next, and 0 stands for no failure so far. For the
        // control case 0 gives 5, 5 gives 10, and 640 would double to 1280 but is cut to 1000.
        auto pause = 0ms;
        for (size_t i = 0; i < c.pauses.size(); ++i) {
            pause = c.backOff.next(pause, c.error);
            pauses.push_back(pause);
        }
        EXPECT_EQ(pauses, c.pauses) << c.name;
    }
}

// A process out of descriptors fails every accept while a connection waits: the loop keeps
// trying and logging with its port's text, pausing between tries instead of spinning.
TEST(Listener, AcceptsFailingForWantOfDescriptorsAreLoggedAndPaced) {
    auto listener = listenTcp(0);
    ASSERT_TRUE(listener.ok()) << listener.error();
    // Connected while descriptors are still available. It stays in the listener's queue, so accept
    // has something to take and fails instead of blocking.
    auto waiting = connectTo("127.0.0.1", boundPort(listener->get()));
    ASSERT_TRUE(waiting.valid());

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<std::string> errors;
    std::atomic<int> accepted{0};
    AcceptOptions audioText;
    audioText.errorText = "audio accept error: ";
    {
        test::CapturedLog logs;
        // Everything the loop's thread does once before descriptors run out: the sanitizers'
        // first look at a type (the thread's start, the log's stream) opens a pipe, which
        // then fails and reads as a false report.
        log("before the limit: ", Error::fromErrno("accept", EMFILE));
        // Two flags order the threads: the loop's thread must be running before the limit drops,
        // and must not call accept until it has dropped.
        std::atomic<bool> limited{false}, started{false};
        std::thread loop([&] {
            started = true;
            while (!limited.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            acceptConnections(listener->get(), audioText, [&](UniqueFd) { ++accepted; });
        });
        ASSERT_TRUE(test::waitFor([&] { return started.load(); }));
        // The lowest free descriptor becomes the limit: the next accept has none to take.
        const int lowestFree = dup(0);
        ASSERT_GE(lowestFree, 0);
        close(lowestFree);
        rlimit exhausted = saved;
        // The soft limit is one above the highest number a new descriptor may get. If dup returned
        // 9, then 0 to 8 are taken and a limit of 9 leaves none. The hard limit is untouched, so
        // the soft one can be raised again.
        exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
        limited = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // Collected before the limit is restored, so the count covers just the 1.5 s without
        // descriptors.
        errors = logs.linesStartingWith("audio accept error: ");
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        // With descriptors again the waiting connection is accepted at the next try.
        EXPECT_TRUE(test::waitFor([&] { return accepted.load() == 1; }));
        ::shutdown(listener->get(), SHUT_RDWR);
        // Joined inside the block, so the loop has stopped logging before the log capture ends.
        loop.join();
    }
    // 5+10+20+...+640 ms, then 1 s pauses: about 9 tries in 1.5 s. A spinning loop makes
    // hundreds of thousands.
    EXPECT_GE(errors.size(), 3u);
    EXPECT_LE(errors.size(), 20u);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), "audio accept error: accept: Too many open files");
}

// A listener that is not listening (never was, or shut down) can accept nothing: the loop
// returns without logging instead of retrying for ever.
TEST(Listener, ALoopOnASocketThatIsNotListeningReturns) {
    UniqueFd notListening(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    test::CapturedLog logs;
    // Runs on the test's own thread, so a loop that kept retrying would show as a test that never
    // ends. Accept on a socket that never listened fails at once instead of blocking.
    acceptConnections(notListening.get(), AcceptOptions{}, [](UniqueFd) {});
    EXPECT_TRUE(logs.linesStartingWith("accept error: ").empty());
}

}  // namespace
}  // namespace qv
