// Connections that never speak, opened again as fast as the agent drops them, against the
// agent binary: from one address, from many and from many of one IPv6 /64, the agent drops those
// beyond its bound at once (with its one line) and its threads stay within the bound, a paired Mac
// gets in meanwhile, and once the flood stops the threads and descriptors come back.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "admission/stranger_limit.h"
#include "tests/faults/agent_on_desktop.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/process_usage.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StrangerFlood, SilentConnectionsHoldAtMostTheBoundAndAPairedMacGetsIn) {
    // The flood's own descriptors.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    test::AgentOnDesktop desktop;
    ASSERT_TRUE(desktop.started());
    auto& agent = desktop.agent;
    const test::ProcessUsage idle = test::settledUsage(agent.pid());

    // Forty addresses of one /64, as one IPv6 host may pick at will, on this test's own
    // network's loopback.
    for (int n = 1; n <= 40; ++n) {
        const auto added =
            test::runCommand({"ip", "-6", "addr", "add", "fd00:51::" + std::to_string(n) + "/64",
                              "dev", "lo", "nodad"});
        ASSERT_EQ(added.exitStatus, 0) << added.err;
    }

    struct Case {
        const char* name;
        const char* host;
        const char* sourcePrefix;
        int sources;
    };
    for (const Case& c : {Case{"one address", "127.0.0.1", "127.0.1.", 1},
                          Case{"forty addresses", "127.0.0.1", "127.0.1.", 40},
                          Case{"forty addresses of one /64", "::1", "fd00:51::", 40}}) {
        SCOPED_TRACE(c.name);
        {
            test::HostileClients flood({.host = c.host,
                                        .stalled = 1000,
                                        .failedPerSecond = 0,
                                        .sources = c.sources,
                                        .sourcePrefix = c.sourcePrefix});
            // Until the agent has dropped connections by the hundred, however slow it is
            // (a sanitizer build accepts a thousand in several seconds). Each connection
            // counts before its task starts, so the tasks stay within the bound meanwhile.
            int peakThreads = 0;
            EXPECT_TRUE(test::waitFor(
                [&] {
                    peakThreads = std::max(peakThreads, test::processUsage(agent.pid()).threads);
                    return flood.stalledEnded() > 500;
                },
                60s))
                << "the agent dropped " << flood.stalledEnded();
            // The count bounds connections, not threads: a task that has left it still takes
            // a moment to end, longer under a sanitizer (one ASan run peaked at 62 above the
            // count's 288). Twice the count still holds a flood far below the thousand-odd
            // threads it reached when connections were counted only once their task ran.
            EXPECT_LE(peakThreads, idle.threads + 2 * int(kMostStrangers + kMostStrangersEnding));
            const auto asked = Clock::now();
            auto session = test::startMacSession("127.0.0.1");
            ASSERT_TRUE(session.ok()) << session.error() << "\n" << agent.log();
            // Generous: the Mac's connection waits in the port's backlog behind the flood's,
            // and a sanitizer build starts each connection's task several times slower.
#if defined(QV_ADDRESS_SANITIZER) || defined(QV_THREAD_SANITIZER)
            constexpr auto allowed = 45s;
#else
            constexpr auto allowed = 10s;
#endif
            EXPECT_LT(Clock::now() - asked, allowed) << "the paired Mac waited";
        }
        // Dropped by the bound, not by the handshake's deadline.
        EXPECT_TRUE(agent.waitForPrefix("too many connections that have not authenticated ("))
            << agent.log();

        test::ProcessUsage after;
        EXPECT_TRUE(test::waitForUsageBackTo(agent.pid(), idle, after))
            << "threads " << idle.threads << " -> " << after.threads << ", fds " << idle.fds
            << " -> " << after.fds;
    }
}

}  // namespace
}  // namespace qv
