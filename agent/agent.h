// The agent's entry: process set-up, the display diagnostic and the start-up sequence.
#pragma once

namespace qv {

// Process-wide state made before the mode is chosen, and process settings (a peer that
// goes away while the agent writes must never end the process through SIGPIPE).
void setUpProcess();

// Prints "width: W height: H err: E" (or "connect error: E") on standard output.
// Returns the process's exit status.
int runDisplayDiagnostic();

// Starts the agent on a task of its own and waits for it, which is for ever: nothing asks
// the agent to stop yet. The main thread stays free for a toolkit loop.
void runAgentAndWait();

// Start-up, then the control accept loop. Does not return.
[[noreturn]] void runAgent();

}  // namespace qv
