#include "admission/stranger_limit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/log_testing.h"
#include "tests/support/captured_log.h"
#include "tests/support/environment.h"

namespace qv {
namespace {

// One connection as the limit sees it: the agent's end, and the peer's, which reads the end
// of the stream once the limit has dropped the connection.
struct Connection {
    UniqueFd agentSide;
    UniqueFd peerSide;
    std::string host;
};

Connection connection(const std::string& host) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return Connection{UniqueFd(fds[0]), UniqueFd(fds[1]), host};
}

bool dropped(const Connection& c) {
    char byte;
    return ::recv(c.peerSide.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

// Which of `connections` the limit has dropped, as a string of '.' (kept) and 'x'.
std::string pattern(std::span<const Connection> connections) {
    std::string out;
    for (const auto& c : connections)
        out += dropped(c) ? 'x' : '.';
    return out;
}

TEST(StrangerLimit, BeyondAnAddressesBoundItsOldestGoesAndBeyondTheTotalTheHeaviestsOldest) {
    test::CapturedLog logs;
    StrangerLimit limit(5, 2);
    std::vector<Connection> connections;
    std::vector<StrangerLimit::Place> places;
    auto enter = [&](const std::string& host) {
        connections.push_back(connection(host));
        places.push_back(limit.enter(connections.back().agentSide.get(), host));
    };
    for (const char* host : {"a", "b", "a", "a"})
        enter(host);
    EXPECT_EQ(pattern(connections), "x...") << "a's third drops a's first";
    EXPECT_EQ(limit.count(), 3u);

    enter("c");
    enter("d");
    EXPECT_EQ(limit.count(), 5u);
    enter("e");  // the sixth: a holds the most
    EXPECT_EQ(pattern(connections), "x.x....");
    enter("f");  // now every address holds one: the oldest of all goes
    EXPECT_EQ(pattern(connections), "xxx.....");
    EXPECT_EQ(limit.count(), 5u);

    // One that left (authenticated, or its dialog opened) is neither counted nor dropped.
    places[3].leave();
    EXPECT_EQ(limit.count(), 4u);
    enter("g");
    enter("h");
    EXPECT_EQ(pattern(connections), "xxx.x.....") << "c went, not the one that left";
    EXPECT_EQ(logs.lines().size(), 1u) << "one line, however many are dropped";
    EXPECT_EQ(logs.lines()[0],
              "too many connections that have not authenticated (5 in all, 2 from one "
              "address): dropping the oldest, from a");

    places.clear();
    EXPECT_EQ(limit.count(), 0u);
}

// The line about a drop is logged once the table's lock is free: a log that is slow to take
// it never holds up the accepting thread or the connections leaving the count.
TEST(StrangerLimit, ItsDropLineIsLoggedWithTheTableUnlocked) {
    StrangerLimit limit(5, 1);
    std::optional<bool> tableFree;
    std::shared_future<void> helperDone;
    setLogObserver([&](const std::string&) {
        if (tableFree.has_value())
            return;
        // Another thread takes the table's lock; this one waits a while for it, no longer.
        auto done = std::make_shared<std::promise<void>>();
        helperDone = done->get_future().share();
        std::thread([&limit, done] {
            (void)limit.count();
            done->set_value();
        }).detach();
        tableFree = helperDone.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    });
    Connection first = connection("a"), second = connection("a");
    StrangerLimit::Place one = limit.enter(first.agentSide.get(), "a");
    StrangerLimit::Place two = limit.enter(second.agentSide.get(), "a");  // drops the first
    setLogObserver(nullptr);
    EXPECT_TRUE(dropped(first));
    ASSERT_TRUE(tableFree.has_value()) << "nothing was logged";
    EXPECT_TRUE(*tableFree) << "the drop was logged under the table's lock";
    helperDone.wait();
}

// Under a bound of one per address and one dropped connection on its way out: a's first,
// dropped by a's second and not left yet; b's connection is the next to enter.
struct OneStillEnding {
    explicit OneStillEnding(std::chrono::milliseconds endingWait)
        : limit(2, 1, 1, endingWait),
          connections{connection("a"), connection("a"), connection("b")},
          dropped(limit.enter(connections[0].agentSide.get(), "a")),
          kept(limit.enter(connections[1].agentSide.get(), "a")) {}
    StrangerLimit::Place enterNext() { return limit.enter(connections[2].agentSide.get(), "b"); }

    StrangerLimit limit;
    std::array<Connection, 3> connections;
    StrangerLimit::Place dropped;
    StrangerLimit::Place kept;
};

TEST(StrangerLimit, ANewConnectionWaitsWhileTooManyDroppedOnesAreStillEnding) {
    test::CapturedLog logs;
    using namespace std::chrono_literals;
    {
        // A wait long enough that only a leave can end it within the test.
        OneStillEnding limit(120s);
        ASSERT_EQ(pattern(limit.connections), "x..");
        std::atomic<bool> entered{false};
        std::thread accepting([&] {
            StrangerLimit::Place next = limit.enterNext();
            entered = true;
        });
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(entered) << "entered while the dropped one was still ending";
        limit.dropped.leave();  // the dropped task's way out
        EXPECT_TRUE(test::waitFor([&] { return entered.load(); }, 30s));
        accepting.join();
    }
    {
        // A dropped one that never leaves holds a new connection up only for the wait.
        OneStillEnding limit(300ms);
        const auto asked = std::chrono::steady_clock::now();
        StrangerLimit::Place next = limit.enterNext();
        EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
        EXPECT_EQ(limit.limit.count(), 2u);
    }
}

}  // namespace
}  // namespace qv
