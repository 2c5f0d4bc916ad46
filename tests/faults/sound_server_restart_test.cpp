// The PulseAudio server (pipewire-pulse of a real PipeWire) killed and started again while
// a Mac listens: the capture retries every second, and the Mac, still on the same
// connection, hears the PC again once the server is back.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/audio/audio_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/sound_server.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads audible chunks until one carries a tone of `hz`, then `count` more, all of which
// must carry it; fails when time runs out first.
Result<std::string> readTone(test::MacClient& mac, double hz, size_t count,
                             std::chrono::milliseconds timeout) {
    const auto deadline = test::Clock::now() + timeout;
    auto carries = [hz](const std::string& audio) {
        return std::abs(test::toneFrequency(test::leftChannel(audio)) - hz) < hz * 0.05;
    };
    for (;;) {
        if (test::Clock::now() > deadline)
            return Error("no tone of " + std::to_string(hz) + " Hz in time");
        auto chunk = test::readAudible(mac, 1, timeout);
        if (!chunk)
            return chunk.error();
        if (carries(*chunk))
            break;
    }
    auto audio = test::readAudible(mac, count, timeout);
    if (audio && !carries(*audio))
        return Error("the tone changed");
    return audio;
}

TEST(SoundServerRestart, TheCaptureRetriesEverySecondAndTheListeningMacHearsAudioAgain) {
    test::TempHome home;
    test::SoundServer sound(home.path());
    const fs::path before = home.path() / "before.raw";
    const fs::path after = home.path() / "after.raw";
    test::writeTone(before, 440, 30, 0.5f);
    test::writeTone(after, 880, 30, 0.5f);
    test::CapturedLog log;
    test::AudioHarness harness;

    auto player = sound.play(before, "testsink");
    auto client = test::connectAudio("127.0.0.1", harness.port(), harness.token());
    ASSERT_TRUE(client.ok()) << client.error();
    client->mac->setTimeout(20s);
    auto heard = readTone(*client->mac, 440, 10, 10s);
    ASSERT_TRUE(heard.ok()) << heard.error() << "\n" << sound.logs();

    const size_t failedReads = log.linesStartingWith("pa_simple_read failed: ").size();
    sound.crashPulse();
    player.reset();  // the player's connection went with the server
    ASSERT_TRUE(log.waitForPrefix("pa_simple_read failed: ", 10s))
        << testing::PrintToString(log.lines());
    EXPECT_EQ(log.linesStartingWith("pa_simple_read failed: ").size(), failedReads + 1);
    // Three attempts against the missing server, each a second after the one before.
    const auto crashedAt = log.timesStartingWith("pa_simple_read failed: ").back();
    auto attemptsSinceCrash = [&] {
        std::vector<test::Clock::time_point> since;
        for (auto at : log.timesStartingWith("pulse capture target: ")) {
            if (at > crashedAt)
                since.push_back(at);
        }
        return since;
    };
    ASSERT_TRUE(test::waitFor([&] { return attemptsSinceCrash().size() >= 3; }, 10s))
        << testing::PrintToString(log.lines());
    const auto attempts = attemptsSinceCrash();
    EXPECT_GE(attempts[0] - crashedAt, 950ms);
    for (size_t i = 1; i < attempts.size(); ++i) {
        EXPECT_GE(attempts[i] - attempts[i - 1], 950ms) << "attempt " << i;
        EXPECT_LT(attempts[i] - attempts[i - 1], 3s) << "attempt " << i;
    }
    EXPECT_GE(log.linesStartingWith("pa_simple_new failed: ").size(), 2u);

    const size_t connected = log.linesStartingWith("pulse capture connected").size();
    sound.restartPulse();
    player = sound.play(after, "testsink");
    ASSERT_TRUE(test::waitFor(
        [&] { return log.linesStartingWith("pulse capture connected").size() > connected; }, 10s))
        << testing::PrintToString(log.lines());
    auto heardAgain = readTone(*client->mac, 880, 10, 15s);
    EXPECT_TRUE(heardAgain.ok()) << heardAgain.error() << "\n" << sound.logs();
    // One Mac, one connection, from start to end.
    EXPECT_EQ(log.linesStartingWith("audio client connected: ").size(), 1u);
    EXPECT_TRUE(log.linesStartingWith("audio client write failed: ").empty());
}

}  // namespace
}  // namespace qv
