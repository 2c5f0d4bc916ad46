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

#include "base/error.h"
#include "tray/tray.h"

namespace qv {

// Whether a Mac is connected, and its address ("host:port", "[host]:port" for IPv6); and
// whether the PC's screen shield (a lock or an idle blank) keeps the Mac's input out.
struct TrayConnection {
    bool connected = false;
    std::string address;
    bool locked = false;
};

struct TrayMenuActions {
    // Read once a second by the refresh task, as one consistent pair.
    std::function<TrayConnection()> connectionStatus;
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

// The status line for a connection state and the paired Macs' names. While the screen shield
// is up, that says more than who is connected: nothing the Mac sends reaches the PC.
std::string statusText(const TrayConnection& connection, const std::vector<std::string>& names);

// Builds the menu on `tray` (icon, title, items) and starts the refresh task, the forget
// task and the quit waiter. Called once, on a task of its own, when the indicator exists.
void onTrayReady(const std::shared_ptr<Tray>& tray, const TrayMenuActions& actions);

// Called after the toolkit's loop has ended; there is nothing to do then.
void onTrayExit();

// Keeps the status item's title current, every second. Never returns.
[[noreturn]] void refreshLoop(std::shared_ptr<TrayItem> statusItem, TrayMenuActions actions);

// Runs the tray with this menu on the calling thread (the main thread) until Quit.
Result<void> runTrayMenu(TrayMenuActions actions);

}  // namespace qv
