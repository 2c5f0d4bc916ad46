// The probe against a stand-in agent with the real secure accept, for the clipboard texts
// and the audio streams that the agent of this build does not produce: what the probe
// prints, what it sends, and the WAV file it writes.
#include "tests/probe/fake_agent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>

#include "probe/wav_writer.h"
#include "protocol/protocol.h"
#include "tests/admission/fixtures.h"
#include "tests/probe/probe_fixture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::probeCommand;

// What the probe sends first so that a headless seat gets its keyboard or pointer: a lone
// Shift, or a pixel to the right and back.
const std::string kWakeKeyboard("k\x02\0\0\0\0\0\0k\0\0\0\0\0\0\0", 16);
// Motion is two signed 16-bit values, high byte first: 00 01 is one pixel right, ff ff is -1 and
// takes it back. The explicit length 16 keeps the zero bytes, at which a plain literal would be
// cut.
const std::string kWakePointer("m\0\0\x01\0\0\0\0m\0\xff\xff\0\0\0\0", 16);

// `seconds` of a stereo tone as the agent streams it: 32-bit floats, little-endian.
std::string toneBytes(double seconds, double hz, double amplitude) {
    // A fraction of a frame is dropped. 2.5 seconds make 120000 frames, thus 240000 samples and
    // 960000 bytes.
    auto frames = static_cast<size_t>(seconds * 48000);
    std::vector<float> samples(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        auto value = static_cast<float>(
            amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000));
        // Both channels carry the same value, so the level and frequency of the recording do not
        // depend on how channels are combined by averaging.
        samples[2 * i] = value;
        samples[2 * i + 1] = value;
    }
    std::string bytes(samples.size() * 4, '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());  // this machine is little-endian
    return bytes;
}

class ProbeAgainstFakeAgent : public testing::Test {
  protected:
    // Starts the stand-in and pairs the probe with it through the real secure accept.
    void start(test::FakeAgentOptions options = {}) {
        agent.emplace(std::move(options));
        auto r = probeCommand({"pair", test::kProbeHost, "--name", "Test Probe"});
        ASSERT_EQ(r.exitStatus, 0) << r.err;
    }

    test::TempHome home;
    test::FakeZenity zenity{home.path() / "zenity", home.env()};
    std::optional<test::FakeAgent> agent;
};

TEST_F(ProbeAgainstFakeAgent, ClipWatchPrintsEachCopyQuotedOnALineOfItsOwn) {
    test::FakeAgentOptions options;
    // The copies cover plain text, a newline, a tab with quotes, and an empty text. The probe must
    // escape the first three kinds of special character, so that one copy stays on one line, and
    // still print a pair of quotes for the empty one.
    options.copies = {"first", "two\nlines", "tab\there \"quoted\"", ""};
    start(options);
    auto r = probeCommand({"clip-watch", test::kProbeHost, "--seconds", "1"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "\"first\"\n\"two\\nlines\"\n\"tab\\there \\\"quoted\\\"\"\n\"\"\n");
    ASSERT_TRUE(agent->waitForSessions(1));
    EXPECT_GE(agent->sessions()[0].lasted, 1s) << "watched for the whole second";
    EXPECT_EQ(agent->sessions()[0].received, kWakeKeyboard) << "and sent nothing else";
}

TEST_F(ProbeAgainstFakeAgent, ClipWatchReportsASessionTheAgentEnded) {
    test::FakeAgentOptions options;
    options.copies = {"last words"};
    // The command below gets no --seconds, so it is the agent's close that ends the watch. The
    // text received before it must still be printed, though the exit status is 1.
    options.endAfterCopies = true;
    start(options);
    auto r = probeCommand({"clip-watch", test::kProbeHost});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "\"last words\"\n");
    EXPECT_EQ(r.err,
              "quorvane-probe: the agent ended the session (did another Mac or probe connect "
              "to it?)\n");
}

