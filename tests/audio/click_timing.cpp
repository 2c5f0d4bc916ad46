#include "tests/audio/click_timing.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tests/audio/audio_fixture.h"

namespace qv::test {
namespace {

constexpr size_t kBlockFrames = 48;  // 1 ms at 48 kHz
// The click: 30 blocks, longer than three chunks, so that the ring's dropping of a chunk
// that a waiting writer did not take leaves some of it. Each block has a level of its own
// (0.2, 0.22, ... 0.78), which tells where in the click a sample is.
constexpr int kClickBlocks = 30;
constexpr float kFirstLevel = 0.2f;
constexpr float kLevelStep = 0.02f;
constexpr float kLoud = 0.1f;
constexpr std::chrono::milliseconds kAskAgain{300};

float levelOf(int step) {
    return kFirstLevel + kLevelStep * static_cast<float>(step);
}
// The step a click's level stands for; -1 for a level that is none.
long stepOf(float level) {
    const long step = std::lround((std::fabs(level) - kFirstLevel) / kLevelStep);
    return step >= 0 && step < kClickBlocks ? step : -1;
}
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
    const std::vector<float> silence(kBlockFrames * 2, 0.0f);
    std::vector<float> block(kBlockFrames * 2);
    int error = 0;
    while (running_) {
        const int id = wanted_.exchange(-1);
        const int blocks = id >= 0 ? kClickBlocks : 1;
        for (int k = 0; k < blocks; ++k) {
            if (id >= 0) {
                // Left: where in the click; right: which click.
                for (size_t frame = 0; frame < kBlockFrames; ++frame) {
                    block[2 * frame] = levelOf(k);
                    block[2 * frame + 1] = levelOf(id % kClickBlocks);
                }
            }
            const auto& written = id >= 0 ? block : silence;
            if (pa_simple_write(stream(stream_), written.data(), written.size() * sizeof(float),
                                &error) < 0)
                return;  // the sound server went: the measurement finds no click and says so
            if (id >= 0 && k == 0) {
                std::lock_guard lock(mu_);
                clickedAt_[static_cast<size_t>(id)] = Clock::now();
            }
        }
    }
}

int ClickPlayer::click() {
    int id;
    {
        std::lock_guard lock(mu_);
        id = static_cast<int>(clickedAt_.size());
        clickedAt_.emplace_back();
    }
    wanted_ = id;
    return id;
}

std::optional<ClickPlayer::Clock::time_point> ClickPlayer::clickedAt(int id) {
    std::lock_guard lock(mu_);
    if (id < 0 || static_cast<size_t>(id) >= clickedAt_.size())
        return std::nullopt;
    return clickedAt_[static_cast<size_t>(id)];
}

Result<double> clickLateness(MacClient& mac, ClickPlayer& player,
                             const std::function<bool()>& startsNow,
                             std::chrono::milliseconds timeout) {
    using Clock = ClickPlayer::Clock;
    std::optional<Clock::time_point> first;
    Clock::time_point playhead;  // where the Mac's playing has got to
    Clock::time_point asked;
    std::vector<int> clicks;  // asked for, in order
    for (;;) {
        auto chunk = mac.readRecord();
        if (!chunk)
            return Error::wrap("audio channel", chunk.error());
        const auto arrived = Clock::now();
        if (!first) {
            if (!startsNow())
                continue;
            first = playhead = arrived;
        } else if (arrived - *first > timeout) {
            return Error("no click within the time limit (" + std::to_string(clicks.size()) +
                         " asked for)");
        }
        // A link that comes back can stall again while it recovers (a retransmission timer
        // grown by the outage), and the ring then drops a click played meanwhile: another
        // one, which tells itself apart, until one comes.
        if (clicks.empty() || arrived - asked > kAskAgain) {
            clicks.push_back(player.click());
            asked = arrived;
        }
        // Played in order, at the pace of audio; after nothing came the Mac plays on from
        // when the next chunk came.
        const auto start = std::max(playhead, arrived);
        for (size_t at = 0; at + 8 <= chunk->size(); at += 8) {
            float left, right;
            std::memcpy(&left, chunk->data() + at, sizeof left);
            std::memcpy(&right, chunk->data() + at + 4, sizeof right);
            if (std::fabs(left) <= kLoud)
                continue;
            const long block = stepOf(left), id = stepOf(right);
            if (block < 0 || id < 0)
                return Error("a loud sample that is not a click's: " + std::to_string(left));
            std::optional<Clock::time_point> clicked;
            for (int number : clicks) {
                if (number % kClickBlocks == id)
                    clicked = player.clickedAt(number);
            }
            if (!clicked)
                return Error("a click that was not asked for, or not played yet");
            // The click began that many blocks before the sample (the chunks before it
            // may have been dropped).
            const double into = static_cast<double>(at) / kBytesPerSecond -
                                static_cast<double>(block) * kBlockFrames / 48000.0;
            const auto played = start + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(into));
            // The rest of the click is read here, not taken for the next one.
            for (;;) {
                auto rest = mac.readRecord();
                if (!rest)
                    return Error::wrap("audio channel", rest.error());
                if (allZero(*rest))
                    break;
            }
            return std::chrono::duration<double>(played - *clicked).count();
        }
        playhead =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(chunk->size()) / kBytesPerSecond));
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
