// Whether a click on a tray item would be handed over now, for tests that click at the
// moment a task waits, and an item of no tray for tests of what the menu's tasks show. The
// agent never includes this.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "tray/tray.h"

namespace qv {

struct TrayItemAccess {
    // How many tasks wait in waitForClick at this moment.
    static int waitingTasks(TrayItem& item) {
        std::lock_guard lock(item.mu_);
        return item.waiting_;
    }

    // An item that belongs to no tray: it keeps its title, and shows it nowhere.
    static std::shared_ptr<TrayItem> itemOfNoTray(std::string title) {
        return std::shared_ptr<TrayItem>(new TrayItem({}, std::move(title)));
    }

    // The title the item shows (or would show).
    static std::string title(TrayItem& item) {
        std::lock_guard lock(item.mu_);
        return item.title_;
    }
};

}  // namespace qv
