// What a running process costs, read from /proc: resident memory, threads and open
// descriptors. For tests and benchmarks that watch the agent binary.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

struct ProcessUsage {
    long rssKiB = -1;
    int threads = -1;
    int fds = -1;
};

// -1 in each figure that cannot be read (the process is gone).
ProcessUsage processUsage(pid_t pid);

// A number after "NAME:" at the start of a line of a /proc file (in /proc/PID/status,
// "VmRSS:   12960 kB" gives 12960 for VmRSS); -1 when missing.
long procField(const std::string& text, std::string_view name);

// The usage once the thread and descriptor counts have held still for `quiet` (sampled
// every 100 ms): a process that is still starting tasks is not yet at its starting figures.
// The last sample when `timeout` passes first.
ProcessUsage settledUsage(pid_t pid, std::chrono::milliseconds quiet = std::chrono::seconds(1),
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Waits until the process's thread and descriptor counts are back at or below `before`'s;
// `last` is the last sample, for the message when they are not.
bool waitForUsageBackTo(pid_t pid, const ProcessUsage& before, ProcessUsage& last,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The names of the process's threads (as /proc shows them), sorted; for messages that
// say which threads stayed.
std::vector<std::string> threadNames(pid_t pid);

// The GL driver libraries the process has mapped, each once, sorted: the dispatch and
// window-system libraries, the DRI and gallium drivers and the shader compiler they pull in.
// libepoxy, which the toolkit links and which loads GL only when asked, is not among them.
std::vector<std::string> glDriverLibraries(pid_t pid);

}  // namespace qv::test
