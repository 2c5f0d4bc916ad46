// The agent's audio side against a real sound server (PipeWire, WirePlumber, pipewire-pulse)
// with null sinks whose monitors keep carrying audio while muted, as a sound card's do.
#include "tests/support/sound_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "tests/audio/audio_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/private_network.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::Clock;

constexpr double kToneHz = 1000;
constexpr float kToneAmplitude = 0.5f;

class SoundServerTest : public testing::Test {
  protected:
    // The tone file, written once per test.
    std::filesystem::path tone() {
        auto file = home.path() / "tone.raw";
        if (!std::filesystem::exists(file))
            test::writeTone(file, kToneHz, 20, kToneAmplitude);
        return file;
    }

    Result<test::AudioClient> connect(test::AudioHarness& harness) {
        return test::connectAudio("127.0.0.1", harness.port(), harness.token());
    }

    // The chunks carry the tone played into the sink, whole and unchanged.
    static void expectTone(const std::string& audio) {
        EXPECT_NEAR(test::toneFrequency(test::leftChannel(audio)), kToneHz, 5);
        EXPECT_NEAR(test::chunkLevel(audio), kToneAmplitude / std::sqrt(2.0), 0.02);
    }

    test::TempHome home;
    test::CapturedLog logs;
};

TEST_F(SoundServerTest, AToneArrivesInWholeChunksAfterTheExactHeader) {
    test::SoundServer sound(home.path());
    auto player = sound.play(tone(), "testsink");
    test::AudioHarness harness;

    auto client = connect(harness);
    ASSERT_TRUE(client.ok()) << client.error();
    EXPECT_EQ(client->header, std::string("\x61\x80\xBB\x00\x00\x02\x20\x01", 8));
    auto audio = test::readAudible(*client->mac, 60);
    ASSERT_TRUE(audio.ok()) << audio.error();
    expectTone(*audio);

    const std::string peer = client->mac->localAddress();
    auto lines = logs.lines();
    for (const std::string& expected :
         {"audio client connected: " + peer, std::string("pulse capture target: testsink.monitor"),
          std::string("pulse capture connected (fragsize=3072B / 8ms)")}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    }
    const std::string streams = sound.pactl({"list", "source-outputs"}).out;
    EXPECT_NE(streams.find("application.name = \"Pellisto Linux Agent\""), std::string::npos);
    EXPECT_NE(streams.find("media.name = \"System Audio Capture\""), std::string::npos);
    // The short listing's last column is the stream's format.
    const std::string formats = sound.pactl({"list", "short", "source-outputs"}).out;
    EXPECT_NE(formats.find("\tfloat32le 2ch 48000Hz\n"), std::string::npos) << formats;
}

