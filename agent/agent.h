// The agent's entry: process set-up, the display diagnostic and the start-up sequence.
#pragma once

#include <functional>

namespace qv {

// Process-wide state made before the mode is chosen, and process settings (a peer that
// goes away while the agent writes must never end the process through SIGPIPE).
void setUpProcess();

// Prints "width: W height: H err: E" (or "connect error: E") on standard output.
// Returns the process's exit status.
int runDisplayDiagnostic();

// Starts the agent on a task of its own, then runs the tray on the calling thread, which
// must be the main thread, until Quit. `beforeQuit` runs once on the tray's quit task,
// before the tray quits: what the agent must put back on the PC before it goes (an empty
// function when there is nothing). Without a display the process ends with status 1.
void runTray(std::function<void()> beforeQuit);

// Start-up, then the control accept loop. Does not return.
[[noreturn]] void runAgent();

}  // namespace qv
