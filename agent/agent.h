// The agent's entry: process set-up, the display diagnostic and the start-up sequence.
#pragma once

#include <functional>

namespace qv {

// What start-up makes once and hands to the parts that need it: the paired store, the
// connection status, the pairing cool-down table, the audio ring, and the audio server once
// the agent has started it. Lives until the process ends.
struct Agent;

// The agent's state made before the mode is chosen (the paired store, the audio ring, the
// key map), and process settings: a peer that goes away while the agent writes must never
// end the process through SIGPIPE, and an interrupt or termination signal restores the mute
// state of a listening Mac's sink before it ends the process with the signal's usual status.
// Runs first in main, before any other thread exists.
Agent& setUpProcess();

// Prints "width: W height: H err: E" (or "connect error: E") on standard output.
// Returns the process's exit status.
int runDisplayDiagnostic();

// Starts the agent on a task of its own, then runs the tray on the calling thread, which
// must be the main thread, until Quit. Before the tray quits, the speakers of a listening
// Mac get their mute state back. Without a display the process ends with status 1.
void startAgentAndRunTray(Agent& agent);

// Start-up, then the control accept loop. Does not return.
[[noreturn]] void runAgent(Agent& agent);

}  // namespace qv
