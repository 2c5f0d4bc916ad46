// The screen size reported to the Mac: the current mode of the primary monitor, divided by
// the scale of the logical monitor that shows it, read from the compositor's display
// configuration. Stateless; every function blocks on the caller's bus connection.
#pragma once

#include "core/bus.h"
#include "core/error.h"

namespace qv {

struct ScreenSize {
    int width = 0;
    int height = 0;
};

// On an error the size is 0 × 0. A configuration without a primary monitor or a current
// mode gives 0 × 0 without an error.
Result<ScreenSize> currentScreenSize(BusConnection& bus);

}  // namespace qv
