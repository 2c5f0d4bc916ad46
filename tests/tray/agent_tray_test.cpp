// The tray of the real agent binary, on a desktop of the tests' own (Xvfb, a private session
// bus, a status-notifier watcher and the compositor's stand-in), read and clicked over the
// bus as a desktop's status area does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>

#include "base/listener.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/fake_compositor.h"
#include "tests/support/messages.h"
#include "tests/support/process_usage.h"
#include "tests/support/status_notifier_watcher.h"
#include "tests/tray/tray_menu_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kWaiting = "Waiting for your Mac\u2026";
constexpr const char* kNotPaired = "Not paired: choose this PC in Quorvane on your Mac";

bool hasIconFile(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("quorvane-icon-", 0) == 0)
            return true;
    }
    return false;
}

TEST(AgentTray, StatusLineFollowsTheMacsAndForgetAndQuitWork) {
    test::TempHome home;
    test::writePairing(home.configDir());
    test::PrivateBus bus(home.path() / "bus");
    test::FakeCompositor compositor;
    test::StatusNotifierWatcher watcher;
    test::RunningAgent agent(home.path());  // with an X server of its own
    ASSERT_TRUE(agent.waitUntilListening()) << agent.log();

    auto item = watcher.waitForRegistration();
    ASSERT_TRUE(item.has_value()) << agent.log();
    // With its display open, the agent has mapped no GL driver stack, which it never uses.
    EXPECT_EQ(test::glDriverLibraries(agent.pid()), std::vector<std::string>{});
    auto connected = test::TrayMenuClient::connect(*item);
    ASSERT_TRUE(connected.ok()) << connected.error();
    auto& panel = **connected;
    ASSERT_TRUE(panel.waitForLabel(0, kWaiting)) << panel.labelAt(0);
    // The icon, in a file in TMPDIR (the test's home).
    auto icon = panel.itemProperty("IconName");
    ASSERT_TRUE(icon.ok()) << icon.error();
    EXPECT_EQ(fs::path(*icon).parent_path(), home.path());
    EXPECT_EQ(test::readFile(*icon), test::readFile(fs::path(QV_SOURCE_DIR) / "tray" / "icon.png"));
    const auto entries = panel.entries().value();
    ASSERT_EQ(entries.size(), 4u);
    const int32_t forget = entries[2].id, quit = entries[3].id;

    // Each Mac in session shows with its address as the agent sees it, IPv6 in brackets.
    for (const char* host : {"127.0.0.1", "::1"}) {
        auto session = test::startMacSession(host);
        ASSERT_TRUE(session.ok()) << session.error();
        const std::string address = session->mac->localAddress();
        EXPECT_EQ(address.front() == '[', std::string(host) == "::1") << address;
        EXPECT_TRUE(panel.waitForLabel(0, "Connected: " + address)) << panel.labelAt(0);
        if (std::string(host) == "::1") {
            // Forget while this Mac is connected and holds Left Shift: the Mac is let go at
            // once, its key goes up before its remote desktop stops, nothing is paired any
            // more, and the Mac is refused when it comes back.
            const int rdSession = compositor.lastSession();
            ASSERT_TRUE(session->mac->send(test::keyMessage(0x02, {})).ok());
            ASSERT_TRUE(compositor.waitForCall("NotifyKeyboardKeycode(42, true)", 5s));
            ASSERT_TRUE(panel.click(forget).ok());
            EXPECT_TRUE(agent.waitForMessage("forgot all paired Macs")) << agent.log();
            EXPECT_TRUE(
                agent.waitForMessage("session of " + address + " ended: its pairing was forgotten"))
                << agent.log();
            auto rest = session->mac->readUntilClosed();
            EXPECT_TRUE(rest.ok()) << rest.error();
            EXPECT_TRUE(compositor.waitForOwnerGone(rdSession, 5s));
            const auto calls = compositor.callTexts(rdSession);
            ASSERT_GE(calls.size(), 2u);
            EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
                      (std::vector<std::string>{"NotifyKeyboardKeycode(42, false)", "Stop"}));
            EXPECT_FALSE(fs::exists(home.configDir() / "quorvane" / "paired.json"));
            EXPECT_TRUE(panel.waitForLabel(0, kNotPaired)) << panel.labelAt(0);
        }
        session->mac.reset();
        EXPECT_TRUE(panel.waitForLabel(0, std::string(host) == "::1" ? kNotPaired : kWaiting))
            << panel.labelAt(0);
    }
    auto refused = test::startMacSession("127.0.0.1");
    EXPECT_FALSE(refused.ok());
    EXPECT_FALSE(panel.entries().value()[0].enabled);

    // Quit, clicked twice in a row: the agent ends once, with status 0, and takes its icon
    // file with it.
    panel.clickWithoutReply(quit);
    panel.clickWithoutReply(quit);
    auto status = agent.waitExit(15s);
    ASSERT_TRUE(status.has_value()) << agent.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << agent.log();
    EXPECT_FALSE(hasIconFile(home.path()));
}

