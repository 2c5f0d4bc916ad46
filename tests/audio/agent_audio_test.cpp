// The real agent binary with a real sound server: the audio channel as a Mac meets it, and
// what an interrupt or termination signal does to a listening Mac's muted sink.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include "base/listener.h"
#include "protocol/protocol.h"
#include "tests/audio/audio_fixture.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/sound_server.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::RunningAgent;

// Runs the agent as a separate process against a sound server that lives as long as the test, and
// judges it from outside: by its log lines, the bytes on the socket, the sink's mute state and its
// wait status. The pairing is written while the fixture is built, so it is in place before a test
// starts an agent. Tests that connect or send a signal first wait for the audio listening line,
// since the channel may not accept before it.
class AgentAudioTest : public testing::Test {
  protected:
    AgentAudioTest() { test::writePairing(home.configDir()); }

    // A line that is absent gives lines.size(), which is past every real index, so the order check
    // fails if the control channel's line is missing.
    size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
        return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
    }

    // Declared first because the bus and the sound server are built from its path; it is also
    // destroyed last, after both.
    test::TempHome home;
    test::PrivateBus bus{home.path()};
    test::SoundServer sound{home.path()};
};

TEST_F(AgentAudioTest, TheAudioChannelOpensAfterTheControlChannelAndRecordsOnlyForAMac) {
    RunningAgent agent(home.path());
    ASSERT_TRUE(agent.waitForMessage("Quorvane agent audio listening on 53842")) << agent.log();
    auto lines = agent.messages();
    EXPECT_LT(indexOf(lines, "Quorvane agent listening on 53841"),
              indexOf(lines, "Quorvane agent audio listening on 53842"));
    EXPECT_TRUE(sound.recordingStreams().empty()) << "no recording stream before a Mac listens";

    for (const std::string host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        auto client = test::connectAudio(host, kAudioPort, test::kPairedToken);
        ASSERT_TRUE(client.ok()) << client.error();
        // The explicit length is needed because the header holds zero bytes; without it the string
        // would end after three.
        EXPECT_EQ(client->header, std::string("\x61\x80\xBB\x00\x00\x02\x20\x01", 8));
        auto chunk = test::readChunk(*client->mac);
        ASSERT_TRUE(chunk.ok()) << chunk.error();
        EXPECT_EQ(chunk->size(), 3280u);
        EXPECT_EQ(sound.recordingStreams(), std::vector<std::string>{"System Audio Capture"});
    }
}

TEST_F(AgentAudioTest, ASignalRestoresTheListeningMacsSinkThenEndsWithTheSignalsStatus) {
    struct Case {
        int signal;
        bool mutedBefore;
        const char* logged;
    };
    // The case that starts muted shows that the old state is put back, not that the sink is simply
    // unmuted.
    const Case cases[] = {
        {SIGTERM, false, "exiting on signal: Terminated"},
        {SIGINT, true, "exiting on signal: Interrupt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        sound.setMuted("testsink", c.mutedBefore);
        RunningAgent agent(home.path());
        ASSERT_TRUE(agent.waitForMessage("Quorvane agent audio listening on 53842")) << agent.log();
        auto client = test::connectAudio("127.0.0.1", kAudioPort, test::kPairedToken);
        ASSERT_TRUE(client.ok()) << client.error();
        auto chunk = test::readChunk(*client->mac);
        ASSERT_TRUE(chunk.ok()) << chunk.error() << "\n" << agent.log();
        ASSERT_TRUE(test::waitFor([&] { return sound.muted("testsink"); }, 3s));

        kill(agent.pid(), c.signal);
        auto status = agent.waitExit(5s);
        ASSERT_TRUE(status.has_value()) << agent.log();
        // The agent must die of the signal itself; a plain exit with a code such as 143 would not
        // count.
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal)
            << "wait status " << *status << "\n"
            << agent.log();
        EXPECT_EQ(sound.muted("testsink"), c.mutedBefore);
        EXPECT_TRUE(agent.waitForMessage(c.logged, 1s));
    }
}

TEST_F(AgentAudioTest, ASignalWithNobodyListeningEndsTheAgentAndLeavesTheSinkAlone) {
    // Muted beforehand, so an agent that unmuted the sink on its way out would be noticed.
    sound.setMuted("testsink", true);
    RunningAgent agent(home.path());
    ASSERT_TRUE(agent.waitForMessage("Quorvane agent audio listening on 53842")) << agent.log();
    kill(agent.pid(), SIGTERM);
    auto status = agent.waitExit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM)
        << "wait status " << *status << "\n"
        << agent.log();
    EXPECT_TRUE(sound.muted("testsink"));
}

// Another socket on the audio port at start-up (at login, often an outgoing connection that
// the kernel gave that port) costs the audio only until it lets the port go: the control
// channel serves meanwhile, and the audio channel opens once the port is free.
TEST_F(AgentAudioTest, ATakenAudioPortOpensOnceFreedWhileTheControlChannelServes) {
    auto taken = listenTcp(kAudioPort);
    ASSERT_TRUE(taken.ok()) << taken.error();
    RunningAgent agent(home.path());
    ASSERT_TRUE(agent.waitForMessage("audio port 53842 is in use: trying again until it is free"))
        << agent.log();
    auto session = test::startMacSession("127.0.0.1");
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_FALSE(agent.waitForMessage("Quorvane agent audio listening on 53842", 1s));
    taken->reset();

    // The longest pause between tries is half a minute; this one came within seconds.
    ASSERT_TRUE(agent.waitForMessage("Quorvane agent audio listening on 53842", 20s))
        << agent.log();
    auto client = test::connectAudio("127.0.0.1", kAudioPort, test::kPairedToken);
    ASSERT_TRUE(client.ok()) << client.error();
    EXPECT_EQ(client->header, std::string("\x61\x80\xBB\x00\x00\x02\x20\x01", 8));
    auto lines = agent.messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "audio port 53842 is in use: trying again until it is free"),
              1);
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.rfind("audio listen failed", 0) == 0; }),
        0);
}

}  // namespace
}  // namespace qv