TEST_F(SoundServerTest, NothingPlayingGivesSilenceAtThePaceOfAudio) {
    test::SoundServer sound(home.path());
    test::AudioHarness harness;
    auto client = connect(harness);
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(test::readChunk(*client->mac).ok());  // the capture has started

    // Three seconds, and bounds of a third either way: a capture or a reader held up by a
    // busy machine (a sanitizer build beside a compiler) for a few hundred milliseconds
    // stays inside them, while a capture sending silence as fast as it can, or stalling,
    // falls far outside.
    const auto start = Clock::now();
    size_t bytes = 0;
    while (Clock::now() - start < 3s) {
        auto chunk = test::readChunk(*client->mac);
        ASSERT_TRUE(chunk.ok()) << chunk.error();
        ASSERT_EQ(chunk->size(), 3280u);
        ASSERT_TRUE(test::allZero(*chunk));
        bytes += chunk->size();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_NEAR(static_cast<double>(bytes) / seconds, 384000, 384000 * 0.35);
}

TEST_F(SoundServerTest, ASinkThatIsNotPlayingSendsSilenceInsteadOfWhatTheMonitorCarries) {
    test::SoundServer sound(home.path());
    test::FakePactl pactl(home.path(), home.env());
    auto player = sound.play(tone(), "testsink");
    // The monitor carries the tone, but the sink is reported idle.
    pactl.answer("list", "Sink #1\n\tState: IDLE\n\tName: testsink\n");
    test::AudioHarness harness;
    auto client = connect(harness);
    ASSERT_TRUE(client.ok()) << client.error();
    for (int i = 0; i < 60; ++i) {
        auto chunk = test::readChunk(*client->mac);
        ASSERT_TRUE(chunk.ok()) << chunk.error();
        ASSERT_EQ(chunk->size(), 3280u);
        ASSERT_TRUE(test::allZero(*chunk)) << "chunk " << i;
    }
}

// While a Mac listens, the capture records the sink's monitor, which keeps the sink idle
// rather than suspended; the server then tells of no change of the sink's own state when
// something starts or stops playing into it, only of the stream that does.
TEST_F(SoundServerTest, PlaybackThatStartsWhileAMacListensIsHeardAndItsEndIsSeen) {
    test::SoundServer sound(home.path());
    test::AudioHarness harness;
    SinkStatePoller& sinkState = harness.sinkState();
    auto client = connect(harness);
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(test::waitFor([&] { return !sinkState.sinkIsRunning(); }, 5s));
    for (int round = 0; round < 2; ++round) {
        // Past the second of polls that follows any event (the client's own mute among
        // them): from here only the new stream's event can tell that the sink runs.
        std::this_thread::sleep_for(1500ms);
        auto player = sound.play(tone(), "testsink");
        auto audio = test::readAudible(*client->mac, 20, 5s);
        ASSERT_TRUE(audio.ok()) << "round " << round << ": " << audio.error();
        expectTone(*audio);
        player.reset();
        EXPECT_TRUE(test::waitFor([&] { return !sinkState.sinkIsRunning(); }, 3s))
            << "round " << round;
    }
}

TEST_F(SoundServerTest, TheSinkIsMutedWhileAClientListensAndRestoredAfterTheLastOne) {
    test::SoundServer sound(home.path());
    test::FakePactl pactl(home.path(), home.env());
    auto player = sound.play(tone(), "testsink");
    test::AudioHarness harness;
    struct Case {
        bool mutedBefore;
        bool takeOver;
        std::vector<std::string> muteCalls;  // the last argument of each set-sink-mute
    };
    const Case cases[] = {
        {false, false, {"1", "0"}},
        {true, false, {"1", "1"}},
        // The newer client mutes before the older one's end could restore anything, and it
        // never saves the older one's mute as the state from before.
        {false, true, {"1", "1", "0"}},
        {true, true, {"1", "1", "1"}},
    };
    size_t callsBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mutedBefore ? "muted" : "unmuted") +
                     (c.takeOver ? ", take-over" : ", one client"));
        sound.setMuted("testsink", c.mutedBefore);
        auto first = connect(harness);
        ASSERT_TRUE(first.ok()) << first.error();
        ASSERT_TRUE(test::readAudible(*first->mac, 5).ok());
        EXPECT_TRUE(sound.muted("testsink"));
        // The monitor goes on carrying the tone while the sink is muted.
        auto audio = test::readAudible(*first->mac, 30);
        ASSERT_TRUE(audio.ok()) << audio.error();
        expectTone(*audio);

        auto last = std::move(first);
        if (c.takeOver) {
            auto second = connect(harness);
            ASSERT_TRUE(second.ok()) << second.error();
            EXPECT_TRUE(last->mac->readUntilClosed().ok()) << "the older client is closed";
            ASSERT_TRUE(test::readAudible(*second->mac, 5).ok());
            EXPECT_TRUE(sound.muted("testsink"));
            last = std::move(second);
        }
        last->mac.reset();  // the Mac goes away
        ASSERT_TRUE(test::waitFor(
            [&] {
                return pactl.callsOf("set-sink-mute").size() >= callsBefore + c.muteCalls.size();
            },
            5s));
        // A call is recorded as the real pactl starts; the sound server has the change once
        // it ends.
        EXPECT_TRUE(test::waitFor([&] { return sound.muted("testsink") == c.mutedBefore; }, 5s));
        std::this_thread::sleep_for(100ms);  // nothing else may follow
        auto calls = pactl.callsOf("set-sink-mute");
        std::vector<std::string> made;
        for (size_t i = callsBefore; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i][1], "testsink");
            made.push_back(calls[i].back());
        }
        EXPECT_EQ(made, c.muteCalls);
        EXPECT_EQ(sound.muted("testsink"), c.mutedBefore);
        callsBefore = calls.size();
    }
}

