// The advertisement against a real avahi-daemon in a network namespace of its own: what a
// browser on the network resolves, its end, the daemon's refusals, and the agent binary
// advertising itself (or running on without the daemon).
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <optional>
#include <regex>

#include "base/format.h"
#include "discovery/discovery.h"
#include "discovery/discovery_testing.h"
#include "tests/discovery/fake_avahi.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/avahi.h"
#include "tests/support/bus_names.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_compositor.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A compositor that serves a 1920 x 1080 display, so start-up logs no fallback line.
test::FakeCompositorOptions withDisplay() {
    test::FakeCompositorOptions options;
    options.displayState = test::fakeDisplayState({{"Meta-0", 1920, 1080, 1.0, true}});
    return options;
}

class RealAvahi : public testing::Test {
  protected:
    void SetUp() override {
        if (auto why = test::AvahiDaemon::unavailable(); !why.empty())
            GTEST_SKIP() << why;
        avahi.emplace(home.path() / "avahi");
    }
    // Browses for the agent's service type from now on.
    test::AvahiBrowser& browse() {
        if (!browser)
            browser.emplace(*avahi, kServiceType, home.path() / "browse.log");
        return *browser;
    }

    test::TempHome home;
    std::optional<test::AvahiDaemon> avahi;

  private:
    std::optional<test::AvahiBrowser> browser;
};

TEST_F(RealAvahi, ABrowserResolvesTheServiceUntilItIsClosed) {
    auto& browser = browse();
    // Dots, blanks and characters outside ASCII reach the network unchanged.
    const std::string name = "Büro.PC (2)";
    auto advertised = advertiseService(name, 53841, "01abff0010203040");
    ASSERT_TRUE(advertised.ok()) << advertised.error() << "\n" << avahi->log();

    auto found = browser.waitResolved(name);
    ASSERT_TRUE(found) << browser.output();
    EXPECT_EQ(found->type, "_quorvane-linux._tcp");
    EXPECT_EQ(found->domain, "local");
    EXPECT_EQ(found->host, "quorvane-test.local");
    EXPECT_EQ(found->port, 53841);
    // avahi-browse lists TXT strings last first.
    EXPECT_EQ(found->txt, (Strings{"id=01abff0010203040", "txtvers=1"})) << browser.output();

    (*advertised)->close();
    EXPECT_TRUE(browser.waitRemoved(name)) << browser.output();
}

TEST_F(RealAvahi, RefusedNamesFailAtAddServiceAndLeaveNothingBehind) {
    auto observer = std::move(BusConnection::open(BusType::System)).value();
    const Strings before = test::connectionsOnBus(*observer);
    for (const std::string& name : {std::string(), std::string(64, 'n')}) {
        SCOPED_TRACE("name of " + std::to_string(name.size()) + " bytes");
        auto advertised = advertiseService(name, 53841, "01abff0010203040");
        ASSERT_FALSE(advertised.ok());
        EXPECT_TRUE(advertised.error().message().starts_with("AddService: "))
            << advertised.error().message();
        EXPECT_NE(advertised.error().message().find("InvalidServiceNameError"), std::string::npos)
            << advertised.error().message();
        EXPECT_TRUE(test::waitFor([&] { return test::connectionsOnBus(*observer) == before; }, 5s));
    }
    // The daemon still takes a good name afterwards, on one connection more.
    auto advertised = advertiseService("quorvane-ci", 53841, "01abff0010203040");
    ASSERT_TRUE(advertised.ok()) << advertised.error();
    EXPECT_EQ(test::connectionsOnBus(*observer).size(), before.size() + 1);
}

// The daemon stops (an upgrade, a crash) and comes back: the service is registered again
// and resolves. A daemon that was not there at the start is followed the same way.
TEST_F(RealAvahi, TheServiceComesBackWithTheDaemonAndWhenItAppearsLater) {
    const std::string name = "quorvane-heals";
    const std::string registered = "mDNS advertising as \"quorvane-heals\" on _quorvane-linux._tcp";
    test::CapturedLog logs;
    avahi->stopDaemon();
    auto kept = keepAdvertised(name, 53841, "01abff0010203040");
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(
        logs.linesStartingWith("mDNS advertise failed (continuing without it): EntryGroupNew: ")
            .size(),
        1u);

    avahi->startDaemon();
    {
        test::AvahiBrowser browser(*avahi, kServiceType, home.path() / "browse-appeared.log");
        EXPECT_TRUE(browser.waitResolved(name)) << browser.output();
    }
    EXPECT_TRUE(logs.waitForLine(registered, 1, 5s));

    avahi->stopDaemon();
    avahi->startDaemon();
    test::AvahiBrowser browser(*avahi, kServiceType, home.path() / "browse-restarted.log");
    EXPECT_TRUE(browser.waitResolved(name)) << browser.output();
    EXPECT_TRUE(logs.waitForLine(registered, 2, 5s));
    EXPECT_EQ((*kept)->name(), name);

    (*kept)->close();
    EXPECT_TRUE(browser.waitRemoved(name)) << browser.output();
}

