// What a control session leaves behind in the agent: the real agent binary against a real
// headless Mutter, driven through many short sessions of a paired Mac. Each session
// connects over TLS, reads the screen-size message, sends one report (a mouse motion or a
// Shift press, in turn) and closes; the next starts only once the agent has finished with
// the previous one (its end logged and its threads gone), so nothing is still in flight
// when the agent is measured. The agent's resident memory, threads and open descriptors
// are read from /proc after a warm-up and again at the end.
//
//   session_memory [sessions] [warm-up sessions]      (defaults 400 and 50)
//
// The agent binds its fixed port, so the program first moves into a network namespace of
// its own and runs beside an agent already running on this machine.
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/environment.h"
#include "tests/support/headless_mutter.h"
#include "tests/support/messages.h"
#include "tests/support/private_network.h"
#include "tests/support/process_usage.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The line the agent logs when a Mac's session ends; the session's clean-up (Stop, the
// bus connection's close and finalisation) follows it on the same task.
constexpr std::string_view kSessionEnd = "client disconnected: ";

int threadsOf(pid_t pid) {
    return qv::test::processUsage(pid).threads;
}

// Counts the session-end lines in the agent's log, reading only what was added since the
// last look.
class SessionEnds {
  public:
    explicit SessionEnds(std::filesystem::path log) : path_(std::move(log)) {}

    int count() {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(read_));
        std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Only whole lines: the agent may be half-way through writing the last one.
        const auto lastNewline = added.rfind('\n');
        if (lastNewline == std::string::npos)
            return count_;
        added.resize(lastNewline + 1);
        read_ += added.size();
        for (auto at = added.find(kSessionEnd); at != std::string::npos;
             at = added.find(kSessionEnd, at + kSessionEnd.size())) {
            ++count_;
        }
        return count_;
    }

  private:
    std::filesystem::path path_;
    size_t read_ = 0;
    int count_ = 0;
};

// "session N: what"; appended piece by piece, as GCC 12 -O3 misreads "literal" + string&&.
qv::Error sessionError(int index, std::string_view what) {
    std::string text = "session ";
    text += std::to_string(index);
    text += ": ";
    text += what;
    return qv::Error(std::move(text));
}

// One whole session as the Mac runs it; returns once the agent has finished with it: its
// end logged, and the agent back to the threads it had while idle.
qv::Result<void> runSession(pid_t agent, SessionEnds& ends, int index, int idleThreads) {
    const int endsBefore = ends.count();
    {
        auto session = qv::test::startMacSession("127.0.0.1");
        if (!session)
            return sessionError(index, session.error().message());
        auto sent = index % 2 == 0 ? session->mac->sendMouse({0, 0, 1, 0, 1, 0, 0})
                                   : session->mac->sendKeyboard(qv::test::keyReport(0x02));
        if (!sent)
            return sessionError(index, "report: " + sent.error().message());
    }  // the Mac closes here
    if (!qv::test::waitFor([&] { return ends.count() > endsBefore; }, 10s))
        return sessionError(index, "the agent logged no end");
    if (!qv::test::waitFor([&] { return threadsOf(agent) <= idleThreads; }, 10s)) {
        std::string kept = "the agent kept ";
        kept += std::to_string(threadsOf(agent));
        kept += " threads, ";
        kept += std::to_string(idleThreads);
        kept += " when idle";
        return sessionError(index, kept);
    }
    return {};
}

qv::Result<void> runSessions(pid_t agent, SessionEnds& ends, int from, int to, int idleThreads) {
    for (int i = from; i < to; ++i) {
        if (auto r = runSession(agent, ends, i, idleThreads); !r)
            return r;
    }
    return {};
}

int fail(const std::string& what, const std::string& log = {}) {
    std::fprintf(stderr, "%s\n", what.c_str());
    if (!log.empty())
        std::fprintf(stderr, "--- agent log ---\n%s", log.c_str());
    return 1;
}

int run(int sessions, int warmUp) {
    qv::test::TempHome home;
    qv::test::writePairing(home.configDir());
    qv::test::HeadlessMutter mutter(home.path() / "mutter");
    qv::test::RunningAgent agent(home.path());
    if (!agent.waitUntilListening())
        return fail("the agent did not start listening", agent.log());
    SessionEnds ends(home.path() / "agent.log");

    // The agent's threads while no session runs, once its start-up has finished (audio,
    // discovery and the tray start after it listens); each session's tasks end with it.
    const qv::test::ProcessUsage started = qv::test::settledUsage(agent.pid());
    const int idleThreads = started.threads;

    if (auto r = runSessions(agent.pid(), ends, 0, warmUp, idleThreads); !r)
        return fail(r.error().message(), agent.log());
    const qv::test::ProcessUsage warm = qv::test::processUsage(agent.pid());

    const auto begin = Clock::now();
    if (auto r = runSessions(agent.pid(), ends, warmUp, warmUp + sessions, idleThreads); !r)
        return fail(r.error().message(), agent.log());
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const qv::test::ProcessUsage end = qv::test::processUsage(agent.pid());

    const long growthKiB = end.rssKiB - warm.rssKiB;
    const double perSession = static_cast<double>(growthKiB) * 1024.0 / sessions;
    std::printf("Agent memory over control sessions (connect, screen size, one report, close)\n");
    std::printf("  agent started:        RSS %6ld KiB\n", started.rssKiB);
    std::printf("  after %4d warm-up:    RSS %6ld KiB   threads %3d   fds %3d\n", warmUp,
                warm.rssKiB, warm.threads, warm.fds);
    std::printf("  after %4d more:       RSS %6ld KiB   threads %3d   fds %3d\n", sessions,
                end.rssKiB, end.threads, end.fds);
    std::printf("  growth:               %+ld KiB, %+.0f bytes per session\n", growthKiB,
                perSession);
    std::printf("  sessions per second:  %.1f\n", sessions / seconds);
    std::printf("  target under 1024 bytes per session once warm: %s\n",
                perSession < 1024 ? "met" : "MISSED");
    return 0;
}

// A count from the command line, or `fallback` when it is missing or below `least`.
int argument(int argc, char** argv, int index, int fallback, int least) {
    if (argc <= index)
        return fallback;
    const int value = std::atoi(argv[index]);
    return value >= least ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto entered = qv::test::enterPrivateNetwork(); !entered)
        return fail("private network: " + entered.error().message());
    const int sessions = argument(argc, argv, 1, 400, 1);
    const int warmUp = argument(argc, argv, 2, 50, 0);
    try {
        return run(sessions, warmUp);
    } catch (const std::exception& e) {
        // The headless compositor's fixture throws when it does not come up.
        return fail(e.what());
    }
}
