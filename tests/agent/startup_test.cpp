#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "base/listener.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/fake_compositor.h"
#include "tests/support/mac_client.h"
#include "tests/support/xvfb.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeCompositor;
using test::FakeCompositorOptions;
using test::MacClient;

class AgentStartUp : public testing::Test {
  protected:
    AgentStartUp() { test::writePairing(home.configDir()); }
    test::TempHome home;
};

// An outgoing connection from local port `port` of 127.0.0.1 to a listener of the test's own,
// as the kernel may pick the agent's port for any program's connection: the two descriptors
// hold the port until they are closed.
std::vector<UniqueFd> connectionFromPort(uint16_t port) {
    std::vector<UniqueFd> held;
    auto server = listenTcp(0);
    if (!server)
        return held;
    sockaddr_in6 serverAddress{};
    socklen_t length = sizeof serverAddress;
    getsockname(server->get(), reinterpret_cast<sockaddr*>(&serverAddress), &length);
    UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (bind(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return held;
    address.sin_port = serverAddress.sin6_port;
    if (connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return held;
    held.push_back(std::move(server).value());
    held.push_back(std::move(client));
    return held;
}

FakeCompositorOptions withDisplay(std::string state) {
    FakeCompositorOptions options;
    options.displayState = std::move(state);
    return options;
}

TEST_F(AgentStartUp, LogsItsStepsInOrderAndServesAPairedMac) {
    test::PrivateBus bus(home.path());
    FakeCompositor compositor(
        withDisplay(test::fakeDisplayState({{"Meta-0", 2560, 1440, 1.0, true}})));
    test::RunningAgent agent(home.path());
    ASSERT_TRUE(agent.waitUntilListening()) << agent.log();

    auto messages = agent.messages();
    ASSERT_GE(messages.size(), 3u) << agent.log();
    EXPECT_EQ(messages[0], "screen size: 2560x1440");
    EXPECT_TRUE(std::regex_match(messages[1], std::regex("identity [0-9a-f]{16}"))) << messages[1];
    EXPECT_EQ(messages[2], "Quorvane agent listening on 53841");

    // Over IPv4 and IPv6: a paired Mac is accepted and gets the screen size first.
    for (const char* host : {"127.0.0.1", "::1"}) {
        auto session = test::startMacSession(host);
        ASSERT_TRUE(session.ok()) << session.error();
        EXPECT_EQ(session->screenSize.width, 2560);
        EXPECT_EQ(session->screenSize.height, 1440);
        EXPECT_TRUE(agent.waitForMessage("client connected: " + session->mac->localAddress()));
    }

    // An unknown token is refused and never reaches a session.
    auto stranger = MacClient::connect("127.0.0.1", test::kControlPort);
    ASSERT_TRUE(stranger.ok());
    auto refused = (*stranger)->authenticate(std::string(64, 'b'));
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(*refused, 'N');
    EXPECT_TRUE(agent.waitForMessage("refused unpaired Mac at " + (*stranger)->localAddress()));
}

// Each connection holds a descriptor until its secure accept ends; a burst of silent
// connections must not exhaust a soft limit of 1024 while the hard limit allows more.
TEST_F(AgentStartUp, RaisesItsOpenFileLimitToTheHardLimit) {
    test::PrivateBus bus(home.path());
    FakeCompositor compositor;
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low{1024, std::max<rlim_t>(saved.rlim_max, 4096)};
    if (saved.rlim_max < 4096)
        GTEST_SKIP() << "hard limit below 4096";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    test::RunningAgent agent(home.path());
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(agent.waitUntilListening()) << agent.log();
    std::string limits = test::readFile("/proc/" + std::to_string(agent.pid()) + "/limits");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(limits, m, std::regex(R"(Max open files\s+(\d+)\s+(\d+))")));
    EXPECT_EQ(m[1], m[2]) << limits;
    EXPECT_EQ(std::stoull(m[1]), low.rlim_max);
}

TEST_F(AgentStartUp, FallsBackTo1920x1080WhenTheScreenSizeCannotBeRead) {
    struct Case {
        std::optional<std::string> displayState;  // GLib text; none: no display service
        std::string fallbackLine;                 // "" to match only the prefix below
    };
    const Case cases[] = {
        {std::nullopt, ""},
        {"(uint32 1, @a((ssss)a(siiddada{sv})a{sv}) [], @a(iiduba(ssss)a{sv}) [], @a{sv} {})",
         "currentScreenSize failed (<nil>), falling back to 1920x1080"},
    };
    for (const auto& c : cases) {
        test::PrivateBus bus(home.path() / "bus");
        FakeCompositorOptions options;
        options.displayState = c.displayState;
        FakeCompositor compositor(options);
        test::RunningAgent agent(home.path());
        ASSERT_TRUE(agent.waitUntilListening()) << agent.log();
        auto messages = agent.messages();
        if (c.fallbackLine.empty()) {
            EXPECT_EQ(messages[0].rfind("currentScreenSize failed (", 0), 0u) << messages[0];
            EXPECT_NE(messages[0], "currentScreenSize failed (<nil>), falling back to 1920x1080");
        } else {
            EXPECT_EQ(messages[0], c.fallbackLine);
        }
        EXPECT_EQ(messages[1], "screen size: 1920x1080");

        auto session = test::startMacSession("127.0.0.1");
        ASSERT_TRUE(session.ok()) << session.error();
        EXPECT_EQ(session->screenSize.width, 1920);
        EXPECT_EQ(session->screenSize.height, 1080);
    }
}

// At login any program's outgoing connection may hold the control port for a moment: the
// agent says so once, waits, and then serves as ever.
TEST_F(AgentStartUp, WaitsForAControlPortThatAnOutgoingConnectionHoldsForAMoment) {
    test::PrivateBus bus(home.path());
    FakeCompositor compositor;
    std::vector<UniqueFd> held = connectionFromPort(test::kControlPort);
    ASSERT_EQ(held.size(), 2u) << "no connection from port 53841";
    test::RunningAgent agent(home.path());
    ASSERT_TRUE(agent.waitForMessage("control port 53841 is in use: trying again for 5 s"))
        << agent.log();
    // Held for a moment more while the agent tries.
    EXPECT_FALSE(agent.waitUntilListening(500ms)) << agent.log();
    held.clear();

    ASSERT_TRUE(agent.waitUntilListening()) << agent.log();
    auto session = test::startMacSession("127.0.0.1");
    ASSERT_TRUE(session.ok()) << session.error() << "\n" << agent.log();
    auto messages = agent.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "control port 53841 is in use: trying again for 5 s"),
              1);
}

