// The agent binary started as a user's session starts it, on a desktop of the tests' own:
// a paired Mac's token in its configuration, a private session bus, the compositor's
// stand-in and a status-notifier watcher for its tray.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/agent_fixture.h"
#include "tests/support/environment.h"
#include "tests/support/fake_compositor.h"
#include "tests/support/status_notifier_watcher.h"

namespace qv::test {

struct AgentOnDesktop {
    AgentOnDesktop() = default;
    // With the agent's standard error sent to `stderrTo` (a pipe read slowly, say).
    explicit AgentOnDesktop(std::filesystem::path stderrTo) : errFile(std::move(stderrTo)) {}

    TempHome home;
    const bool paired = (writePairing(home.configDir()), true);
    PrivateBus bus{home.path()};
    FakeCompositor compositor;
    StatusNotifierWatcher panel;
    std::filesystem::path errFile;
    RunningAgent agent{home.path(), {}, {}, errFile};

    // Once the agent listens and its tray icon is shown: only then have all its tasks
    // started.
    testing::AssertionResult started() {
        if (!agent.waitUntilListening())
            return testing::AssertionFailure() << "not listening: " << agent.log();
        if (!panel.waitForRegistration().has_value())
            return testing::AssertionFailure() << "no tray icon: " << agent.log();
        return testing::AssertionSuccess();
    }
};

}  // namespace qv::test
