#include "audio/capture.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "protocol/protocol.h"

namespace qv {
namespace {

constexpr const char* kClientName = "Pellisto Linux Agent";
constexpr const char* kStreamName = "System Audio Capture";
constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";

// The ring drops whole chunks when a Mac falls behind: a chunk with part of a frame would
// shift every later sample into the wrong channel.
static_assert(kCaptureChunkBytes % kAudioFrameBytes == 0, "a capture chunk holds whole frames");

// Zero bytes are silence in 32-bit float.
const std::array<uint8_t, kCaptureChunkBytes> kSilence{};

struct SimpleFree {
    void operator()(pa_simple* s) const { pa_simple_free(s); }
};
using SimplePtr = std::unique_ptr<pa_simple, SimpleFree>;

}  // namespace

std::unique_ptr<PersistentCapture> startPersistentCapture(AudioRing& ring, SinkStatePoller& sink,
                                                          CaptureOptions options) {
    std::unique_ptr<PersistentCapture> capture(new PersistentCapture(ring, sink, options));
    auto task = Task::start([c = capture.get()](std::stop_token stop) { c->run(stop); });
    if (task)
        capture->task_ = std::move(task).value();
    else  // clients then get their header and wait, connected, for audio that never comes
        log("pulse capture not started: ", task.error());
    return capture;
}

void PersistentCapture::addListener() {
    {
        std::lock_guard lock(mu_);
        ++listeners_;
    }
    wake_.notify_all();
}

void PersistentCapture::removeListener() {
    std::lock_guard lock(mu_);
    if (--listeners_ == 0)
        lingerUntil_ = Clock::now() + options_.linger;
}

bool PersistentCapture::wanted() const {
    return listeners_ > 0 || Clock::now() < lingerUntil_;
}

void PersistentCapture::run(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (!wake_.wait(lock, stop, [&] { return wanted(); }))
            return;
        lock.unlock();
        const AttemptEnd end = runPulseCaptureOnce(stop);
        lock.lock();
        if (end == AttemptEnd::Failed) {
            log("pulse capture exited, restarting in 1s");
            // Only a stop cuts the pause short.
            (void)wake_.wait_for(lock, stop, options_.restartDelay, [] { return false; });
            if (stop.stop_requested())
                return;
        }
    }
}

std::optional<PersistentCapture::AttemptEnd> PersistentCapture::reasonToEnd(
    const std::stop_token& stop, const std::string& sinkName, uint64_t pollBefore) {
    if (stop.stop_requested())
        return AttemptEnd::Stopped;
    {
        std::lock_guard lock(mu_);
        if (!wanted())
            return AttemptEnd::NoListener;
    }
    // Only a poll begun after this attempt chose its device can tell that the user picked
    // another output since; an older one may predate the choice.
    const SinkStatePoller::DefaultSink seen = sink_.defaultSink();
    if (seen.poll > pollBefore && !seen.name.empty() && seen.name != sinkName) {
        log("default sink changed to ", seen.name, ", pulse capture follows it");
        return AttemptEnd::SinkChanged;
    }
    return std::nullopt;
}

PersistentCapture::AttemptEnd PersistentCapture::runPulseCaptureOnce(const std::stop_token& stop) {
    const std::string sinkName = defaultSinkName();
    const uint64_t pollBefore = sink_.pollsBegun();
    const std::string device = sinkName.empty() ? kDefaultMonitor : sinkName + ".monitor";
    log("pulse capture target: ", device);

    // What the audio header announces to the Mac.
    static_assert(kAudioFormatFloat == 1 && kAudioBitsPerSample == 32,
                  "the header announces 32-bit little-endian floats");
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = kAudioSampleRate;
    spec.channels = kAudioChannels;
    pa_buffer_attr attributes{};
    attributes.maxlength = std::numeric_limits<uint32_t>::max();
    attributes.tlength = 0;
    attributes.prebuf = 0;
    attributes.minreq = 0;
    attributes.fragsize = kCaptureFragmentBytes;

    int error = 0;
    SimplePtr stream(pa_simple_new(nullptr, kClientName, PA_STREAM_RECORD, device.c_str(),
                                   kStreamName, &spec, nullptr, &attributes, &error));
    if (!stream) {
        log("pa_simple_new failed: ", pa_strerror(error));
        return AttemptEnd::Failed;
    }
    log("pulse capture connected (fragsize=", kCaptureFragmentBytes, "B / ", kCaptureFragmentMs,
        "ms)");

    std::vector<uint8_t> buffer(kCaptureChunkBytes);
    for (;;) {
        if (pa_simple_read(stream.get(), buffer.data(), buffer.size(), &error) < 0) {
            log("pa_simple_read failed: ", pa_strerror(error));
            return AttemptEnd::Failed;
        }
        if (sink_.sinkIsRunning()) {
            ring_.write(buffer);
        } else {
            ring_.write(kSilence);
        }
        if (auto end = reasonToEnd(stop, sinkName, pollBefore)) {
            if (*end == AttemptEnd::NoListener)
                log("pulse capture closed: no audio client");
            return *end;
        }
    }
}

}  // namespace qv