// A name that another service here holds already: the next free one, as Avahi forms it.
TEST_F(RealAvahi, ATakenNameGivesTheNextFreeOne) {
    auto first = advertiseService("quorvane-ci", 53841, "01abff0010203040");
    ASSERT_TRUE(first.ok()) << first.error();
    test::CapturedLog logs;
    auto second = advertiseService("quorvane-ci", 53841, "02abff0010203040");
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ((*second)->name(), "quorvane-ci #2");
    EXPECT_EQ(logs.lines(), (Strings{"mDNS name \"quorvane-ci\" is taken, advertising as "
                                     "\"quorvane-ci #2\""}));
    auto found = browse().waitResolved("quorvane-ci #2");
    ASSERT_TRUE(found) << browse().output();
    EXPECT_EQ(found->txt, (Strings{"id=02abff0010203040", "txtvers=1"}));
}

// The agent binary in a network of its own (the test's), the daemon in its namespace: they
// meet on the bus socket.
class AgentDiscovery : public RealAvahi {
  protected:
    AgentDiscovery() { test::writePairing(home.configDir()); }

    static std::string hostName() {
        char host[HOST_NAME_MAX + 1] = {};
        gethostname(host, sizeof host);
        return host;
    }

    test::PrivateBus sessionBus{home.path() / "session"};
    test::FakeCompositor compositor{withDisplay()};
};

TEST_F(AgentDiscovery, TheAgentIsAdvertisedWithItsIdentityUntilItEnds) {
    auto& browser = browse();
    std::optional<test::RunningAgent> agent(std::in_place, home.path());
    const std::string advertising =
        "mDNS advertising as " + quote(hostName()) + " on _quorvane-linux._tcp";
    ASSERT_TRUE(agent->waitForMessage(advertising)) << agent->log();

    auto messages = agent->messages();
    ASSERT_GE(messages.size(), 4u);
    std::smatch id;
    ASSERT_TRUE(std::regex_match(messages[1], id, std::regex("identity ([0-9a-f]{16})")));
    EXPECT_EQ(messages[2], "Quorvane agent listening on 53841");
    EXPECT_EQ(messages[3], advertising);

    auto found = browser.waitResolved(hostName());
    ASSERT_TRUE(found) << browser.output();
    EXPECT_EQ(found->port, 53841);
    EXPECT_EQ(found->txt, (Strings{"id=" + id[1].str(), "txtvers=1"}));

    auto session = test::startMacSession("127.0.0.1");
    ASSERT_TRUE(session.ok()) << session.error();

    // The registration belongs to the agent's connection, which ends with the process.
    agent.reset();
    EXPECT_TRUE(browser.waitRemoved(hostName())) << browser.output();
}

// Needs no daemon: a bus without one, and no bus at all.
class AgentWithoutAvahi : public testing::Test {
  protected:
    AgentWithoutAvahi() { test::writePairing(home.configDir()); }

    test::TempHome home;
    test::PrivateBus sessionBus{home.path() / "session"};
    test::FakeCompositor compositor{withDisplay()};
};

TEST_F(AgentWithoutAvahi, LogsTheFailureAndServesAPairedMac) {
    struct Case {
        bool systemBus;
        std::string prefix;
    };
    const Case cases[] = {
        {true, "mDNS advertise failed (continuing without it): EntryGroupNew: "},
        {false, "mDNS advertise failed (continuing without it): connect system bus: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        std::optional<test::PrivateBus> systemBus;
        test::ScopedEnv env;
        if (c.systemBus)
            systemBus.emplace(home.path() / "system", "system");
        else
            env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());

        test::RunningAgent agent(home.path());
        ASSERT_TRUE(agent.waitForPrefix(c.prefix)) << agent.log();
        auto messages = agent.messages();
        ASSERT_GE(messages.size(), 4u);
        EXPECT_EQ(messages[2], "Quorvane agent listening on 53841");
        EXPECT_TRUE(messages[3].starts_with(c.prefix)) << messages[3];

        auto session = test::startMacSession("127.0.0.1");
        ASSERT_TRUE(session.ok()) << session.error() << "\n" << agent.log();
        EXPECT_EQ(session->screenSize.width, 1920);
        EXPECT_TRUE(agent.waitForMessage("client connected: " + session->mac->localAddress()));
    }
}

