// The agent binary under hostile load: a thousand stalled connections (TCP open and
// silent, or a ClientHello never finished) and fifty failed handshakes a second (garbage,
// cut handshakes) for a minute, while a paired Mac types at a steady rate through a
// stand-in compositor on a private bus. Prints the latency of the Mac's key presses from
// its write to the compositor's bus with no load and under load, whether they all arrived
// in order, and the agent's resident memory, threads and descriptors before, during (the
// peak) and after the load, and how long a second Mac took to get in at the load's end. At
// the end the agent gets SIGTERM; a sanitizer build of the agent then runs its leak check,
// whose outcome is printed.
//
//   load_bench [seconds] [stalled] [failed-per-second] [reports-per-second] [sources]
//                                             (defaults 60, 1000, 50, 50, 0)
// With sources above 0 the stalled connections come in turn from that many addresses
// (127.0.1.x) instead of 127.0.0.1, as a flood from other hosts than the Mac's.
//
// Built in the asan preset, it runs the asan build of the agent (leak detection on unless
// ASAN_OPTIONS turns it off). The agent binds its fixed port, so the program first moves
// into a network namespace of its own.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/process.h"
#include "bench/arguments.h"
#include "bench/fail.h"
#include "bench/spread.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/fake_compositor.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/private_network.h"
#include "tests/support/process_usage.h"
#include "tests/support/status_notifier_watcher.h"
#include "tests/support/steady_typist.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qv::test::ProcessUsage;
using qv::test::SteadyTypist;

using qv::bench::argument;
using qv::bench::fail;

