// Whether a click on a tray item would be handed over now, for tests that click at the
// moment a task waits. The agent never includes this.
#pragma once

#include <mutex>

#include "tray/tray.h"

namespace qv {

struct TrayItemAccess {
    // How many tasks wait in waitForClick at this moment.
    static int waitingTasks(TrayItem& item) {
        std::lock_guard lock(item.mu_);
        return item.waiting_;
    }
};

}  // namespace qv
