// What a session manager holds, for tests and benchmarks that check its way out: how many
// sessions still run and what it records as held. The agent never includes this.
#pragma once

#include <mutex>

#include "core/session.h"

namespace qv {

// The same size for every session.
inline ScreenSizeSource fixedScreenSize(int width, int height) {
    return [width, height] { return std::pair(width, height); };
}

// Sessions' tasks (serving, or getting a remote desktop again) that have not finished, of
// every server in the process: a test that runs one server at a time reads its own.
int sessionTasksRunning();

struct ServerAccess {
    // For tests that start hundreds of sessions, each on a seat without a keyboard: set
    // before the first session starts.
    static void setKeyboardSettle(Server& server, std::chrono::milliseconds settle) {
        server.keyboardSettle_ = settle;
    }

    // A copy of the held input.
    static HeldInput heldInput(Server& server) {
        std::lock_guard lock(server.mu_);
        return server.held_;
    }
};

}  // namespace qv
