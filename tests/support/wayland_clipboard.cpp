/*
 * Sets up a directory with a substitute `cat`, the text and a pid file, then runs wl-copy against
 * it; pastes are separate wl-paste runs. The pid file is how a stalled writer becomes known:
 * waitStalled() polls it and endStalledWriters() kills what it lists.
 */
#include "tests/support/wayland_clipboard.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace qv::test {

namespace fs = std::filesystem;

namespace {

// A missing file gives an empty list. Zero and negative numbers are dropped because kill() would
// take them as process groups, or as every process it may signal.
std::vector<pid_t> readPids(const fs::path& file) {
    std::ifstream in(file);
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;) {
        if (pid > 0)
            pids.push_back(pid);
    }
    return pids;
}

}  // namespace

WaylandCopy::WaylandCopy(const HeadlessMutter& compositor, const fs::path& writerProgram,
                         const fs::path& dir, const std::string& text, WaylandCopyOptions options)
    : dir_(dir) {
    fs::create_directories(dir_ / "bin");
    std::error_code ignored;
    // create_symlink throws if the link exists, so one left by an earlier copy in this directory
    // goes first.
    fs::remove(dir_ / "bin" / "cat", ignored);
    fs::create_symlink(writerProgram, dir_ / "bin" / "cat");
    // The temporary stream closes at the end of this statement, so the whole text is on disk
    // before wl-copy starts.
    std::ofstream(dir_ / "text", std::ios::binary) << text;
    // Old ids would make waitStalled() succeed at once and could get an unrelated process killed.
    fs::remove(dir_ / "writers.pid", ignored);

    const char* path = std::getenv("PATH");
    std::vector<std::string> env = compositor.clientEnvironment();
    env.push_back("PATH=" + (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    env.push_back("QV_COPY_TEXT_FILE=" + (dir_ / "text").string());
    if (options.stallAfter) {
        env.push_back("QV_COPY_STALL_AFTER=" + std::to_string(*options.stallAfter));
        env.push_back("QV_COPY_PID_FILE=" + (dir_ / "writers.pid").string());
    }
    copy_.emplace(std::vector<std::string>{"wl-copy", "--foreground", "--type", "text/plain"}, env,
                  dir_ / "wl-copy.log");
}

WaylandCopy::~WaylandCopy() {
    // wl-copy is stopped before the pid file is read, as it is what starts the writers.
    if (copy_)
        copy_->stop();
    endStalledWriters();
}

bool WaylandCopy::waitStalled(std::chrono::milliseconds timeout) {
    return waitFor([&] { return !readPids(dir_ / "writers.pid").empty(); }, timeout);
}

void WaylandCopy::endStalledWriters() {
    // Not this process's child (wl-copy forked it), so it is stopped by its own id and
    // reaped by whoever is its parent then.
    for (pid_t writer : readPids(dir_ / "writers.pid"))
        kill(writer, SIGKILL);
    std::error_code ignored;
    // Forgetting the ids keeps a second call, such as the destructor's, from signalling a reused
    // id.
    fs::remove(dir_ / "writers.pid", ignored);
}

bool waitForSeatKeyboard(const HeadlessMutter& compositor, std::chrono::milliseconds timeout) {
    return waitFor(
        [&] {
            auto listed = runCommand({"wl-paste", "--list-types"}, compositor.clientEnvironment());
            // Only this message means waiting on; wl-paste may fail otherwise, for instance with
            // nothing copied, and the keyboard still counts as present.
            return listed.err.find("no keyboard") == std::string::npos;
        },
        timeout);
}

CommandResult waylandPaste(const HeadlessMutter& compositor, const std::string& type,
                           std::chrono::milliseconds timeout) {
    // Without this option wl-paste may append a newline to text, and the output would differ from
    // the bytes copied.
    std::vector<std::string> argv{"wl-paste", "--no-newline"};
    if (!type.empty()) {
        argv.push_back("--type");
        argv.push_back(type);
    }
    return runCommand(argv, compositor.clientEnvironment(), timeout);
}

}  // namespace qv::test
