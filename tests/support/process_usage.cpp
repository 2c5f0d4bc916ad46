/*
 * Samples a process's memory, threads and descriptors from /proc, and waits for the counts to
 * settle or to fall back. processUsage takes one sample; settledUsage repeats it to get a
 * baseline, and waitForUsageBackTo repeats it to compare with one. The remaining functions read
 * the task and maps entries to name what the process holds.
 */
#include "tests/support/process_usage.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/environment.h"

namespace qv::test {

long procField(const std::string& text, std::string_view name) {
    // The newline ties the name to the start of a line, so "Pid" does not match inside "PPid:";
    // the text's very first line has no newline before it and is not found.
    std::string key = "\n";
    key += name;
    key += ':';
    const auto at = text.find(key);
    if (at == std::string::npos)
        return -1;
    return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

ProcessUsage processUsage(pid_t pid) {
    const std::filesystem::path dir = std::filesystem::path("/proc") / std::to_string(pid);
    const std::string status = readFile(dir / "status");
    ProcessUsage usage;
    usage.rssKiB = procField(status, "VmRSS");
    usage.threads = static_cast<int>(procField(status, "Threads"));
    std::error_code error;
    int fds = 0;
    for (std::filesystem::directory_iterator it(dir / "fd", error), end; !error && it != end;
         it.increment(error)) {
        ++fds;
    }
    // The process may end during the walk, which sets the error instead of throwing; the partial
    // count is then dropped.
    usage.fds = error ? -1 : fds;
    return usage;
}

ProcessUsage settledUsage(pid_t pid, std::chrono::milliseconds quiet,
                          std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    ProcessUsage last = processUsage(pid);
    auto stillSince = Clock::now();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const ProcessUsage now = processUsage(pid);
        // Memory is not compared, so its changes do not restart the quiet time. With quiet at 1 s
        // and the last change seen at 300 ms, the loop ends at about 1300 ms.
        if (now.threads != last.threads || now.fds != last.fds)
            stillSince = Clock::now();
        last = now;
        if (Clock::now() - stillSince >= quiet)
            break;
    }
    return last;
}

bool waitForUsageBackTo(pid_t pid, const ProcessUsage& before, ProcessUsage& last,
                        std::chrono::milliseconds timeout) {
    return waitFor(
        [&] {
            last = processUsage(pid);
            return last.threads <= before.threads && last.fds <= before.fds;
        },
        timeout);
}

std::vector<std::string> threadNames(pid_t pid) {
    const std::filesystem::path dir = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
        std::string name = readFile(it->path() / "comm");
        while (!name.empty() && name.back() == '\n')
            name.pop_back();
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> glDriverLibraries(pid_t pid) {
    static constexpr std::string_view kMarks[] = {"/libGL",   "/libEGL", "/libglapi", "/libgallium",
                                                  "/libLLVM", "_dri.so", "/dri/"};
    // A library is mapped in several segments with a line for each; the set folds them into one
    // entry and sorts.
    std::set<std::string> found;
    for (const std::string& line :
         splitLines(readFile(std::filesystem::path("/proc") / std::to_string(pid) / "maps"))) {
        // The fields before the path hold no slash, so the first one starts the path; anonymous
        // mappings and entries such as [heap] have none.
        const auto path = line.find('/');
        if (path == std::string::npos)
            continue;
        for (std::string_view mark : kMarks) {
            if (line.find(mark, path) != std::string::npos)
                found.insert(line.substr(path));
        }
    }
    return {found.begin(), found.end()};
}

}  // namespace qv::test