// The agent's way out on a termination signal, against the tests' own daemon, which records
// every call: the entry group is reset over the agent's own connection before the process
// ends, so browsers see the service go at once instead of when the daemon notices the
// connection gone.
class AgentOnFakeAvahi : public AgentWithoutAvahi {
  protected:
    test::PrivateBus systemBus{home.path() / "system", "system"};
    test::FakeAvahi avahi;
};

TEST_F(AgentOnFakeAvahi, ATerminationSignalResetsTheEntryGroupBeforeTheAgentEnds) {
    test::RunningAgent agent(home.path());
    ASSERT_TRUE(agent.waitForPrefix("mDNS advertising as ")) << agent.log();
    ASSERT_EQ(avahi.members(), (Strings{"EntryGroupNew", "AddService", "Commit"}));

    ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
    ASSERT_TRUE(agent.waitExit(10s)) << agent.log();
    const auto calls = avahi.calls();
    ASSERT_EQ(avahi.members(), (Strings{"EntryGroupNew", "AddService", "Commit", "Reset"}))
        << agent.log();
    EXPECT_EQ(calls[3].path, calls[1].path);
    EXPECT_EQ(calls[3].sender, calls[0].sender);
}

// Anyone on the system bus can send the entry group's StateChanged (or forge the bus's own
// NameOwnerChanged), with any arguments, to everyone or straight to the agent's connection.
// None of it is decoded, which with criticals fatal would end the agent, and none of it
// moves the advertisement; the daemon's own collision still does.
TEST_F(AgentOnFakeAvahi, ForgedSignalsOnTheSystemBusAreDroppedBeforeTheyAreDecoded) {
    test::RunningAgent agent(home.path(), {}, {"G_DEBUG=fatal-criticals"});
    ASSERT_TRUE(agent.waitForPrefix("mDNS advertising as ")) << agent.log();
    const auto calls = avahi.calls();
    ASSERT_EQ(calls.size(), 3u);
    const std::string agentName = calls[0].sender, group = calls[1].path;
    const std::string stateChanged = "org.freedesktop.Avahi.EntryGroup.StateChanged";
    const std::string toAgent = "--dest=" + agentName;
    const std::vector<Strings> forged = {
        {group, stateChanged, "string:oops"},
        {group, stateChanged},
        {group, stateChanged, "int32:3"},
        {group, stateChanged, "int32:3", "string:"},  // a collision that nobody had
        {toAgent, group, stateChanged, "string:oops"},
        {toAgent, group, stateChanged},
        {toAgent, group, stateChanged, "uint32:3", "string:"},
        {toAgent, group, stateChanged, "int32:3", "string:"},
        {toAgent, "/Client1/EntryGroup9", stateChanged, "string:oops"},
        {toAgent, kBusDaemonPath, "org.freedesktop.DBus.NameOwnerChanged", "int32:1"},
        {toAgent, kBusDaemonPath, "org.freedesktop.DBus.NameOwnerChanged",
         "string:org.freedesktop.Avahi", "string:" + calls[0].sender, "string:"},
    };
    for (const Strings& args : forged) {
        Strings argv{"dbus-send", "--bus=" + systemBus.address(), "--type=signal"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto sent = test::runCommand(argv);
        ASSERT_EQ(sent.exitStatus, 0) << sent.err;
    }
    // A round trip to the agent's connection, after them all: what came before it has been
    // through the agent's filter once the answer is here.
    auto ping = test::runCommand({"dbus-send", "--bus=" + systemBus.address(), "--print-reply",
                                  toAgent, "/", "org.freedesktop.DBus.Peer.Ping"});
    EXPECT_EQ(ping.exitStatus, 0) << ping.err << agent.log();
    EXPECT_EQ(avahi.members(), (Strings{"EntryGroupNew", "AddService", "Commit"}));

    avahi.emitStateChanged(group, 3);
    ASSERT_TRUE(avahi.waitForCallCount(7, 10s)) << agent.log();
    EXPECT_EQ(avahi.members(), (Strings{"EntryGroupNew", "AddService", "Commit", "Free",
                                        "EntryGroupNew", "AddService", "Commit"}));
    EXPECT_FALSE(agent.waitExit(0ms).has_value()) << agent.log();
    EXPECT_EQ(agent.log().find("CRITICAL"), std::string::npos) << agent.log();
}

}  // namespace
}  // namespace qv