TEST_F(SoundServerTest, AKilledSoundServerIsRetriedEverySecondAndAudioResumes) {
    test::SoundServer sound(home.path());
    auto player = sound.play(tone(), "testsink");
    test::AudioHarness harness;
    auto client = connect(harness);
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(test::readAudible(*client->mac, 5).ok());

    player.reset();
    sound.stop();
    ASSERT_TRUE(logs.waitForLine("pa_simple_read failed: Connection terminated", 1, 5s));
    ASSERT_TRUE(test::waitFor(
        [&] { return logs.linesStartingWith("pa_simple_new failed: ").size() >= 2; }, 5s));
    auto targets = logs.timesStartingWith("pulse capture target: ");
    ASSERT_GE(targets.size(), 3u);
    for (size_t i = 2; i < targets.size(); ++i) {
        const auto gap = targets[i] - targets[i - 1];
        EXPECT_GE(gap, 950ms);
        EXPECT_LE(gap, 1800ms);
    }
    auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "pa_simple_new failed: Connection refused"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "pulse capture exited, restarting in 1s"),
              lines.end());
    // The client stays connected: once what was sent before is read, nothing more comes,
    // and the connection does not end.
    client->mac->setTimeout(300ms);
    for (int read = 0;; ++read) {
        auto chunk = test::readChunk(*client->mac);
        if (!chunk.ok()) {
            EXPECT_EQ(chunk.error().message(), "timeout");
            break;
        }
        ASSERT_LT(read, 1000) << "chunks go on arriving without a sound server";
    }

    // Back just after a failed attempt, so that the next one finds it up. (A pactl that
    // connects while pipewire-pulse is still starting can wait up to 30 s for an answer.)
    const size_t exits = logs.linesStartingWith("pulse capture exited, restarting in 1s").size();
    ASSERT_TRUE(test::waitFor(
        [&] {
            return logs.linesStartingWith("pulse capture exited, restarting in 1s").size() > exits;
        },
        5s));
    sound.start();
    player = sound.play(tone(), "testsink");
    client->mac->setTimeout(5s);
    auto audio = test::readAudible(*client->mac, 30, 10s);
    ASSERT_TRUE(audio.ok()) << audio.error();
    expectTone(*audio);
}

TEST_F(SoundServerTest, WithoutPactlTheSinkIsNeverTouchedAndAudioStreams) {
    test::SoundServer sound(home.path());
    auto player = sound.play(tone(), "testsink");
    home.env().set("PATH", (home.path() / "no-programs-here").string());
    test::AudioHarness harness;
    auto client = connect(harness);
    ASSERT_TRUE(client.ok()) << client.error();
    auto audio = test::readAudible(*client->mac, 30);
    ASSERT_TRUE(audio.ok()) << audio.error();
    expectTone(*audio);
    EXPECT_FALSE(sound.muted("testsink"));
    auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "pulse capture target: @DEFAULT_MONITOR@"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "pactl get-default-sink failed: start pactl: No such file or directory"),
              lines.end());
    client->mac.reset();
    ASSERT_TRUE(logs.waitForPrefix("audio client write failed: ", 5s));
    EXPECT_FALSE(sound.muted("testsink"));
}

TEST_F(SoundServerTest, APactlThatAnswersInAnotherLanguageLeavesAMutedSinkMuted) {
    test::SoundServer sound(home.path());
    test::FakePactl pactl(home.path(), home.env());
    pactl.translate();
    {
        // The stand-in does translate when the locale is not C.
        auto german =
            test::runCommand({"pactl", "get-sink-mute", "testsink"}, {"LC_ALL=de_DE.UTF-8"});
        ASSERT_EQ(german.out, "Stummschaltung: nein\n");
    }
    const size_t before = pactl.calls().size();
    auto player = sound.play(tone(), "testsink");
    sound.setMuted("testsink", true);
    test::AudioHarness harness;
    auto client = connect(harness);
    ASSERT_TRUE(client.ok()) << client.error();
    auto audio = test::readAudible(*client->mac, 30);  // the state label was understood
    ASSERT_TRUE(audio.ok()) << audio.error();
    expectTone(*audio);
    client->mac.reset();
    ASSERT_TRUE(test::waitFor([&] { return pactl.callsOf("set-sink-mute").size() >= 2; }, 5s));
    EXPECT_TRUE(sound.muted("testsink"));
    auto calls = pactl.calls();
    for (size_t i = before; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].lcAll, "C") << calls[i].args[0];
}

