// Only tests include this: what a wake did, in words, for the messages of failed checks.
#pragma once

#include "compositor/screen_shield.h"

namespace qv {

inline const char* toString(WakeResult result) {
    switch (result) {
        case WakeResult::NotNeeded:
            return "not needed";
        case WakeResult::Woken:
            return "woken";
        case WakeResult::Locked:
            return "locked";
        case WakeResult::LockStateUnknown:
            return "lock state unknown";
        case WakeResult::TooSoon:
            return "too soon";
        case WakeResult::RateLimited:
            return "rate limited";
        case WakeResult::Refused:
            return "refused";
    }
    return "?";
}

}  // namespace qv
