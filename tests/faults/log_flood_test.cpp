// Strangers who fail their handshakes as fast as they can connect, against the agent binary,
// from this test's own addresses: from one address and from forty the agent writes at most
// 64 KiB of log in 10 s and sums the rest up when the address's minute is over; and with its
// standard error read at 2 KB/s through a small pipe, a paired Mac still gets in at once.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "tests/faults/agent_on_desktop.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/slow_pipe.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(QV_ADDRESS_SANITIZER) || defined(QV_THREAD_SANITIZER)
constexpr auto kMacAllowed = 45s;
#else
constexpr auto kMacAllowed = 10s;
#endif

size_t countMatching(const std::vector<std::string>& messages, const std::regex& pattern) {
    return static_cast<size_t>(
        std::count_if(messages.begin(), messages.end(),
                      [&](const std::string& m) { return std::regex_match(m, pattern); }));
}

TEST(StrangerLogFlood, FailedHandshakesFromOneOrFortyAddressesWriteAtMost64KiBIn10Seconds) {
    test::AgentOnDesktop desktop;
    ASSERT_TRUE(desktop.started());
    auto& agent = desktop.agent;
    const std::regex failed(R"(tls handshake from 127\.0\.1\.\d+:\d+ failed: .*)");

    struct Case {
        const char* name;
        int sources;
    };
    for (const Case& c : {Case{"one address", 1}, Case{"forty addresses", 40}}) {
        SCOPED_TRACE(c.name);
        const size_t before = agent.log().size();
        const size_t linesBefore = countMatching(agent.messages(), failed);
        uint64_t sent = 0;
        {
            test::HostileClients flood({.stalled = 0,
                                        .failedPerSecond = 300,
                                        .sources = c.sources,
                                        .failedFromSources = true});
            std::this_thread::sleep_for(10s);  // the flood's length, not a wait for an outcome
            sent = flood.failedSent();
        }
        // What the agent still had queued comes out now.
        test::waitUntilSettled([&] { return static_cast<int64_t>(agent.log().size()); }, 500ms);
        const size_t written = agent.log().size() - before;
        EXPECT_GT(sent, 1000u) << "the flood did not come";
        EXPECT_LE(written, 64u * 1024) << "bytes logged for " << sent << " failed handshakes";
        EXPECT_GT(countMatching(agent.messages(), failed), linesBefore) << "none was logged";
    }
    // The rest is counted once each address's minute is over.
    const std::regex summedUp(R"(\d+ more failed handshakes from 127\.0\.1\.1 in the last minute)");
    EXPECT_TRUE(test::waitFor([&] { return countMatching(agent.messages(), summedUp) > 0; }, 90s))
        << agent.log().substr(agent.log().size() > 4000 ? agent.log().size() - 4000 : 0);
}

TEST(StrangerLogFlood, APairedMacGetsInBesideAFloodWhileStandardErrorIsReadSlowly) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    test::SlowPipe standardError(2000);
    test::AgentOnDesktop desktop(standardError.path());
    auto logged = [&] { return test::logMessages(standardError.text()); };
    ASSERT_TRUE(test::waitFor(
        [&] {
            auto all = logged();
            return std::find(all.begin(), all.end(), "Quorvane agent listening on 53841") !=
                   all.end();
        },
        30s))
        << standardError.text();
    ASSERT_TRUE(desktop.panel.waitForRegistration().has_value()) << standardError.text();

    {
        test::HostileClients flood(
            {.stalled = 300, .failedPerSecond = 300, .sources = 40, .failedFromSources = true});
        ASSERT_TRUE(test::waitFor([&] { return flood.failedSent() > 600; }, 30s));
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const auto asked = Clock::now();
            auto session = test::startMacSession("127.0.0.1");
            ASSERT_TRUE(session.ok()) << session.error() << "\n" << standardError.text();
            EXPECT_LT(Clock::now() - asked, kMacAllowed) << "the paired Mac waited";
        }
    }
    // The lines the slow reader got are whole: a stamp only ever starts a line.
    const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::string text = standardError.text();
    text.erase(text.rfind('\n') + 1);  // a line still on its way
    size_t lines = 0;
    for (const auto& line : test::splitLines(text)) {
        for (auto m = std::sregex_iterator(line.begin(), line.end(), stamp);
             m != std::sregex_iterator(); ++m) {
            EXPECT_EQ(m->position(), 0) << "mangled: " << line.substr(0, 120);
        }
        ++lines;
    }
    EXPECT_GT(lines, 5u);
}

}  // namespace
}  // namespace qv
