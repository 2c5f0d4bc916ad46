// The probe against the real agent binary: pairing through the agent's dialog (a stand-in
// on PATH answers it), authentication, the screen size, the certificate pin, and input
// that reaches the compositor.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "base/format.h"
#include "base/listener.h"
#include "probe/pairings.h"
#include "storage/identity.h"
#include "storage/private_file.h"
#include "tests/admission/fixtures.h"
#include "tests/probe/probe_fixture.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/fake_compositor.h"
#include "tests/support/headless_mutter.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::modeOf;
using test::probeCommand;

// The fingerprint of the identity the agent saved, as hexadecimal.
std::string savedFingerprint(const test::TempHome& home) {
    // The fingerprint is worked out afresh from the certificate on disk, so it checks what the
    // probe saved and what the agent logged without relying on either. A file that cannot be read
    // or parsed gives an empty string.
    auto pem = readWholeFile((home.configDir() / "quorvane" / "identity.pem").string());
    if (!pem)
        return "";
    auto cert = parseCertificatePem(*pem);
    if (!cert)
        return "";
    auto identity = newIdentity(std::move(cert).value());
    if (!identity)
        return "";
    return hexString(std::string_view(reinterpret_cast<const char*>(identity->fingerprint.data()),
                                      identity->fingerprint.size()));
}

// The order of the members matters: they are destroyed from the last to the first, so the agent
// stops before the compositor, the bus and the dialog program it works with, and the home folder
// goes last.
class ProbeAgainstAgent : public testing::Test {
  protected:
    ProbeAgainstAgent() {
        test::FakeCompositorOptions options;
        // The single monitor of 2560x1440 is where the screen size expected from the info command
        // comes from.
        options.displayState = test::fakeDisplayState({{"Meta-0", 2560, 1440, 1.0, true}});
        compositor.emplace(options);
    }

    // Starts the agent with a log of its own for each run.
    void startAgent() {
        // The number rises with each start, giving run1, run2 and so on, so that a test that
        // restarts the agent reads messages of the new run alone.
        const fs::path dir = home.path() / ("run" + std::to_string(++runs));
        fs::create_directories(dir);
        agent.emplace(dir);
        ASSERT_TRUE(agent->waitUntilListening()) << agent->log();
    }

    // Pairs the probe as "Test Probe", answered Allow; returns the printed code.
    std::string pair() {
        auto r = probeCommand({"pair", test::kProbeHost, "--name", "Test Probe"});
        // EXPECT rather than ASSERT, since a GoogleTest ASSERT can't be used in a function that
        // returns a value.
        EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        return test::printedPairingCode(r.out);
    }

    test::TempHome home;
    test::FakeZenity zenity{home.path() / "zenity", home.env()};
    test::PrivateBus bus{home.path()};
    std::optional<test::FakeCompositor> compositor;
    std::optional<test::RunningAgent> agent;
    int runs = 0;
};

