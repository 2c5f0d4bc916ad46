// The agent binary's log under a stranger's flood: failed handshakes (garbage, cut
// ClientHellos) as fast as the flood connects, for 10 s, from one address and from forty;
// prints the bytes the agent logged in those 10 s. Then the agent's standard error goes to a
// pipe of 4 KiB read at 2 KB/s (a journal under load, a terminal) while forty addresses keep
// silent connections open and fail handshakes: prints how long a paired Mac takes to get in
// (TCP, TLS, 'A', 'Y' and the screen size), beside the same with no flood.
//
//   log_flood_bench [failed-per-second] [rounds]        (defaults 300, 10)
//
// The agent binds its fixed port, so the program first moves into a network namespace of its
// own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "bench/arguments.h"
#include "bench/fail.h"
#include "bench/spread.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/fake_compositor.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/private_network.h"
#include "tests/support/slow_pipe.h"
#include "tests/support/status_notifier_watcher.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using qv::bench::argument;
using qv::bench::fail;

// The agent as a session starts it, on a desktop of the bench's own.
struct Desktop {
    explicit Desktop(std::filesystem::path errFile = {})
        : paired((qv::test::writePairing(home.configDir()), true)),
          agent(home.path(), {}, {}, std::move(errFile)) {}
    qv::test::TempHome home;
    bool paired;
    qv::test::PrivateBus bus{home.path()};
    qv::test::FakeCompositor compositor;
    qv::test::StatusNotifierWatcher panel;
    qv::test::RunningAgent agent;
};

size_t countStarting(const std::vector<std::string>& messages, const std::string& prefix) {
    return static_cast<size_t>(
        std::count_if(messages.begin(), messages.end(),
                      [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
}

// Admission times of `rounds` Mac sessions one after another, in milliseconds; a failed one
// counts as -1.
std::vector<double> admissions(int rounds) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto asked = Clock::now();
        auto session = qv::test::startMacSession("127.0.0.1");
        ms.push_back(
            session ? std::chrono::duration<double, std::milli>(Clock::now() - asked).count() : -1);
    }
    return ms;
}

void printAdmissions(const char* label, const std::vector<double>& ms) {
    std::vector<double> got;
    for (double m : ms)
        if (m >= 0)
            got.push_back(m);
    if (got.empty()) {
        std::printf("  %-44s none of %zu got in\n", label, ms.size());
        return;
    }
    const qv::bench::Spread s = qv::bench::spreadOf(got);
    std::printf("  %-44s %zu of %zu in   p50 %8.1f ms   max %8.1f ms\n", label, got.size(),
                ms.size(), s.p50, s.max);
}

int run(int failedPerSecond, int rounds) {
    std::printf("Log bytes in 10 s of failed handshakes, %d a second (standard error to a file)\n",
                failedPerSecond);
    {
        Desktop desktop;
        auto& agent = desktop.agent;
        if (!agent.waitUntilListening(60s) || !desktop.panel.waitForRegistration(0, 60s))
            return fail("the agent did not start", agent.log());
        for (int sources : {1, 40}) {
            const size_t before = agent.log().size();
            const size_t linesBefore = countStarting(agent.messages(), "tls handshake from ");
            uint64_t sent = 0;
            {
                qv::test::HostileClients flood({.stalled = 0,
                                                .failedPerSecond = failedPerSecond,
                                                .sources = sources,
                                                .failedFromSources = true});
                std::this_thread::sleep_for(10s);
                sent = flood.failedSent();
            }
            qv::test::waitUntilSettled([&] { return static_cast<int64_t>(agent.log().size()); },
                                       500ms);
            const size_t bytes = agent.log().size() - before;
            const size_t lines =
                countStarting(agent.messages(), "tls handshake from ") - linesBefore;
            std::printf(
                "  from %2d address%-2s %6llu failed handshakes: %7zu bytes logged, %4zu "
                "handshake lines (goal: at most 65,536 bytes)\n",
                sources, sources == 1 ? "" : "es", static_cast<unsigned long long>(sent), bytes,
                lines);
        }
    }

    std::printf("A paired Mac getting in, standard error read at 2 KB/s through a 4 KiB pipe\n");
    {
        qv::test::SlowPipe standardError(2000);
        Desktop desktop(standardError.path());
        auto listening = [&] {
            for (const auto& m : qv::test::logMessages(standardError.text()))
                if (m == "Quorvane agent listening on 53841")
                    return true;
            return false;
        };
        if (!qv::test::waitFor(listening, 60s) || !desktop.panel.waitForRegistration(0, 60s))
            return fail("the agent did not start", standardError.text());
        printAdmissions("no flood", admissions(rounds));
        // Silent connections within the bound of those waiting for a handshake (256), so that
        // they hold their places until the handshake's deadline.
        qv::test::HostileClients flood({.stalled = 200,
                                        .failedPerSecond = failedPerSecond,
                                        .sources = 40,
                                        .failedFromSources = true});
        // Ten seconds of it first, so that whatever the log holds back has piled up.
        qv::test::waitFor([&] { return flood.failedSent() > 10u * failedPerSecond; }, 60s);
        printAdmissions("beside a flood from 40 addresses", admissions(rounds));
        std::printf(
            "  the flood: %llu failed handshakes, %llu silent connections ended by the "
            "agent\n",
            static_cast<unsigned long long>(flood.failedSent()),
            static_cast<unsigned long long>(flood.stalledEnded()));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto entered = qv::test::enterPrivateNetwork(); !entered)
        return fail("private network: " + entered.error().message());
    qv::raiseOpenFileLimit();
    try {
        return run(argument(argc, argv, 1, 300), argument(argc, argv, 2, 10));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