// A logout ends the agent with SIGTERM (an interrupt with SIGINT): the icon file in TMPDIR
// goes with it, as it does on Quit, rather than one more staying behind with every login.
TEST(AgentTray, ATerminationSignalTakesTheIconFileWithIt) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        test::TempHome home;
        test::writePairing(home.configDir());
        test::PrivateBus bus(home.path() / "bus");
        test::FakeCompositor compositor;
        test::StatusNotifierWatcher watcher;
        test::RunningAgent agent(home.path());
        ASSERT_TRUE(agent.waitUntilListening()) << agent.log();
        ASSERT_TRUE(watcher.waitForRegistration().has_value()) << agent.log();
        ASSERT_TRUE(test::waitFor([&] { return hasIconFile(home.path()); })) << agent.log();

        ASSERT_EQ(kill(agent.pid(), signal), 0);
        auto status = agent.waitExit(15s);
        ASSERT_TRUE(status.has_value()) << agent.log();
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << *status << agent.log();
        EXPECT_FALSE(hasIconFile(home.path())) << agent.log();
    }
}

// A fatal error ends the agent at once, as a start-up that cannot have its port does (and a
// service manager then starts it again, and again): the icon file goes with it too.
TEST(AgentTray, AFatalEndTakesTheIconFileWithIt) {
    test::TempHome home;
    test::writePairing(home.configDir());
    test::PrivateBus bus(home.path() / "bus");
    test::FakeCompositor compositor;
    test::StatusNotifierWatcher watcher;
    auto blocker = listenTcp(test::kControlPort);  // held by another program
    ASSERT_TRUE(blocker.ok()) << blocker.error();
    test::RunningAgent agent(home.path());
    ASSERT_TRUE(watcher.waitForRegistration().has_value()) << agent.log();
    ASSERT_TRUE(test::waitFor([&] { return hasIconFile(home.path()); })) << agent.log();

    auto status = agent.waitExit(15s);
    ASSERT_TRUE(status.has_value()) << agent.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << agent.log();
    ASSERT_FALSE(agent.messages().empty()) << agent.log();
    EXPECT_EQ(agent.messages().back().rfind("listen: ", 0), 0u) << agent.log();
    EXPECT_FALSE(hasIconFile(home.path())) << agent.log();
}

TEST(AgentTray, WithoutADisplayTheAgentEndsWhileTheDiagnosticStillWorks) {
    test::TempHome home;
    test::PrivateBus bus(home.path() / "bus");
    test::FakeCompositor compositor;
    for (const std::string display : {"", ":4242"}) {  // none, and one that nobody serves
        test::RunningAgent agent(home.path(), {}, {"DISPLAY=" + display});
        auto status = agent.waitExit(15s);
        ASSERT_TRUE(status.has_value()) << agent.log();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << agent.log();
        auto messages = agent.messages();
        ASSERT_FALSE(messages.empty()) << agent.log();
        EXPECT_EQ(messages.back(), "tray: cannot open display: " + display) << agent.log();

        auto diagnostic =
            test::runCommand({QV_AGENT_BINARY, "test-display"}, {"DISPLAY=" + display});
        EXPECT_EQ(diagnostic.exitStatus, 0);
        EXPECT_EQ(diagnostic.out.rfind("width: 0 height: 0 err: ", 0), 0u) << diagnostic.out;
    }
}

}  // namespace
}  // namespace qv