TEST_F(ProbeAgainstFakeAgent, EachCommandSendsExactlyItsMessages) {
    start();
    struct Case {
        std::vector<std::string> args;
        std::string bytes;  // what the agent receives after the authentication
        std::string out;
    };
    // Eleven characters, two of which take two bytes each, give 13, the 0d in the expected length.
    // A count of characters would send 0b instead.
    const std::string text = "h\u00e9llo w\u00f6rld";  // 13 bytes of UTF-8
    // Key and pointer messages are 8 bytes long, so "Ok" makes 48: the wake pair, then a press and
    // a release for each letter, with 02 in the second byte of the O press for Shift. In the move,
    // -2 is ff fe and 300 is 01 2c (256 + 44). The explicit lengths keep the zero bytes.
    const Case cases[] = {
        {{"clip-send", test::kProbeHost, text, "--seconds", "0"},
         kWakeKeyboard + std::string("c\0\0\0\x0d", 5) + text,
         "sent 13 bytes to the PC's clipboard\n"},
        {{"clip-send", test::kProbeHost, "", "--seconds=0"},
         kWakeKeyboard + std::string("c\0\0\0\0", 5),
         "sent 0 bytes to the PC's clipboard\n"},
        {{"type", test::kProbeHost, "Ok"},
         std::string("k\x02\0\0\0\0\0\0"
                     "k\0\0\0\0\0\0\0"
                     "k\x02\x12\0\0\0\0\0"
                     "k\0\0\0\0\0\0\0"
                     "k\0\x0e\0\0\0\0\0"
                     "k\0\0\0\0\0\0\0",
                     48),
         "typed 2 characters\n"},
        {{"move", test::kProbeHost, "-2", "300"},
         kWakePointer + std::string("m\0\xff\xfe\x01\x2c\0\0", 8),
         "moved the pointer by -2, 300\n"},
        {{"click", test::kProbeHost, "right"},
         kWakePointer + std::string("m\x02\0\0\0\0\0\0m\0\0\0\0\0\0\0", 16),
         "clicked the right button\n"},
    };
    size_t sessions = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = probeCommand(c.args);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        ASSERT_TRUE(agent->waitForSessions(++sessions));
        EXPECT_EQ(agent->sessions().back().received, c.bytes);
    }
}

TEST_F(ProbeAgainstFakeAgent, ClipSendKeepsTheSessionWhileThePcMayPaste) {
    start();
    auto r = probeCommand({"clip-send", test::kProbeHost, "keep me", "--seconds", "1.5"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out,
              "sent 7 bytes to the PC's clipboard; the PC can paste them for 1.5 s, while this "
              "session lasts\n");
    ASSERT_TRUE(agent->waitForSessions(1));
    EXPECT_GE(agent->sessions()[0].lasted, 1500ms);
    // The message is 5 bytes of type and length plus 7 of text, hence 12.
    EXPECT_EQ(agent->sessions()[0].received, kWakeKeyboard + std::string("c\0\0\0\x07keep me", 12));
}

TEST_F(ProbeAgainstFakeAgent, RecordWritesTheStreamAndNamesItsLevelAndTone) {
    test::FakeAgentOptions options;
    // Half a second more than is recorded, so the probe has to stop by itself at 2 seconds. The
    // peak is 20·log10(0.25) = -12.04 dBFS, and the RMS of a sine lies 3.01 dB lower, at -15.05.
    options.audio = toneBytes(2.5, 440, 0.25);
    start(options);
    const fs::path wav = home.path() / "heard.wav";
    auto r = probeCommand({"record", test::kProbeHost, "--seconds", "2", "--out", wav.string()});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "recorded 2.00 s to " + wav.string() +
                         " (48000 Hz, 2 channels, 32-bit float)\n"
                         "level: -15.05 dBFS RMS, -12.04 dBFS peak\n"
                         "main frequency: 440.0 Hz\n");
    // The file is the header for 96000 frames, then the stream's first two seconds.
    EXPECT_TRUE(test::readFile(wav) ==
                probe::floatWavHeader(48000, 2, 96000) + options.audio.substr(0, 96000 * 8));
}

TEST_F(ProbeAgainstFakeAgent, RecordSaysWhyTheStreamFellShort) {
    struct Case {
        const char* what;
        std::string header;
        std::string audio;
        bool ends;
        std::string err;
        // Zero is a real result, a file with a header and no frames, so the absence of a file
        // needs a value of its own.
        uint32_t frames;  // in the file; -1 for no file
    };
    const std::string header(kAudioHeader.begin(), kAudioHeader.end());
    const Case cases[] = {
        {"the stream ends", header, toneBytes(1, 1000, 0.5), true,
         "the agent ended the audio stream after 1.00 s (did another Mac or probe start "
         "listening?)",
         48000},
        {"no audio comes", header, "", false,
         "no audio came for 5 seconds after 0.00 s (is the agent's sound capture running?)", 0},
        {"another format", std::string("\x61\x44\xac\x00\x00\x02\x10\x01", 8), "", false,
         "unexpected audio header 61 44 ac 00 00 02 10 01 (expected 48 kHz stereo float)",
         uint32_t(-1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakeAgentOptions options;
        options.audioHeader = c.header;
        options.audio = c.audio;
        options.endAfterAudio = c.ends;
        agent.reset();
        start(options);
        const fs::path wav = home.path() / "short.wav";
        // A file left by an earlier case would make the check for no file fail. Removing a path
        // that does not exist is no error, as in the first case.
        fs::remove(wav);
        auto r =
            probeCommand({"record", test::kProbeHost, "--seconds", "3", "--out", wav.string()});
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.err, "quorvane-probe: " + c.err + "\n");
        if (c.frames == uint32_t(-1)) {
            EXPECT_FALSE(fs::exists(wav));
            continue;
        }
        // What did come is a whole, valid file.
        EXPECT_TRUE(test::readFile(wav) ==
                    probe::floatWavHeader(48000, 2, c.frames) + c.audio.substr(0, c.frames * 8u));
    }
}

}  // namespace
}  // namespace qv