TEST_F(ProbeAgainstAgent, PairsWithTheCodeTheDialogShowsAndReadsTheScreenSize) {
    startAgent();
    auto r = probeCommand({"pair", test::kProbeHost, "--name", "Test Probe"});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string code = test::printedPairingCode(r.out);
    // Three digits, a space and three digits. An output without the code line gives an empty
    // string and stops the test here, before the search below could match an empty code.
    ASSERT_EQ(code.size(), 7u) << r.out;

    // The dialog showed the code the probe printed, and the probe's name.
    auto calls = zenity.calls();
    // Checked before calls[0] is read, and it shows that one pairing asks the user once.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].args[2].find("<big><b>" + code + "</b></big>"), std::string::npos)
        << calls[0].args[2];
    EXPECT_NE(calls[0].args[2].find("\u201cTest Probe\u201d"), std::string::npos);

    // The token the agent stored, and the agent's certificate, saved privately.
    const fs::path file = test::probePairingsFile(home);
    EXPECT_NE(
        r.out.find("paired with 127.0.0.1 as \"Test Probe\"; saved in " + file.string() + "\n"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    auto store = probe::PairingStore::load();
    ASSERT_TRUE(store.ok()) << store.error();
    auto pairing = store->find(test::kProbeHost);
    ASSERT_TRUE(pairing.has_value());
    // The token is 64 lowercase hexadecimal digits, which stand for 32 bytes.
    EXPECT_TRUE(std::regex_match(pairing->token, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(pairing->name, "Test Probe");
    // The pin the probe keeps must be the fingerprint of the certificate in the agent's own file;
    // later connections are compared with it.
    EXPECT_EQ(pairing->fingerprint, savedFingerprint(home));
    auto paired =
        nlohmann::json::parse(test::readFile(home.configDir() / "quorvane" / "paired.json"));
    // paired.json maps a token to the name of its owner. With a default given, value() returns an
    // empty string for a token that is missing, so the check fails with a readable message instead
    // of an exception.
    EXPECT_EQ(paired.value(pairing->token, ""), "Test Probe");

    // info authenticates with it and prints the identity and the screen size.
    auto info = probeCommand({"info", test::kProbeHost});
    // A second process runs here, so the pairing has to come from the file the first one saved.
    EXPECT_EQ(info.exitStatus, 0) << info.err;
    EXPECT_EQ(info.err, "");
    // The identity is shown by its first 16 hexadecimal digits, 8 bytes of the fingerprint; the
    // agent logs the same short form, which is checked below.
    EXPECT_EQ(info.out, "agent identity: " + pairing->fingerprint.substr(0, 16) +
                            "\nscreen size: 2560x1440\n");
    EXPECT_TRUE(agent->waitForMessage("identity " + pairing->fingerprint.substr(0, 16)));
    // The session ended cleanly: the probe closed its side and the agent read to the end.
    EXPECT_TRUE(agent->waitForMessage("client disconnected: EOF")) << agent->log();
    EXPECT_TRUE(agent->waitForPrefix("paired with \"Test Probe\"")) << agent->log();
}

TEST_F(ProbeAgainstAgent, ARefusedPairingSavesNothing) {
    startAgent();
    // Set before the probe runs, because the dialog program answers as soon as the agent starts
    // it.
    zenity.answer("1");
    auto r = probeCommand({"pair", test::kProbeHost});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err,
              "quorvane-probe: pairing refused: the PC did not allow it (Don't Allow, no answer "
              "within two minutes, another pairing was being asked, or this machine was "
              "refused lately and must wait before asking again)\n");
    // The code is printed even though the pairing fails: the user needs it for comparing while the
    // dialog is still open.
    EXPECT_EQ(test::printedPairingCode(r.out).size(), 7u) << r.out;
    EXPECT_FALSE(fs::exists(test::probePairingsFile(home)));
    // Without --name the probe names itself after this machine.
    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].args[2].find("\u201cquorvane-probe on "), std::string::npos)
        << calls[0].args[2];
}

TEST_F(ProbeAgainstAgent, AnAgentThatDoesNotKnowTheTokenSaysNotPaired) {
    startAgent();
    pair();
    // The agent is stopped before its file is removed and then started anew, so that it begins
    // without the token. The probe's own pairings stay, which is the state under test: one side
    // remembers and the other does not.
    agent.reset();
    fs::remove(home.configDir() / "quorvane" / "paired.json");
    startAgent();

    auto r = probeCommand({"info", test::kProbeHost});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "quorvane-probe: not paired: run quorvane-probe pair 127.0.0.1\n");
    EXPECT_EQ(r.out, "");
    // This line in the agent's log shows that the probe did connect and was turned away there,
    // unlike the localhost case below, which prints a similar message.
    EXPECT_TRUE(agent->waitForPrefix("refused unpaired Mac at 127.0.0.1:")) << agent->log();

    // A host the probe never paired with is refused before anything is sent.
    auto other = probeCommand({"info", "localhost"});
    EXPECT_EQ(other.exitStatus, 1);
    EXPECT_EQ(other.err, "quorvane-probe: not paired: run quorvane-probe pair localhost\n");
}

