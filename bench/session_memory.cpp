// What the agent costs while it waits, and what its control sessions leave behind: the real
// agent binary with its tray registered with a status-notifier watcher, against a real
// headless Mutter, once with the tray on an X display (Xvfb) and once on the compositor's
// Wayland display. Its idle footprint is read from /proc once the tray has registered and
// its start-up has settled: resident and proportional memory, private dirty memory, and any
// GL driver library mapped (the tray draws nothing with GL, so none should be). Then it
// runs through many short sessions of a paired Mac. Each session connects over TLS, reads
// the screen-size message, sends one report (a mouse motion or a Shift press, in turn) and
// closes; the next starts only once the agent has finished with the previous one (its end
// logged and its threads gone), so nothing is still in flight when the agent is measured
// again, after a warm-up and at the end.
//
//   session_memory [sessions] [warm-up sessions]      (defaults 3000 and 50, per display)
//
// The agent binds its fixed port, so the program first moves into a network namespace of
// its own and runs beside an agent already running on this machine.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/environment.h"
#include "tests/support/headless_mutter.h"
#include "tests/support/messages.h"
#include "tests/support/private_network.h"
#include "tests/support/process_usage.h"
#include "tests/support/status_notifier_watcher.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The budget of an idle agent, and how far its sessions may move it.
constexpr long kIdlePssBudgetKiB = 28 * 1024;
constexpr long kIdlePrivateDirtyBudgetKiB = 10 * 1024;
constexpr long kAfterSessionsDriftKiB = 2 * 1024;
constexpr double kGrowthBudgetBytesPerSession = 1024;

std::filesystem::path procOf(pid_t pid) {
    return std::filesystem::path("/proc") / std::to_string(pid);
}

struct Footprint {
    long rssKiB = -1;
    long pssKiB = -1;
    long pssAnonKiB = -1;  // the heap, thread stacks and other anonymous memory
    long pssFileKiB = -1;  // mapped files: the program and its libraries, fonts, caches
    long privateKiB = -1;  // what no other process maps: freed when the agent ends
    long privateDirtyKiB = -1;
    std::vector<std::string> glLibraries;  // each mapped GL driver library once
};

Footprint footprintOf(pid_t pid) {
    // The rollup starts with its address range; the fields follow, one a line.
    const std::string rollup = qv::test::readFile(procOf(pid) / "smaps_rollup");
    Footprint footprint;
    footprint.rssKiB = qv::test::procField(rollup, "Rss");
    footprint.pssKiB = qv::test::procField(rollup, "Pss");
    footprint.pssAnonKiB = qv::test::procField(rollup, "Pss_Anon");
    footprint.pssFileKiB = qv::test::procField(rollup, "Pss_File");
    footprint.privateDirtyKiB = qv::test::procField(rollup, "Private_Dirty");
    const long privateClean = qv::test::procField(rollup, "Private_Clean");
    if (privateClean >= 0 && footprint.privateDirtyKiB >= 0)
        footprint.privateKiB = privateClean + footprint.privateDirtyKiB;
    footprint.glLibraries = qv::test::glDriverLibraries(pid);
    return footprint;
}

struct Holder {
    std::string name;
    long pssKiB = 0;
    long rssKiB = 0;
};

