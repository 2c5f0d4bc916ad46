// The agent's tray menu: a status line that says whether a Mac is connected, a command that
// forgets every paired Mac and a command that quits the agent.
//
// The tray knows nothing of sessions or pairings: the agent hands it functions for the
// connection status, the paired store and the hook to run before quitting. Each of them is
// called from one of the menu's own tasks (refresh, forget, quit), never from the toolkit's
// thread, with no tray lock held.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/connection_state.h"
#include "base/error.h"
#include "tray/tray.h"

namespace qv {

struct TrayMenuActions {
    // Read once a second by the refresh task: whether a Mac is connected and its address,
    // as one consistent pair, and whether the PC's screen shield (a lock or an idle blank)
    // keeps the Mac's input out.
    std::function<ConnectionState()> connectionStatus;
    std::function<bool()> screenShieldUp;
    // The paired Macs' names; only whether there is any matters here.
    std::function<std::vector<std::string>()> pairedNames;
    // Forgets every pairing; an error means the pairings may come back after a restart.
    std::function<Result<void>()> forgetAll;
    // Runs once, on the quit task, after the Quit click and before the tray quits.
    std::function<void()> beforeQuit;
};

// The status line's texts.
inline constexpr const char* kStartingText = "Starting…";  // U+2026
inline constexpr const char* kWaitingText = "Waiting for your Mac…";
inline constexpr const char* kNotPairedText = "Not paired: choose this PC in Quorvane on your Mac";
inline constexpr const char* kLockedText = "Locked: unlock this PC to use your Mac";

// Runs the tray with this menu on the calling thread (the main thread) until Quit.
Result<void> runTrayMenu(TrayMenuActions actions);

}  // namespace qv
