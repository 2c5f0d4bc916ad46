// Only tests include this: whether a remote-desktop handle has begun to close.
#pragma once

#include "compositor/remote_desktop.h"

namespace qv {

struct RemoteDesktopAccess {
    // True once close() has begun.
    static bool closed(const RemoteDesktop& desktop) { return desktop.closed_; }
};

}  // namespace qv
