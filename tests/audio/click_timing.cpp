#include "tests/audio/click_timing.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tests/audio/audio_fixture.h"

namespace qv::test {
namespace {

constexpr size_t kBlockFrames = 48;  // 1 ms at 48 kHz
constexpr float kClickLevel = 0.5f;
constexpr float kLoud = 0.1f;
constexpr double kBytesPerSecond = 48000.0 * 8;

// The audio a TCP receive queue of `bytes` holds: each 3280-byte chunk travels as one TLS
// record of 22 bytes more.
double queuedSeconds(uint64_t bytes) {
    return static_cast<double>(bytes) * 3280.0 / 3302.0 / kBytesPerSecond;
}

uint16_t portOf(const std::string& address) {
    return static_cast<uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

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

Result<Backlog> backlogAfter(MacClient& mac, ClickPlayer& player, MacLink& link,
                             const Outage& outage) {
    const auto fromNow = [] { return true; };
    for (int i = 0; i < 50; ++i) {
        if (auto chunk = readChunk(mac); !chunk)
            return Error::wrap("audio channel", chunk.error());
    }
    auto keptUp = clickLateness(mac, player, fromNow);
    if (!keptUp)
        return Error::wrap("kept up", keptUp.error());

    Backlog backlog;
    backlog.keptUp = *keptUp;
    Result<double> late = Error("not measured");
    if (outage.linkDrops) {
        std::atomic<bool> over{false};
        std::thread dropping([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            link.setUp(false);
            std::this_thread::sleep_for(outage.length);
            over = true;  // before the link is up: nothing can have come since
            link.setUp(true);
        });
        late = clickLateness(mac, player, [&] { return over.load(); });
        dropping.join();
    } else {
        std::this_thread::sleep_for(outage.length);
        auto queued = link.receiveQueue(portOf(mac.localAddress()));
        if (!queued)
            return Error("the Mac's socket is not in its network's table");
        backlog.heldByMac = queuedSeconds(*queued);
        late = clickLateness(mac, player, fromNow);
    }
    if (!late)
        return Error::wrap("after the outage", late.error());
    backlog.late = *late;
    backlog.old = *late - *keptUp;
    return backlog;
}

}  // namespace qv::test