// What holds the proportional memory, by mapping name (a file, "[heap]", "[stack]"); the
// nameless mappings (thread stacks and malloc's arenas among them) together as one.
std::vector<Holder> largestHolders(pid_t pid, size_t count) {
    std::map<std::string, Holder> byName;
    std::string current;
    std::istringstream smaps(qv::test::readFile(procOf(pid) / "smaps"));
    for (std::string line; std::getline(smaps, line);) {
        // A mapping's line starts with its range ("7f..-7f.. r-xp ..."), its fields with
        // their name ("Pss:   12 kB").
        const auto space = line.find(' ');
        if (space != std::string::npos && line.find('-') < space) {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode, name;
            fields >> range >> perms >> offset >> device >> inode;
            std::getline(fields >> std::ws, name);
            current = name.empty() ? "[anonymous]" : name;
            byName[current].name = current;
        } else if (line.rfind("Pss:", 0) == 0) {
            byName[current].pssKiB += std::strtol(line.c_str() + 4, nullptr, 10);
        } else if (line.rfind("Rss:", 0) == 0) {
            byName[current].rssKiB += std::strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    std::vector<Holder> holders;
    for (auto& [name, holder] : byName)
        holders.push_back(std::move(holder));
    std::sort(holders.begin(), holders.end(),
              [](const Holder& a, const Holder& b) { return a.pssKiB > b.pssKiB; });
    if (holders.size() > count)
        holders.resize(count);
    return holders;
}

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

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

void printFootprint(const char* when, const Footprint& f, const qv::test::ProcessUsage& usage) {
    std::printf("  %-27s RSS %6ld KiB   PSS %6ld KiB (anon %5ld, file %5ld)   threads %3d\n", when,
                f.rssKiB, f.pssKiB, f.pssAnonKiB, f.pssFileKiB, usage.threads);
    std::printf("  %-27s private %6ld KiB, of it dirty %6ld KiB                fds %3d\n", "",
                f.privateKiB, f.privateDirtyKiB, usage.fds);
}

// The usage once the last session's descriptors are closed too (a session's task ends before
// the bus connection it made is finalised on the bus's own thread); the last sample when
// they are not back within the wait.
qv::test::ProcessUsage backToIdle(pid_t pid, const qv::test::ProcessUsage& idle) {
    qv::test::ProcessUsage last;
    qv::test::waitForUsageBackTo(pid, idle, last);
    return last;
}

enum class DisplayKind { X, Wayland };

// One agent on one kind of display, from its start to the end of its sessions; prints its
// figures and returns whether it could be measured (the targets are printed, not enforced).
int measure(DisplayKind display, int sessions, int warmUp) {
    qv::test::TempHome home;
    qv::test::writePairing(home.configDir());
    // The compositor's bus is the session bus from here on: the watcher and the agent meet
    // on it, and the agent's remote-desktop sessions are made on it.
    qv::test::HeadlessMutter mutter(home.path() / "mutter");
    qv::test::StatusNotifierWatcher watcher;
    std::vector<std::string> env;
    if (display == DisplayKind::Wayland) {
        // The compositor's client environment but the agent's own configuration (its
        // pairing); no X display, so the fixture starts no X server.
        for (const std::string& entry : mutter.clientEnvironment()) {
            if (entry.rfind("XDG_CONFIG_HOME=", 0) != 0)
                env.push_back(entry);
        }
        env.push_back("DISPLAY=");
        env.push_back("NO_AT_BRIDGE=1");
    }
    qv::test::RunningAgent agent(home.path(), {}, env);  // on X: with an X server of its own
    if (!agent.waitUntilListening())
        return fail("the agent did not start listening", agent.log());
    if (!watcher.waitForRegistration())
        return fail("the agent's tray did not register with the watcher", agent.log());
    SessionEnds ends(home.path() / "agent.log");

    // The agent's threads while no session runs, once its start-up has finished (audio,
    // discovery and the tray start after it listens); each session's tasks end with it.
    const qv::test::ProcessUsage idleUsage = qv::test::settledUsage(agent.pid());
    const Footprint idle = footprintOf(agent.pid());
    const auto holders = largestHolders(agent.pid(), 8);
    const int idleThreads = idleUsage.threads;

    if (auto r = runSessions(agent.pid(), ends, 0, warmUp, idleThreads); !r)
        return fail(r.error().message(), agent.log());
    const qv::test::ProcessUsage warmUsage = backToIdle(agent.pid(), idleUsage);
    const Footprint warm = footprintOf(agent.pid());

    const auto begin = Clock::now();
    if (auto r = runSessions(agent.pid(), ends, warmUp, warmUp + sessions, idleThreads); !r)
        return fail(r.error().message(), agent.log());
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const qv::test::ProcessUsage endUsage = backToIdle(agent.pid(), idleUsage);
    const Footprint end = footprintOf(agent.pid());

    std::printf(
        "Tray on %s, registered with the watcher\n",
        display == DisplayKind::X ? "an X display (Xvfb)" : "the compositor's Wayland display");
    printFootprint("idle:", idle, idleUsage);
    std::printf("  %-27s %s\n",
                "GL driver libraries:", idle.glLibraries.empty() ? "none mapped" : "");
    for (const std::string& library : idle.glLibraries)
        std::printf("    %s\n", library.c_str());
    std::printf("  %-27s PSS KiB   RSS KiB\n", "largest holders, idle:");
    for (const Holder& holder : holders)
        std::printf("  %-27s %7ld   %7ld   %s\n", "", holder.pssKiB, holder.rssKiB,
                    holder.name.c_str());
    char label[64];
    std::snprintf(label, sizeof label, "after %d warm-up sessions:", warmUp);
    printFootprint(label, warm, warmUsage);
    std::snprintf(label, sizeof label, "after %d more:", sessions);
    printFootprint(label, end, endUsage);
    for (const std::string& library : end.glLibraries)
        std::printf("  GL driver library mapped after the sessions: %s\n", library.c_str());

    const long growthKiB = end.rssKiB - warm.rssKiB;
    const double perSession = static_cast<double>(growthKiB) * 1024.0 / sessions;
    // The drift is judged on what the agent alone decides: its resident pages and the ones
    // it has written. Its PSS also moves with what other processes on the machine map of
    // the same libraries (this program's own client shares the TLS library), so it is shown
    // beside them, not judged.
    const long rssDrift = end.rssKiB - idle.rssKiB;
    const long dirtyDrift = end.privateDirtyKiB - idle.privateDirtyKiB;
    std::printf(
        "  growth once warm:           RSS %+ld KiB, %+.0f bytes per session; private "
        "dirty %+ld KiB\n",
        growthKiB, perSession, end.privateDirtyKiB - warm.privateDirtyKiB);
    std::printf("  sessions per second:        %.1f\n", sessions / seconds);
    std::printf("  targets:\n");
    std::printf(
        "    idle PSS at most %ld KiB: %s (%ld; RSS, as if no other process shared a "
        "library: %ld)\n",
        kIdlePssBudgetKiB, verdict(idle.pssKiB >= 0 && idle.pssKiB <= kIdlePssBudgetKiB),
        idle.pssKiB, idle.rssKiB);
    std::printf(
        "    idle private dirty at most %ld KiB: %s (%ld)\n", kIdlePrivateDirtyBudgetKiB,
        verdict(idle.privateDirtyKiB >= 0 && idle.privateDirtyKiB <= kIdlePrivateDirtyBudgetKiB),
        idle.privateDirtyKiB);
    std::printf("    no GL driver library mapped, idle or after the sessions: %s\n",
                verdict(idle.glLibraries.empty() && end.glLibraries.empty()));
    std::printf(
        "    after the sessions within %ld KiB of idle: %s (RSS %+ld, private dirty %+ld; "
        "PSS %+ld)\n",
        kAfterSessionsDriftKiB,
        verdict(std::abs(rssDrift) <= kAfterSessionsDriftKiB &&
                std::abs(dirtyDrift) <= kAfterSessionsDriftKiB),
        rssDrift, dirtyDrift, end.pssKiB - idle.pssKiB);
    std::printf("    under %.0f bytes per session once warm: %s\n", kGrowthBudgetBytesPerSession,
                verdict(perSession < kGrowthBudgetBytesPerSession));
    std::printf("    threads and descriptors back to idle after the sessions: %s\n",
                verdict(endUsage.threads <= idleUsage.threads && endUsage.fds <= idleUsage.fds));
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
    const int sessions = argument(argc, argv, 1, 3000, 1);
    const int warmUp = argument(argc, argv, 2, 50, 0);
    std::printf(
        "The agent idle and over control sessions (connect, screen size, one report, "
        "close)\n");
    try {
        for (DisplayKind display : {DisplayKind::X, DisplayKind::Wayland}) {
            if (int failed = measure(display, sessions, warmUp); failed != 0)
                return failed;
            std::fflush(stdout);
        }
        return 0;
    } catch (const std::exception& e) {
        // The compositor's and the watcher's fixtures throw when they do not come up.
        return fail(e.what());
    }
}
