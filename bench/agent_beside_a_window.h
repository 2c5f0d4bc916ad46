// The agent binary beside a real headless Mutter with a Wayland window (wev) mapped, in a
// home of their own with one Mac paired: what the benchmarks that time keys into a window
// start from.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/agent_fixture.h"
#include "tests/support/environment.h"
#include "tests/support/headless_mutter.h"

namespace qv::bench {

struct AgentBesideAWindow {
    test::TempHome home;
    std::optional<test::HeadlessMutter> mutter;
    std::optional<test::WaylandClient> window;
    std::optional<test::RunningAgent> agent;

    // Starts the compositor and the window, and the agent once the window is mapped. ""
    // once the agent listens; else what failed, with the log that tells why.
    std::string start() {
        using namespace std::chrono_literals;
        test::writePairing(home.configDir());
        mutter.emplace(home.path() / "mutter");
        window.emplace(*mutter, home.path() / "wev.log");
        if (!window->waitForWindow(10s))
            return "the window did not map:\n" + window->log();
        agent.emplace(home.path());
        if (!agent->waitUntilListening(60s))
            return "the agent did not start listening\n" + agent->log();
        return "";
    }
};

}  // namespace qv::bench
