// Stalled and failed handshakes beside a typing Mac, against the agent binary: the Mac's
// reports all reach the compositor in order while the load lasts, and once it stops the
// agent's threads and descriptors are back to what they were.
#include <gtest/gtest.h>

#include "tests/faults/agent_on_desktop.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/process_usage.h"
#include "tests/support/steady_typist.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::SteadyTypist;

std::vector<std::string> texts(const std::vector<test::FakeCall>& calls) {
    std::vector<std::string> out;
    for (const auto& call : calls)
        out.push_back(call.text);
    return out;
}

TEST(LoadHeld, AMacTypesInOrderThroughStalledAndFailedHandshakesAndTheAgentRecovers) {
    test::AgentOnDesktop desktop;
    ASSERT_TRUE(desktop.started());
    auto& agent = desktop.agent;
    auto& compositor = desktop.compositor;
    auto session = test::startMacSession("127.0.0.1");
    ASSERT_TRUE(session.ok()) << session.error();
    auto& mac = *session->mac;

    // One key first, so that the session's remote desktop is open before the figures.
    SteadyTypist first;
    ASSERT_TRUE(first.type(mac, 1, 1ms).ok());
    ASSERT_TRUE(
        test::waitFor([&] { return SteadyTypist::keyCalls(compositor.calls()).size() == 2; }, 10s));
    compositor.clear();
    const test::ProcessUsage idle = test::settledUsage(agent.pid());
    const std::vector<std::string> idleThreads = test::threadNames(agent.pid());

    SteadyTypist typist;
    {
        // From twenty addresses, ten each: within what the agent lets wait for a handshake.
        test::HostileClients load({.stalled = 200, .failedPerSecond = 20, .sources = 20});
        ASSERT_TRUE(test::waitFor([&] { return load.stalledOpen() == 200; }, 10s));
        auto typed = typist.type(mac, 100, 20ms);
        ASSERT_TRUE(typed.ok()) << typed.error();
        const test::ProcessUsage during = test::processUsage(agent.pid());
        EXPECT_GE(during.fds, idle.fds + 100) << "the stalled connections never reached the agent";
        ASSERT_TRUE(test::waitFor(
            [&] { return SteadyTypist::keyCalls(compositor.calls()).size() >= 200; }, 10s))
            << SteadyTypist::keyCalls(compositor.calls()).size() << " key calls";
        EXPECT_EQ(texts(SteadyTypist::keyCalls(compositor.calls())), typist.expectedCalls());
        EXPECT_EQ(load.connectErrors(), 0u);
    }
    EXPECT_TRUE(agent.waitForPrefix("tls handshake from 127.0.0.1:")) << "no handshake failed";

    // Every stalled connection's task ends once its Mac has gone.
    test::ProcessUsage after;
    EXPECT_TRUE(test::waitForUsageBackTo(agent.pid(), idle, after))
        << "threads " << testing::PrintToString(idleThreads) << " -> "
        << testing::PrintToString(test::threadNames(agent.pid())) << ", fds " << idle.fds << " -> "
        << after.fds;

    // And the Mac's session goes on.
    compositor.clear();
    SteadyTypist later;
    ASSERT_TRUE(later.type(mac, 3, 5ms).ok());
    EXPECT_TRUE(test::waitFor(
        [&] { return texts(SteadyTypist::keyCalls(compositor.calls())) == later.expectedCalls(); },
        10s));
}

}  // namespace
}  // namespace qv
