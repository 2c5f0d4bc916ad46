/*
 * Feeds generated tones to SignalAnalyser and WavWriter and compares what comes out with values
 * worked out by formula or by hand. The stereo helper makes interleaved float samples that serve
 * both halves: the analyser takes them directly, while the writer takes their raw bytes and the
 * finished file is read back and decoded field by field. The signals are reproducible, since the
 * noise generator starts from a fixed seed at every call. The writer must be finished before its
 * file is read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <random>

#include "probe/signal_summary.h"
#include "probe/wav_writer.h"
#include "tests/support/environment.h"

namespace qv::probe {
namespace {

constexpr unsigned kRate = 48000;

// Interleaved stereo: each channel the sum of its tones, plus noise of the given amplitude.
struct Tone {
    double hz;
    double amplitude;
};
// The frame count is cut to a whole number: 0.05 s at 48000 gives 2400 frames, so 4800 samples. An
// empty tone list leaves that channel silent, or with noise alone.
std::vector<float> stereo(double seconds, const std::vector<Tone>& left,
                          const std::vector<Tone>& right, double noise = 0) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-noise, noise);
    auto frames = static_cast<size_t>(seconds * kRate);
    std::vector<float> samples(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        double t = static_cast<double>(i) / kRate;
        for (int channel = 0; channel < 2; ++channel) {
            // Drawn afresh for each sample, so the noise in the two channels differs even where
            // their tones are equal.
            double value = noise > 0 ? uniform(random) : 0;
            for (const auto& tone : channel == 0 ? left : right)
                value += tone.amplitude * std::sin(2 * std::numbers::pi * tone.hz * t + 0.3);
            samples[2 * i + channel] = static_cast<float>(value);
        }
    }
    return samples;
}

double dB(double amplitude) {
    return 20 * std::log10(amplitude);
}

TEST(SignalSummary, FindsTheLevelAndTheMainFrequency) {
    struct Case {
        const char* what;
        std::vector<float> samples;
        // Left out where the value depends on how the tones' phases meet or on the noise drawn.
        std::optional<double> rms, peak;  // expected, in dBFS, where a formula gives them
        double frequency;
    };
    const double a = 0.5;
    // The RMS is taken over both channels together. With the left one alone at 0.5, the mean
    // squares are 0.125 and 0, their mean is 0.0625 and the root 0.25, which is a / 2; the peak
    // stays 0.5. Two tones add by power: sqrt(0.16 + 0.01) / sqrt(2) is about 0.292, or -10.7 dB.
    const Case cases[] = {
        {"440 Hz on both channels", stereo(2, {{440, a}}, {{440, a}}), dB(a / std::sqrt(2)), dB(a),
         440},
        {"1 kHz, quieter", stereo(2, {{1000, 0.1}}, {{1000, 0.1}}), dB(0.1 / std::sqrt(2)), dB(0.1),
         1000},
        {"between bins", stereo(2, {{12345.6, a}}, {{12345.6, a}}), dB(a / std::sqrt(2)), dB(a),
         12345.6},
        {"low", stereo(2, {{50, a}}, {{50, a}}), dB(a / std::sqrt(2)), dB(a), 50},
        {"left only: half the power", stereo(2, {{440, a}}, {}), dB(a / 2), dB(a), 440},
        {"the louder of two tones", stereo(2, {{300, 0.4}, {2000, 0.1}}, {{300, 0.4}, {2000, 0.1}}),
         dB(std::sqrt(0.4 * 0.4 + 0.1 * 0.1) / std::sqrt(2)), std::nullopt, 300},
        {"tone in noise", stereo(2, {{750, 0.2}}, {{750, 0.2}}, 0.2), std::nullopt, std::nullopt,
         750},
        {"ten seconds", stereo(10, {{997, a}}, {{997, a}}), dB(a / std::sqrt(2)), dB(a), 997},
        {"0.1 s: the shortest segment", stereo(0.1, {{440, a}}, {{440, a}}), dB(a / std::sqrt(2)),
         dB(a), 440},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SignalAnalyser analyser(kRate, 2);
        analyser.add(c.samples);
        SignalSummary summary = analyser.summary();
        // A frame is one sample for each channel: 2 s is 192000 samples but 96000 frames.
        EXPECT_EQ(summary.frames, c.samples.size() / 2);
        // Fatal, because the optionals are dereferenced below.
        ASSERT_TRUE(summary.rmsDbfs && summary.peakDbfs);
        if (c.rms) {
            // 0.05 dB is about 0.6 % in amplitude.
            EXPECT_NEAR(*summary.rmsDbfs, *c.rms, 0.05);
        }
        if (c.peak) {
            EXPECT_NEAR(*summary.peakDbfs, *c.peak, 0.05);
        }
        ASSERT_TRUE(summary.mainFrequencyHz.has_value());
        // A long recording resolves a tone to a fraction of a hertz; 0.1 s to a few.
        double tolerance = summary.frames >= 65536 ? 0.1 : 3;
        // The 2 s cases have 96000 frames and get 0.1 Hz; the 0.1 s case has 4800 and gets 3 Hz.
        EXPECT_NEAR(*summary.mainFrequencyHz, c.frequency, tolerance);
    }
}

TEST(SignalSummary, SilenceAndVeryShortRecordingsHaveNoFrequency) {
    SignalAnalyser silence(kRate, 2);
    // One second: kRate frames of two samples. Silence has frames but no level, as the logarithm
    // of zero is not finite.
    silence.add(std::vector<float>(2 * kRate, 0.0f));
    SignalSummary quiet = silence.summary();
    EXPECT_EQ(quiet.frames, kRate);
    EXPECT_FALSE(quiet.rmsDbfs.has_value());
    EXPECT_FALSE(quiet.peakDbfs.has_value());
    EXPECT_FALSE(quiet.mainFrequencyHz.has_value());

    // Never fed: a summary may be asked for before any samples arrive.
    SignalAnalyser nothing(kRate, 2);
    EXPECT_EQ(nothing.summary().frames, 0u);
    EXPECT_FALSE(nothing.summary().rmsDbfs.has_value());

    SignalAnalyser brief(kRate, 2);
    // Long enough for a level but not for a frequency, whereas the 4800 frames of the shortest
    // case above do give one.
    brief.add(stereo(0.05, {{440, 0.5}}, {{440, 0.5}}));  // 2400 frames
    EXPECT_TRUE(brief.summary().rmsDbfs.has_value());
    EXPECT_FALSE(brief.summary().mainFrequencyHz.has_value());
}

TEST(SignalSummary, PiecesThatSplitFramesGiveTheSameSummary) {
    auto samples = stereo(3, {{620, 0.3}}, {{620, 0.2}}, 0.05);
    SignalAnalyser whole(kRate, 2);
    whole.add(samples);
    SignalAnalyser pieces(kRate, 2);
    // 1001 is odd, so the first piece ends after the left sample of frame 500 and the second
    // begins with its right one. The analyser has to carry the half frame over. The 288000 samples
    // make 288 pieces, the last of 713.
    for (size_t at = 0; at < samples.size(); at += 1001) {
        size_t n = std::min<size_t>(1001, samples.size() - at);
        pieces.add(std::span(samples).subspan(at, n));
    }
    auto a = whole.summary();
    auto b = pieces.summary();
    EXPECT_EQ(a.frames, b.frames);
    // Equal to within four units in the last place, much tighter than the 0.05 dB allowed above.
    EXPECT_DOUBLE_EQ(*a.rmsDbfs, *b.rmsDbfs);
    EXPECT_DOUBLE_EQ(*a.peakDbfs, *b.peakDbfs);
    EXPECT_DOUBLE_EQ(*a.mainFrequencyHz, *b.mainFrequencyHz);
}

// Goes from the highest byte down: 80 BB 00 00 becomes 0x0000BB80, 48000. The cast to uint8_t
// keeps a char such as 0x80 from being sign-extended over the higher bits. All four bytes must lie
// within the string.
uint32_t le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
}
uint16_t le16(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                                 static_cast<uint8_t>(bytes[at + 1]) << 8);
}

TEST(WavWriter, WritesAFloatWaveFileWithItsSizesFilledIn) {
    test::TempHome home;
    const std::string path = (home.path() / "tone.wav").string();
    auto samples = stereo(0.25, {{440, 0.5}}, {{880, 0.25}});
    std::string bytes(samples.size() * 4, '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());  // this machine is little-endian

    auto wav = WavWriter::create(path, 48000, 2);
    ASSERT_TRUE(wav.ok()) << wav.error();
    // Pieces as the network brings them; a part frame at the end is not written.
    for (size_t at = 0; at < bytes.size(); at += 3280) {
        // substr shortens the last piece. 3280 bytes are 410 frames of 8 bytes, so the 96000 bytes
        // go in as 29 full pieces and one of 880.
        auto piece = std::string_view(bytes).substr(at, 3280);
        ASSERT_TRUE(
            wav->append(std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()))
                .ok());
    }
    // Less than one 8-byte frame, so the append succeeds but the frame count stays at 12000.
    const uint8_t partFrame[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(wav->append(partFrame).ok());
    const uint32_t frames = static_cast<uint32_t>(samples.size() / 2);
    EXPECT_EQ(wav->frames(), frames);
    ASSERT_TRUE(wav->finish().ok());

    std::string file = test::readFile(path);
    // The header takes 58 bytes and each frame 8: 96058 here. Fatal, since the reads below rely on
    // the length.
    ASSERT_EQ(file.size(), 58 + frames * 8u);
    struct Field {
        size_t offset;
        const char* what;
        uint32_t value;
        int size;  // 2 or 4 bytes; 0 for a four-letter tag
        const char* tag;
    };
    // The offsets follow from the sizes: the fmt body starts at 20 and is 18 long, so "fact"
    // stands at 38; its 4-byte body starts at 46, so "data" stands at 50 and the samples at 58.
    // The RIFF size leaves out its own tag and size field, 8 bytes.
    const Field fields[] = {
        {0, "RIFF", 0, 0, "RIFF"},
        {4, "RIFF size", static_cast<uint32_t>(file.size() - 8), 4, nullptr},
        {8, "WAVE", 0, 0, "WAVE"},
        {12, "fmt", 0, 0, "fmt "},
        {16, "fmt size", 18, 4, nullptr},
        {20, "format: IEEE float", 3, 2, nullptr},
        {22, "channels", 2, 2, nullptr},
        {24, "rate", 48000, 4, nullptr},
        {28, "bytes per second", 384000, 4, nullptr},
        {32, "block align", 8, 2, nullptr},
        {34, "bits per sample", 32, 2, nullptr},
        {36, "extension size", 0, 2, nullptr},
        {38, "fact", 0, 0, "fact"},
        {42, "fact size", 4, 4, nullptr},
        {46, "frames", frames, 4, nullptr},
        {50, "data", 0, 0, "data"},
        {54, "data size", frames * 8, 4, nullptr},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.what);
        if (f.tag != nullptr) {
            EXPECT_EQ(file.substr(f.offset, 4), f.tag);
        } else if (f.size == 4) {
            EXPECT_EQ(le32(file, f.offset), f.value);
        } else {
            EXPECT_EQ(le16(file, f.offset), f.value);
        }
    }
    // Compared as a bool, so a mismatch prints the note and not 96000 bytes of samples.
    EXPECT_TRUE(file.compare(58, std::string::npos, bytes) == 0) << "the samples, unchanged";
    // The header built directly from the final frame count must match the one in the finished
    // file.
    EXPECT_EQ(floatWavHeader(48000, 2, frames), file.substr(0, 58));

    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(umask(0))));
}

TEST(WavWriter, ReportsWhatItCannotWrite) {
    test::TempHome home;
    auto intoDirectory = WavWriter::create(home.path().string(), 48000, 2);
    ASSERT_FALSE(intoDirectory.ok());
    EXPECT_EQ(intoDirectory.error().message(),
              "create " + home.path().string() + ": Is a directory");
    auto missingFolder = WavWriter::create((home.path() / "no" / "x.wav").string(), 48000, 2);
    ASSERT_FALSE(missingFolder.ok());
    EXPECT_NE(missingFolder.error().message().find("No such file or directory"), std::string::npos);

    // A full disk shows at the write that fails.
    if (std::filesystem::exists("/dev/full")) {
        // Opening this device succeeds and writing to it fails, so the error shows that create
        // already writes to the file.
        auto full = WavWriter::create("/dev/full", 48000, 2);
        ASSERT_FALSE(full.ok());
        EXPECT_EQ(full.error().message(), "write /dev/full: No space left on device");
    }
}

}  // namespace
}  // namespace qv::probe
