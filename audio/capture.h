// The capture of what the PC plays: a record stream from the monitor source of the default
// sink through PulseAudio's simple interface, 32-bit float stereo at 48 kHz, fed chunk by
// chunk (3280 bytes, about 8.5 ms) into the audio ring. While the sink is not playing
// (SinkStatePoller::sinkIsRunning), each chunk is replaced by silence of the same length.
//
// A recording stream lights the desktop's microphone indicator and keeps the sound server's
// graph and the sound card awake, so the stream is open only while an audio client listens:
// the first addListener() opens it, and it closes `linger` after the last removeListener()
// (a quick reconnect finds it still open). While wanted, a failed attempt is logged and
// retried every second, and an attempt ends (to start again on the new sink) as soon as a
// poll finds another default sink than the one it records.
//
// Thread contract: one capture task owns the PulseAudio connection and is the ring's only
// writer. addListener() and removeListener() may come from any thread; they take the
// capture's mutex, which the task takes only between reads to look at them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/ring.h"
#include "audio/sink.h"
#include "base/task.h"

namespace qv {

// The stream's units: one read, and the fragment asked of the server.
inline constexpr size_t kCaptureChunkBytes = 3280;  // 410 frames of 8 bytes
inline constexpr uint32_t kCaptureFragmentBytes = 3072;
inline constexpr int kCaptureFragmentMs = 8;

struct CaptureOptions {
    // How long the stream stays open after the last client has gone.
    std::chrono::milliseconds linger{3000};
    // The pause after a failed attempt.
    std::chrono::milliseconds restartDelay{1000};
};

class PersistentCapture {
  public:
    PersistentCapture(const PersistentCapture&) = delete;
    PersistentCapture& operator=(const PersistentCapture&) = delete;

    void addListener();
    void removeListener();

  private:
    friend std::unique_ptr<PersistentCapture> startPersistentCapture(AudioRing&, SinkStatePoller&,
                                                                     CaptureOptions);
    enum class AttemptEnd { Failed, NoListener, SinkChanged, Stopped };
    using Clock = std::chrono::steady_clock;

    PersistentCapture(AudioRing& ring, SinkStatePoller& sink, CaptureOptions options)
        : ring_(ring), sink_(sink), options_(options) {}
    void run(const std::stop_token& stop);
    AttemptEnd runPulseCaptureOnce(const std::stop_token& stop);
    // Why a running attempt must end now, if it must (taken between two reads).
    std::optional<AttemptEnd> reasonToEnd(const std::stop_token& stop, const std::string& sinkName,
                                          uint64_t pollBefore);
    bool wanted() const;  // under mu_

    AudioRing& ring_;
    SinkStatePoller& sink_;
    const CaptureOptions options_;

    std::mutex mu_;
    std::condition_variable_any wake_;
    int listeners_ = 0;                // under mu_
    Clock::time_point lingerUntil_{};  // under mu_
    // Last: destroyed first, its stop request ends the attempt and the join waits for it
    // before the members it uses go (the agent's capture lives for ever).
    Task task_;
};

// Starts the capture task and returns at once; the stream opens with the first listener.
std::unique_ptr<PersistentCapture> startPersistentCapture(AudioRing& ring, SinkStatePoller& sink,
                                                          CaptureOptions options = {});

}  // namespace qv
