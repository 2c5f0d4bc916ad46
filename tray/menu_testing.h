// The menu's refresh task on its own, for tests of how it ends. The agent never includes this.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "tray/menu.h"

namespace qv {

// Keeps the status item's title current, every `interval`, until a stop is requested through
// `stop`, which ends its wait at once.
void refreshLoop(const std::stop_token& stop, std::shared_ptr<TrayItem> statusItem,
                 TrayMenuActions actions, std::chrono::milliseconds interval);

}  // namespace qv