TEST_F(AgentStartUp, EndsWithStatusOneWhenAStepItNeedsFails) {
    auto blocker = listenTcp(test::kControlPort);  // held by "another process"
    ASSERT_TRUE(blocker.ok()) << blocker.error();
    {
        test::PrivateBus bus(home.path());
        FakeCompositor compositor;
        test::RunningAgent agent(home.path());
        auto status = agent.waitExit(15s);
        ASSERT_TRUE(status.has_value()) << agent.log();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << agent.log();
        auto messages = agent.messages();
        ASSERT_GE(messages.size(), 2u) << agent.log();
        // Only after waiting its few seconds for the port.
        EXPECT_EQ(messages[messages.size() - 2],
                  "control port 53841 is in use: trying again for 5 s");
        EXPECT_EQ(messages.back().rfind("listen: ", 0), 0u) << messages.back();
        EXPECT_NE(messages.back().find("Address already in use"), std::string::npos);
    }
    blocker->reset();

    // No session bus at all.
    {
        test::RunningAgent agent(home.path());
        auto status = agent.waitExit(15s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
        auto messages = agent.messages();
        ASSERT_EQ(messages.size(), 1u) << agent.log();
        EXPECT_EQ(messages[0].rfind("connect session bus: ", 0), 0u) << messages[0];
    }

    // An identity that cannot be made: the configuration directory's place is a file.
    {
        test::PrivateBus bus(home.path());
        FakeCompositor compositor;
        std::ofstream(home.path() / "not-a-dir") << "x";
        test::RunningAgent agent(home.path(), {},
                                 {"XDG_CONFIG_HOME=" + (home.path() / "not-a-dir").string()});
        auto status = agent.waitExit(15s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
        auto messages = agent.messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back().rfind("identity: ", 0), 0u) << messages.back();
    }
}

TEST_F(AgentStartUp, OnlyTheExactFirstArgumentSelectsTheDiagnostic) {
    // Without a session bus the diagnostic prints "connect error:" on standard output,
    // while the agent logs a fatal line on standard error: the two modes tell apart. The
    // agent gets a display, so that its tray does not end it first.
    test::Xvfb display(home.path() / "x");
    struct Case {
        std::vector<std::string> args;
        bool diagnostic;
    };
    const Case cases[] = {
        {{"test-display"}, true},   {{"test-display", "extra", "args"}, true},
        {{"TEST-DISPLAY"}, false},  {{"run", "test-display"}, false},
        {{"test-display "}, false}, {{}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{QV_AGENT_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = test::runCommand(argv);
        EXPECT_EQ(r.exitStatus, 1);
        if (c.diagnostic) {
            EXPECT_EQ(r.out.rfind("connect error: ", 0), 0u) << r.out;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(" connect session bus: "), std::string::npos) << r.err;
        }
    }
}

TEST_F(AgentStartUp, DiagnosticReportsTheErrorWhenTheDisplayCannotBeRead) {
    test::PrivateBus bus(home.path());
    FakeCompositor compositor;  // no display configuration service
    auto r = test::runCommand({QV_AGENT_BINARY, "test-display"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out.rfind("width: 0 height: 0 err: ", 0), 0u) << r.out;
    EXPECT_NE(r.out, "width: 0 height: 0 err: <nil>\n");
}

}  // namespace
}  // namespace qv
