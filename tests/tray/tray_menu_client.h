// A panel's view of the tray, for tests: the item's properties and its exported menu, read
// and clicked over the bus as a desktop's status area does (com.canonical.dbusmenu).
//
// One thread uses a client at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bus.h"
#include "base/error.h"
#include "tests/support/status_notifier_watcher.h"

namespace qv::test {

// One top-level entry of the menu, with the defaults of the menu protocol filled in.
struct MenuEntry {
    int32_t id = 0;
    std::string type = "standard";  // or "separator"
    std::string label;
    bool enabled = true;
    bool visible = true;
};

class TrayMenuClient {
  public:
    // Opens a session-bus connection of its own and finds the item's menu object.
    static Result<std::unique_ptr<TrayMenuClient>> connect(const StatusNotifierItemAddress& item);

    // A text property of the item (org.kde.StatusNotifierItem): strings and object paths.
    Result<std::string> itemProperty(const char* name);

    // The menu's top-level entries, in order.
    Result<std::vector<MenuEntry>> entries();
    // Waits until the entry at `position` (from 0) shows `label`; false on timeout.
    bool waitForLabel(size_t position, const std::string& label,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The label at `position` ("" when the menu cannot be read).
    std::string labelAt(size_t position);

    // Clicks the entry as a panel does. The menu hands the click to the tray's loop before
    // it answers any later call, so when this returns (after one more call), the tray has
    // had the click.
    Result<void> click(int32_t id);
    // Sends the click and returns at once, for a click that ends the tray's process.
    void clickWithoutReply(int32_t id);

  private:
    TrayMenuClient(std::unique_ptr<BusConnection> bus, StatusNotifierItemAddress item,
                   std::string menuPath)
        : bus_(std::move(bus)), item_(std::move(item)), menuPath_(std::move(menuPath)) {}
    BusObject menu() const { return {item_.busName, menuPath_, "com.canonical.dbusmenu"}; }

    std::unique_ptr<BusConnection> bus_;
    StatusNotifierItemAddress item_;
    std::string menuPath_;
};

}  // namespace qv::test