TEST_F(ProbeAgainstAgent, AChangedCertificateIsRefusedUntilPairedAgain) {
    startAgent();
    pair();
    const std::string before = savedFingerprint(home);
    agent.reset();
    fs::remove(home.configDir() / "quorvane" / "identity.pem");  // a reinstalled agent
    // With its identity file gone the agent makes a new one. This run has a fresh log, so the
    // messages searched below can't include the connection of the first pairing.
    startAgent();
    const std::string after = savedFingerprint(home);
    // Without this check an agent that somehow kept its certificate would make the refusals below
    // fail for a reason that is hard to see.
    ASSERT_NE(before, after);

    // A query, an input command and a clipboard command are tried, as the pin has to hold whatever
    // the command is.
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"info", test::kProbeHost},
             {"type", test::kProbeHost, "x"},
             {"clip-watch", test::kProbeHost, "--seconds", "1"}}) {
        auto r = probeCommand(command);
        EXPECT_EQ(r.exitStatus, 1) << command[0];
        EXPECT_EQ(r.err,
                  "quorvane-probe: the agent at 127.0.0.1 (port 53841) presents another "
                  "certificate than when it was paired (fingerprint " +
                      after.substr(0, 16) + ", paired with " + before.substr(0, 16) +
                      "): refusing to connect; if the agent was reinstalled, run "
                      "quorvane-probe pair 127.0.0.1 again\n")
            << command[0];
    }
    // The token never reached the new certificate: no authentication, no session.
    for (const auto& line : agent->messages()) {
        EXPECT_EQ(line.find("refused unpaired Mac"), std::string::npos) << line;
        EXPECT_EQ(line.find("client connected"), std::string::npos) << line;
    }

    // Pairing again replaces the saved fingerprint for this host, after which info accepts the new
    // certificate and prints its digits.
    pair();
    auto info = probeCommand({"info", test::kProbeHost});
    EXPECT_EQ(info.exitStatus, 0) << info.err;
    EXPECT_EQ(info.out, "agent identity: " + after.substr(0, 16) + "\nscreen size: 2560x1440\n");
}

TEST_F(ProbeAgainstAgent, AnUnreachableAgentIsNamedWithItsPort) {
    // Nothing listens: pairing and a paired command fail alike.
    auto unpaired = probeCommand({"pair", test::kProbeHost});
    EXPECT_EQ(unpaired.exitStatus, 1);
    EXPECT_EQ(unpaired.err,
              "quorvane-probe: cannot reach the agent at 127.0.0.1 (port 53841): Connection "
              "refused\n");
    // The failure comes before a code is printed, so a user is not left waiting for a dialog.
    EXPECT_EQ(unpaired.out, "");

    startAgent();
    // Paired while an agent runs and then stopped: without a saved pairing the commands below
    // would end with "not paired" and never try to connect.
    pair();
    agent.reset();
    // The control commands name port 53841, while record goes to the audio port, 53842.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"info", test::kProbeHost}, "53841"},
        {{"move", test::kProbeHost, "1", "1"}, "53841"},
        {{"record", test::kProbeHost, "--seconds", "1", "--out", (home.path() / "x.wav").string()},
         "53842"},
    };
    for (const auto& [args, port] : cases) {
        auto r = probeCommand(args);
        EXPECT_EQ(r.exitStatus, 1) << args[0];
        EXPECT_EQ(r.err, "quorvane-probe: cannot reach the agent at 127.0.0.1 (port " + port +
                             "): Connection refused\n");
    }
    // The output file must not be created before the connection stands, or a failed recording
    // would leave an empty one behind.
    EXPECT_FALSE(fs::exists(home.path() / "x.wav"));

    // Something that is not an agent: it takes the connection and closes it.
    auto listener = listenTcp(53841);
    ASSERT_TRUE(listener.ok()) << listener.error();
    // One connection is taken, and its descriptor is closed when the lambda returns, so the probe
    // loses the connection in the middle of its handshake.
    std::thread closer(
        [fd = listener->get()] { UniqueFd taken(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)); });
    auto r = probeCommand({"info", test::kProbeHost});
    closer.join();
    EXPECT_EQ(r.exitStatus, 1);
    // rfind with position 0 tests for a prefix. The reason inside the brackets depends on how the
    // connection broke, so just the text on either side of it is compared.
    EXPECT_EQ(r.err.rfind("quorvane-probe: the agent at 127.0.0.1 (port 53841) did not complete "
                          "a TLS 1.3 handshake (tls handshake: ",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("): is it a Quorvane agent?\n"), std::string::npos) << r.err;
}