TEST_F(SoundServerTest, TheCaptureFollowsANewDefaultSink) {
    test::SoundServer sound(home.path(), {.sinks = {"testsink", "othersink"}});
    auto player = sound.play(tone(), "othersink");
    test::AudioHarness harness;
    auto client = connect(harness);
    ASSERT_TRUE(client.ok()) << client.error();
    for (int i = 0; i < 20; ++i) {
        auto chunk = test::readChunk(*client->mac);
        ASSERT_TRUE(chunk.ok()) << chunk.error();
        ASSERT_TRUE(test::allZero(*chunk)) << "the default sink plays nothing";
    }
    sound.setDefaultSink("othersink");
    const auto switched = Clock::now();
    auto audio = test::readAudible(*client->mac, 30);
    ASSERT_TRUE(audio.ok()) << audio.error();
    EXPECT_LE(Clock::now() - switched, 2s);
    expectTone(*audio);
    EXPECT_TRUE(logs.waitForLine("pulse capture target: othersink.monitor", 1, 1s));
    EXPECT_TRUE(
        logs.waitForLine("default sink changed to othersink, pulse capture follows it", 1, 1s));
}

// The output the user picks while a Mac listens is muted too, and the one left gets its state
// back; once the Mac has gone both are as they were.
TEST_F(SoundServerTest, ANewDefaultSinkIsMutedAndTheOneLeftIsRestored) {
    test::SoundServer sound(home.path(), {.sinks = {"testsink", "othersink"}});
    sound.setMuted("othersink", false);
    test::AudioHarness harness;
    auto client = connect(harness);
    ASSERT_TRUE(client.ok()) << client.error();
    // The agent looks at the default sink between the chunks it sends: the Mac reads on.
    const auto readUntil = [&](const std::function<bool()>& condition) {
        const auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            if (condition())
                return true;
            if (!test::readChunk(*client->mac).ok())
                return false;
        }
        return condition();
    };
    ASSERT_TRUE(readUntil([&] { return sound.muted("testsink"); }));
    EXPECT_FALSE(sound.muted("othersink"));

    sound.setDefaultSink("othersink");
    EXPECT_TRUE(readUntil([&] { return sound.muted("othersink") && !sound.muted("testsink"); }));
    client->mac.reset();
    EXPECT_TRUE(test::waitFor([&] { return !sound.muted("othersink"); }, 5s));
    EXPECT_FALSE(sound.muted("testsink"));
}

// The server tells of each change of a sink: while nothing changes, a listening client costs
// no poll (a poller without the events would poll ten times a second), and a start and a
// stop of playback are seen at once.
TEST_F(SoundServerTest, WhileAClientListensThePollerPollsOnlyWhenTheSinkChanges) {
    test::SoundServer sound(home.path());
    auto poller = startSinkStatePoller();
    ASSERT_TRUE(test::waitFor([&] { return poller->defaultSink().name == "testsink"; }, 5s));
    poller->addListener();
    ASSERT_TRUE(test::waitFor([&] { return !poller->sinkIsRunning(); }, 5s));
    // Until the events have come through and the polls they asked for are over.
    const auto settled =
        test::waitUntilSettled([&] { return static_cast<int64_t>(poller->pollsBegun()); }, 500ms);
    ASSERT_TRUE(settled) << "the poller kept polling with nothing changing";
    std::this_thread::sleep_for(1s);  // the absence of polls is what is looked at
    EXPECT_EQ(static_cast<int64_t>(poller->pollsBegun()), *settled);

    auto player = sound.play(tone(), "testsink");
    EXPECT_TRUE(test::waitFor([&] { return poller->sinkIsRunning(); }, 3s));
    // The polls go on for a second after the new stream's events, then stop.
    const auto playing =
        test::waitUntilSettled([&] { return static_cast<int64_t>(poller->pollsBegun()); }, 500ms);
    ASSERT_TRUE(playing) << "the poller kept polling during steady playback";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(static_cast<int64_t>(poller->pollsBegun()), *playing)
        << "steady playback asks for no polls";

    player.reset();
    EXPECT_TRUE(test::waitFor([&] { return !poller->sinkIsRunning(); }, 3s));
    poller->removeListener();
    EXPECT_TRUE(logs.lines().empty()) << "polls log nothing";
}

