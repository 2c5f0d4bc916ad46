#include "tray/menu.h"

#include <chrono>

#include "base/log.h"
#include "base/task.h"
#include "tray/icon.h"
#include "tray/menu_testing.h"

namespace qv {
namespace {

constexpr const char* kTitle = "Quorvane";
// How often the status line is refreshed.
constexpr std::chrono::milliseconds kRefreshInterval{1000};

// A task that cannot start is only logged: the menu stays up, but that task's part of it does
// nothing.
void startMenuTask(const char* name, std::function<void()> body) {
    if (auto started = startTask(std::move(body)); !started)
        log("tray ", name, " task: ", started.error());
}

// Forgets on every click until the menu stops; a click while a forget is still running is
// dropped.
void forgetLoop(const std::stop_token& stop, std::shared_ptr<TrayItem> forgetItem,
                TrayMenuActions actions) {
    while (forgetItem->waitForClick(stop)) {
        if (auto forgotten = actions.forgetAll(); forgotten) {
            log("forgot all paired Macs");
        } else {
            log("forget paired Macs: ", forgotten.error());
        }
    }
}

// Quits on the first click, and stops the menu's other tasks; the waiter is gone after it,
// so later clicks are dropped.
void quitWaiter(std::shared_ptr<Tray> tray, std::shared_ptr<TrayItem> quitItem,
                TrayMenuActions actions, std::shared_ptr<std::stop_source> menu) {
    if (!quitItem->waitForClick(menu->get_token()))
        return;
    if (actions.beforeQuit)
        actions.beforeQuit();
    menu->request_stop();
    tray->quit();
}

// The status line for a connection state, whether the screen shield is up, and the paired
// Macs' names. While the screen shield is up, that says more than who is connected: nothing
// the Mac sends reaches the PC.
std::string statusText(const ConnectionState& connection, bool screenShieldUp,
                       const std::vector<std::string>& names) {
    if (screenShieldUp)
        return kLockedText;
    if (connection.connected) {
        std::string text = "Connected: ";
        text += connection.address;
        return text;
    }
    return names.empty() ? kNotPairedText : kWaitingText;
}

}  // namespace

void refreshLoop(const std::stop_token& stop, std::shared_ptr<TrayItem> statusItem,
                 TrayMenuActions actions, std::chrono::milliseconds interval) {
    do {
        const ConnectionState connection = actions.connectionStatus();
        const bool shieldUp = actions.screenShieldUp && actions.screenShieldUp();
        // The store is asked only while no Mac is connected.
        std::vector<std::string> names;
        if (!connection.connected && !shieldUp)
            names = actions.pairedNames();
        statusItem->setTitle(statusText(connection, shieldUp, names));
    } while (!waitForStop(stop, interval));
}

namespace {

// Builds the menu on `tray` (icon, title, items) and starts the refresh task, the forget
// task and the quit waiter. Called once, on a task of its own, when the indicator exists.
void onTrayReady(const std::shared_ptr<Tray>& tray, const TrayMenuActions& actions) {
    tray->setIcon(trayIconPng());
    tray->setTitle(kTitle);
    tray->setTooltip(kTitle);
    auto statusItem = tray->addItem(kStartingText, "");
    statusItem->disable();
    tray->addSeparator();
    auto forgetItem = tray->addItem("Forget Paired Macs", "Paired Macs must pair again");
    auto quitItem = tray->addItem("Quit Quorvane", "Stop the agent");

    // The menu's tasks end through one stop, which Quit requests.
    auto menu = std::make_shared<std::stop_source>();
    startMenuTask("refresh", [statusItem, actions, stop = menu->get_token()] {
        refreshLoop(stop, statusItem, actions, kRefreshInterval);
    });
    startMenuTask("forget", [forgetItem, actions, stop = menu->get_token()] {
        forgetLoop(stop, forgetItem, actions);
    });
    startMenuTask("quit",
                  [tray, quitItem, actions, menu] { quitWaiter(tray, quitItem, actions, menu); });
}

// Called after the toolkit's loop has ended; there is nothing to do then.
void onTrayExit() {}

}  // namespace

Result<void> runTrayMenu(TrayMenuActions actions) {
    return Tray::run(
        [actions = std::move(actions)](std::shared_ptr<Tray> tray) { onTrayReady(tray, actions); },
        onTrayExit);
}

}  // namespace qv
