#include "tests/audio/click_timing.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace qv::test {
namespace {

constexpr size_t kBlockFrames = 48;  // 1 ms at 48 kHz
constexpr float kClickLevel = 0.5f;
constexpr float kLoud = 0.1f;
constexpr double kBytesPerSecond = 48000.0 * 8;

pa_simple* stream(void* opened) {
    return static_cast<pa_simple*>(opened);
}

}  // namespace

ClickPlayer::ClickPlayer(const std::string& sink) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = 48000;
    spec.channels = 2;
    // A buffer of 10 ms: each write returns about when the one before it starts to play, so
    // the time of a click's write is that of its playing, give or take those 10 ms.
    pa_buffer_attr attributes{};
    attributes.maxlength = UINT32_MAX;
    attributes.tlength = 3840;
    attributes.prebuf = UINT32_MAX;
    attributes.minreq = UINT32_MAX;
    attributes.fragsize = UINT32_MAX;
    int error = 0;
    stream_ = pa_simple_new(nullptr, "click player", PA_STREAM_PLAYBACK, sink.c_str(), "clicks",
                            &spec, nullptr, &attributes, &error);
    if (stream_ == nullptr)
        throw std::runtime_error(std::string("click player: ") + pa_strerror(error));
    thread_ = std::thread([this] { play(); });
}

ClickPlayer::~ClickPlayer() {
    running_ = false;
    thread_.join();
    pa_simple_free(stream(stream_));
}

void ClickPlayer::play() {
    const std::vector<float> silence(kBlockFrames * 2, 0.0f), loud(kBlockFrames * 2, kClickLevel);
    int error = 0;
    while (running_) {
        const bool clicking = wanted_.exchange(false);
        const auto& block = clicking ? loud : silence;
        if (pa_simple_write(stream(stream_), block.data(), block.size() * sizeof(float), &error) <
            0)
            return;  // the sound server went: the measurement finds no click and says so
        if (clicking) {
            std::lock_guard lock(mu_);
            clickedAt_ = Clock::now();
        }
    }
}

void ClickPlayer::click() {
    {
        std::lock_guard lock(mu_);
        clickedAt_.reset();
    }
    wanted_ = true;
}

std::optional<ClickPlayer::Clock::time_point> ClickPlayer::clickedAt() {
    std::lock_guard lock(mu_);
    return clickedAt_;
}

Result<double> clickLateness(MacClient& mac, ClickPlayer& player,
                             const std::function<bool()>& startsNow,
                             std::chrono::milliseconds timeout) {
    using Clock = ClickPlayer::Clock;
    std::optional<Clock::time_point> first;
    size_t before = 0;  // sample bytes the Mac plays before the click, from the first chunk on
    for (;;) {
        auto chunk = mac.readRecord();
        if (!chunk)
            return Error::wrap("audio channel", chunk.error());
        if (!first) {
            if (!startsNow())
                continue;
            first = Clock::now();
            player.click();
        } else if (Clock::now() - *first > timeout) {
            return Error("no click within the time limit (" + std::to_string(before / 3280) +
                         " chunks since the first, the click " +
                         (player.clickedAt() ? "played" : "not played") + ")");
        }
        for (size_t at = 0; at + 4 <= chunk->size(); at += 4) {
            float sample;
            std::memcpy(&sample, chunk->data() + at, sizeof sample);
            if (std::fabs(sample) <= kLoud)
                continue;
            const auto clicked = player.clickedAt();
            if (!clicked)
                return Error("a loud sample before the click was played");
            // The frame that holds the sample starts the click.
            before += at - at % 8;
            const auto played =
                *first + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                             static_cast<double>(before) / kBytesPerSecond));
            return std::chrono::duration<double>(played - *clicked).count();
        }
        before += chunk->size();
    }
}

}  // namespace qv::test
