// The one way to run a child program: an argument vector looked up through PATH, no shell.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv {

struct ProcessOptions {
    // Keep what the child writes on standard output (otherwise it goes to the null device).
    bool captureStdout = false;
    // NAME=VALUE entries added to (or replacing in) the inherited environment.
    std::vector<std::string> extraEnvironment;
    // How long the run may take, fit for its kind; nullopt only for a child meant to live
    // long. Past it the child and whatever it started in its process group are killed and
    // reaped, and the run is the error "<program> did not finish within N ms" (TimedOut).
    std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(10);
};

struct ProcessOutcome {
    bool exited = false;  // ended through exit(); otherwise through a signal
    int exitStatus = -1;  // valid when exited
    int signal = 0;       // valid when !exited
    std::string stdoutText;

    bool succeeded() const { return exited && exitStatus == 0; }
};

// Starts argv[0] (searched through PATH) with standard input and standard error on the null
// device, default signal dispositions, an empty signal mask and the open-file soft limit
// the process started with, in a process group of its own, killed when this process ends
// (no child outlives the agent); waits for it, within options.timeout, and reports how it
// ended. An error means the program could not be started at all (not found, not
// executable, no resources) or did not finish in time.
Result<ProcessOutcome> runProcess(const std::vector<std::string>& argv,
                                  const ProcessOptions& options = {});

// Raises this process's open-file soft limit to its hard limit (a server holding many
// connections needs more than the usual 1024). Children started by runProcess keep the
// limit the process started with: programs that use select(2) or walk every descriptor
// up to the limit expect it. Call once, before any other thread starts.
void raiseOpenFileLimit();

}  // namespace qv