TEST_F(SoundServerTest, NothingRecordsAndNoPactlRunsWhileNobodyListens) {
    test::SoundServer sound(home.path());
    test::FakePactl pactl(home.path(), home.env());
    // The capture lingers a second after the last client: the quick reconnect below must
    // come within it however busy the machine is.
    test::HarnessOptions options;
    options.capture.linger = 1000ms;
    test::AudioHarness harness(options);
    // The first poll, which the poller makes as it starts.
    ASSERT_TRUE(test::waitFor([&] { return pactl.calls().size() == 2; }, 5s));
    std::this_thread::sleep_for(400ms);  // what is looked at is the absence of activity
    EXPECT_EQ(pactl.calls().size(), 2u);
    EXPECT_TRUE(sound.recordingStreams().empty());

    auto client = connect(harness);
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(test::readChunk(*client->mac).ok());
    EXPECT_EQ(sound.recordingStreams(), std::vector<std::string>{"System Audio Capture"});
    client->mac.reset();
    ASSERT_TRUE(logs.waitForPrefix("audio client write failed: ", 5s));

    // A quick reconnect finds the stream still open.
    auto again = connect(harness);
    ASSERT_TRUE(again.ok()) << again.error();
    ASSERT_TRUE(test::readChunk(*again->mac).ok());
    EXPECT_EQ(logs.linesStartingWith("pulse capture target: ").size(), 1u);
    again->mac.reset();

    ASSERT_TRUE(logs.waitForLine("pulse capture closed: no audio client", 1, 5s));
    EXPECT_TRUE(test::waitFor([&] { return sound.recordingStreams().empty(); }, 2s));
    // A poll under way when the last client left, and the sink's restore, may still start
    // pactl runs, late on a busy machine; once none has started for half a second (five
    // poll intervals, which a poller that kept polling never leaves quiet) nothing more may.
    const auto calls = [&] { return static_cast<int64_t>(pactl.calls().size()); };
    const auto settled = test::waitUntilSettled(calls, 500ms);
    ASSERT_TRUE(settled) << "the poller sleeps again";
    std::this_thread::sleep_for(400ms);  // again the absence of activity is what is looked at
    EXPECT_EQ(calls(), *settled) << "the poller sleeps again";
}

TEST_F(SoundServerTest, AMacThatVanishesIsDroppedAndTheSinkRestored) {
    test::SoundServer sound(home.path());
    test::HarnessOptions options;
    options.server.unacknowledgedLimit = 1000ms;
    test::AudioHarness harness(options);
    auto client = connect(harness);
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(test::readChunk(*client->mac).ok());
    ASSERT_TRUE(test::waitFor([&] { return sound.muted("testsink"); }, 2s));

    // The Mac's side neither reads nor acknowledges any more, and sends no FIN.
    ASSERT_TRUE(test::setLoopbackUp(false).ok());
    const auto vanished = Clock::now();
    const bool dropped = logs.waitForPrefix("audio client write failed: ", 10s);
    const auto took = Clock::now() - vanished;
    ASSERT_TRUE(test::setLoopbackUp(true).ok());
    ASSERT_TRUE(dropped);
    EXPECT_LE(took, 5s);
    EXPECT_TRUE(test::waitFor([&] { return !sound.muted("testsink"); }, 3s));
}

}  // namespace
}  // namespace qv
