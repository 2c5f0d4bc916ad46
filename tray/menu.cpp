#include "tray/menu.h"

#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/task.h"
#include "tray/icon.h"

namespace qv {
namespace {

constexpr const char* kTitle = "Quorvane";
constexpr auto kRefreshInterval = std::chrono::seconds(1);

void startMenuTask(const char* name, std::function<void()> body) {
    if (auto started = startTask(std::move(body)); !started)
        log("tray ", name, " task: ", started.error());
}

// Forgets on every click; a click while a forget is still running is dropped.
[[noreturn]] void forgetLoop(std::shared_ptr<TrayItem> forgetItem, TrayMenuActions actions) {
    for (;;) {
        forgetItem->waitForClick();
        if (auto forgotten = actions.forgetAll(); forgotten) {
            log("forgot all paired Macs");
        } else {
            log("forget paired Macs: ", forgotten.error());
        }
    }
}

// Quits on the first click; the waiter is gone after it, so later clicks are dropped.
void quitWaiter(std::shared_ptr<Tray> tray, std::shared_ptr<TrayItem> quitItem,
                TrayMenuActions actions) {
    quitItem->waitForClick();
    if (actions.beforeQuit)
        actions.beforeQuit();
    tray->quit();
}

}  // namespace

std::string statusText(const TrayConnection& connection, const std::vector<std::string>& names) {
    if (connection.locked)
        return kLockedText;
    if (connection.connected) {
        std::string text = "Connected: ";
        text += connection.address;
        return text;
    }
    return names.empty() ? kNotPairedText : kWaitingText;
}

void refreshLoop(std::shared_ptr<TrayItem> statusItem, TrayMenuActions actions) {
    for (;;) {
        TrayConnection connection = actions.connectionStatus();
        // The store is asked only while no Mac is connected.
        std::vector<std::string> names;
        if (!connection.connected && !connection.locked)
            names = actions.pairedNames();
        statusItem->setTitle(statusText(connection, names));
        std::this_thread::sleep_for(kRefreshInterval);
    }
}

void onTrayReady(const std::shared_ptr<Tray>& tray, const TrayMenuActions& actions) {
    tray->setIcon(trayIconPng());
    tray->setTitle(kTitle);
    tray->setTooltip(kTitle);
    auto statusItem = tray->addItem(kStartingText, "");
    statusItem->disable();
    tray->addSeparator();
    auto forgetItem = tray->addItem("Forget Paired Macs", "Paired Macs must pair again");
    auto quitItem = tray->addItem("Quit Quorvane", "Stop the agent");

    startMenuTask("refresh", [statusItem, actions] { refreshLoop(statusItem, actions); });
    startMenuTask("forget", [forgetItem, actions] { forgetLoop(forgetItem, actions); });
    startMenuTask("quit", [tray, quitItem, actions] { quitWaiter(tray, quitItem, actions); });
}

void onTrayExit() {}

Result<void> runTrayMenu(TrayMenuActions actions) {
    return Tray::run(
        [actions = std::move(actions)](std::shared_ptr<Tray> tray) { onTrayReady(tray, actions); },
        onTrayExit);
}

}  // namespace qv