// The highest figures seen while it runs, sampled every 200 ms.
class PeakUsage {
  public:
    explicit PeakUsage(pid_t pid)
        : thread_([this, pid] {
              while (!stop_.load()) {
                  const ProcessUsage now = qv::test::processUsage(pid);
                  {
                      std::lock_guard lock(mu_);
                      peak_.rssKiB = std::max(peak_.rssKiB, now.rssKiB);
                      peak_.threads = std::max(peak_.threads, now.threads);
                      peak_.fds = std::max(peak_.fds, now.fds);
                  }
                  std::this_thread::sleep_for(200ms);
              }
          }) {}
    ~PeakUsage() {
        stop_ = true;
        thread_.join();
    }
    ProcessUsage peak() {
        std::lock_guard lock(mu_);
        return peak_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    ProcessUsage peak_;
    std::thread thread_;
};

struct Typed {
    bool inOrder = false;
    size_t presses = 0;
    std::vector<double> latenciesUs;
};

// Types for `seconds` at `reportsPerSecond` (a press and its release are two reports) and
// waits until the compositor has every key call.
qv::Result<Typed> typeFor(qv::test::MacClient& mac, qv::test::FakeCompositor& compositor,
                          double seconds, int reportsPerSecond) {
    compositor.clear();
    SteadyTypist typist;
    const int presses = std::max(1, static_cast<int>(seconds * reportsPerSecond / 2));
    if (auto typed =
            typist.type(mac, presses, std::chrono::microseconds(1000000 / reportsPerSecond));
        !typed) {
        return typed.error();
    }
    const size_t wanted = 2 * static_cast<size_t>(presses);
    qv::test::waitFor([&] { return SteadyTypist::keyCalls(compositor.calls()).size() >= wanted; },
                      10s);
    Typed result;
    result.presses = static_cast<size_t>(presses);
    result.latenciesUs = typist.latenciesUs(compositor.calls());
    result.inOrder = !result.latenciesUs.empty();
    return result;
}

void printLatencies(const char* label, const Typed& typed) {
    if (!typed.inOrder) {
        std::printf("  %-22s %zu presses: NOT all arrived in order\n", label, typed.presses);
        return;
    }
    const qv::bench::Spread l = qv::bench::spreadOf(typed.latenciesUs);
    std::printf(
        "  %-22s %5zu presses in order   p50 %7.0f us   p90 %7.0f us   p99 %7.0f us   "
        "max %7.0f us\n",
        label, typed.presses, l.p50, l.p90, l.p99, l.max);
}

void printUsage(const char* label, const ProcessUsage& usage) {
    std::printf("  %-22s RSS %7ld KiB   threads %5d   fds %5d\n", label, usage.rssKiB,
                usage.threads, usage.fds);
}

int run(int seconds, int stalled, int failedPerSecond, int reportsPerSecond, int sources) {
    qv::test::TempHome home;
    qv::test::writePairing(home.configDir());
    qv::test::PrivateBus bus{home.path()};
    qv::test::FakeCompositor compositor;
    qv::test::StatusNotifierWatcher panel;
    qv::test::RunningAgent agent(home.path());
    if (!agent.waitUntilListening(60s))
        return fail("the agent did not start listening", agent.log());
    // The tray's tasks start once its icon is shown: only then is the agent fully started.
    if (!panel.waitForRegistration(0, 60s))
        return fail("the agent's tray icon did not register", agent.log());
    auto session = qv::test::startMacSession("127.0.0.1");
    if (!session)
        return fail("Mac session: " + session.error().message(), agent.log());
    auto& mac = *session->mac;

    // Warm-up: the session's remote desktop opens with the first report.
    if (auto warm = typeFor(mac, compositor, 2, reportsPerSecond); !warm || !warm->inOrder)
        return fail("warm-up typing failed", agent.log());
    const ProcessUsage before = qv::test::settledUsage(agent.pid());

    auto quiet = typeFor(mac, compositor, std::max(10, seconds / 4), reportsPerSecond);
    if (!quiet)
        return fail("typing without load: " + quiet.error().message(), agent.log());

    std::optional<Typed> loaded;
    ProcessUsage peak;
    uint64_t stalledEnded = 0;
    uint64_t failedSent = 0;
    uint64_t connectErrors = 0;
    double fillSeconds = 0;
    double getInSeconds = -1;
    {
        PeakUsage sampler(agent.pid());
        const auto loadStart = Clock::now();
        qv::test::HostileClients load(
            {.stalled = stalled, .failedPerSecond = failedPerSecond, .sources = sources});
        qv::test::waitFor([&] { return load.stalledOpen() >= stalled; }, 30s);
        fillSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
        auto typed = typeFor(mac, compositor, seconds, reportsPerSecond);
        if (!typed)
            return fail("typing under load: " + typed.error().message(), agent.log());
        loaded = *typed;
        // A second Mac comes (and takes over from the first, whose typing is over).
        const auto asked = Clock::now();
        if (auto second = qv::test::startMacSession("127.0.0.1"))
            getInSeconds = std::chrono::duration<double>(Clock::now() - asked).count();
        peak = sampler.peak();
        stalledEnded = load.stalledEnded();
        failedSent = load.failedSent();
        connectErrors = load.connectErrors();
    }
    // The load's sockets are closed: every connection task ends.
    const auto stopped = Clock::now();
    ProcessUsage after;
    const bool recovered = qv::test::waitForUsageBackTo(agent.pid(), before, after, 60s);
    const double recoverSeconds = std::chrono::duration<double>(Clock::now() - stopped).count();
    std::this_thread::sleep_for(2s);  // then once more, settled
    const ProcessUsage settled = qv::test::processUsage(agent.pid());
    auto afterTyping = typeFor(mac, compositor, 5, reportsPerSecond);

    std::printf(
        "Agent under load: %d stalled connections from %s, %d failed handshakes/s, %d s; "
        "Mac typing %d reports/s\n",
        stalled, sources > 0 ? (std::to_string(sources) + " addresses").c_str() : "127.0.0.1",
        failedPerSecond, seconds, reportsPerSecond);
    std::printf("Key press latency, Mac write to compositor bus:\n");
    printLatencies("no load", *quiet);
    printLatencies("under load", *loaded);
    if (afterTyping)
        printLatencies("after the load", *afterTyping);
    std::printf(
        "Load: %.1f s to open all stalled; %llu stalled ended by the agent (and "
        "replaced); %llu failed handshakes sent; %llu connects refused\n",
        fillSeconds, static_cast<unsigned long long>(stalledEnded),
        static_cast<unsigned long long>(failedSent),
        static_cast<unsigned long long>(connectErrors));
    std::printf("Agent resources:\n");
    printUsage("before", before);
    printUsage("during (peak)", peak);
    printUsage(recovered ? "after (recovered)" : "after (NOT recovered)", after);
    printUsage("after, 2 s later", settled);
    std::printf("  back to the starting threads and fds in %.1f s\n", recoverSeconds);
    if (getInSeconds >= 0)
        std::printf("A second Mac got in under load in %.2f s\n", getInSeconds);
    else
        std::printf("A second Mac did NOT get in under load\n");

    // SIGTERM: the agent's own ending, with a sanitizer build's leak check.
    ::kill(agent.pid(), SIGTERM);
    const auto status = agent.waitExit(120s);
    const std::string log = agent.log();
    const bool leaks = log.find("ERROR: LeakSanitizer") != std::string::npos;
    if (!status) {
        std::printf("Agent end on SIGTERM: did not end in 120 s\n");
    } else if (WIFSIGNALED(*status)) {
        std::printf("Agent end on SIGTERM: ended by signal %d%s\n", WTERMSIG(*status),
                    leaks ? ", LEAKS reported" : ", no leak reported");
    } else {
        std::printf("Agent end on SIGTERM: exit status %d%s\n", WEXITSTATUS(*status),
                    leaks ? ", LEAKS reported" : "");
    }
    if (leaks) {
        const auto at = log.find("ERROR: LeakSanitizer");
        std::printf("%s\n", log.substr(at, 6000).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto entered = qv::test::enterPrivateNetwork(); !entered)
        return fail("private network: " + entered.error().message());
    qv::raiseOpenFileLimit();
    const int seconds = argument(argc, argv, 1, 60);
    const int stalled = argument(argc, argv, 2, 1000);
    const int failedPerSecond = argument(argc, argv, 3, 50);
    const int reportsPerSecond = argument(argc, argv, 4, 50);
    const int sources = argument(argc, argv, 5, 0);
    try {
        return run(seconds, stalled, failedPerSecond, reportsPerSecond, sources);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