TEST_F(ProbeAgainstAgent, TypeMoveAndClickReachTheCompositorAsTheirKeysAndButtons) {
    startAgent();
    pair();
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::vector<std::string> notifications;
    };
    // Builds the call text as the compositor records it, for example "NotifyKeyboardKeycode(42,
    // true)" for a press of the left Shift. The numbers are Linux key codes, not the codes the
    // probe puts in its messages.
    auto key = [](int code, bool pressed) {
        return "NotifyKeyboardKeycode(" + std::to_string(code) + ", " +
               (pressed ? "true" : "false") + ")";
    };
    // 272, 273 and 274 are the Linux codes of the left, right and middle buttons.
    auto button = [](int code, bool pressed) {
        return "NotifyPointerButton(" + std::to_string(code) + ", " + (pressed ? "true" : "false") +
               ")";
    };
    const std::string wake[] = {"NotifyPointerMotionRelative(1, 0)",
                                "NotifyPointerMotionRelative(-1, 0)"};
    // "Hi!" gives 12 calls: 2 for the wake, 4 for H with its Shift, 2 for i and 4 for the
    // exclamation mark. In the second case "--" ends the options, so "-a" is taken as text,
    // whereas move accepts -3 without it.
    const Case cases[] = {
        // A lone Shift that wakes the keyboard, then Shift+h, i, Shift+1: each key pressed
        // with its Shift, then all released (the agent releases modifiers before keys).
        {{"type", test::kProbeHost, "Hi!"},
         "typed 3 characters\n",
         {key(42, true), key(42, false), key(42, true), key(35, true), key(42, false),
          key(35, false), key(23, true), key(23, false), key(42, true), key(2, true),
          key(42, false), key(2, false)}},
        {{"type", test::kProbeHost, "--", "-a"},
         "typed 2 characters\n",
         {key(42, true), key(42, false), key(12, true), key(12, false), key(30, true),
          key(30, false)}},
        // A pixel there and back that wakes the pointer, then the motion or the click.
        {{"move", test::kProbeHost, "5", "-3"},
         "moved the pointer by 5, -3\n",
         {wake[0], wake[1], "NotifyPointerMotionRelative(5, -3)"}},
        {{"click", test::kProbeHost},
         "clicked the left button\n",
         {wake[0], wake[1], button(272, true), button(272, false)}},
        {{"click", test::kProbeHost, "right"},
         "clicked the right button\n",
         {wake[0], wake[1], button(273, true), button(273, false)}},
        {{"click", test::kProbeHost, "middle"},
         "clicked the middle button\n",
         {wake[0], wake[1], button(274, true), button(274, false)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        // Read before the command, so that the session it opens can be told from those of earlier
        // cases.
        int before = compositor->lastSession();
        auto r = probeCommand(c.args);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        const int session = compositor->lastSession();
        ASSERT_EQ(session, before + 1) << "one session per command";
        // The probe waited for the agent to end the session, which stops it.
        ASSERT_TRUE(test::waitFor([&] {
            auto calls = compositor->callTexts(session);
            return std::find(calls.begin(), calls.end(), "Stop") != calls.end();
        }));
        std::vector<std::string> notifications;
        for (const auto& call : compositor->callTexts(session)) {
            // Session setup and Stop don't begin with "Notify" and drop out here, as do the calls
            // isKeyboardPrime picks out, which the expected lists leave out. Order is kept, so a
            // release before its press would fail the comparison.
            if (call.rfind("Notify", 0) == 0 && !test::isKeyboardPrime(call))
                notifications.push_back(call);
        }
        EXPECT_EQ(notifications, c.notifications);
    }
}

// The real compositor: the text reaches a Wayland window.
TEST(ProbeOnRealCompositor, TypesASentenceIntoAWaylandWindow) {
    // The fixture is not used here, since a real compositor takes the place of the fake one. The
    // order of these locals counts: the agent is destroyed first, then the window, then the
    // compositor it is shown on, and the home last.
    test::TempHome home;
    test::FakeZenity zenity{home.path() / "zenity", home.env()};
    test::HeadlessMutter mutter(home.path() / "mutter");
    test::WaylandClient window(mutter, home.path() / "wev.log");
    // The window has to be there before typing starts, or the keys would have nowhere to arrive.
    ASSERT_TRUE(window.waitForWindow(10s)) << window.log();
    test::RunningAgent agent(home.path());
    ASSERT_TRUE(agent.waitUntilListening()) << agent.log();

    auto paired = probeCommand({"pair", test::kProbeHost});
    ASSERT_EQ(paired.exitStatus, 0) << paired.err;
    // Capitals, digits, a space and punctuation both with and without Shift, so a Shift that
    // sticks or gets lost would change the text.
    const std::string sentence = "Hello, World! 1+1=2; \"ok\" ~ [x]";
    auto typed = probeCommand({"type", test::kProbeHost, sentence});
    EXPECT_EQ(typed.exitStatus, 0) << typed.err;
    // Waits because the probe can exit before the window has handled the last key. On failure the
    // text that did arrive is printed.
    EXPECT_TRUE(window.waitForText(sentence, 10s)) << window.typedText();
}

}  // namespace
}  // namespace qv
