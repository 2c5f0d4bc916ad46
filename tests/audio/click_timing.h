// How far behind the PC the Mac hears, measured with a click: a player keeps the sink
// running with silence and plays a click when asked, and the Mac's side reads the audio
// channel as fast as it can and finds the click in the stream.
//
// A Mac plays what it receives, in order and at the pace of audio. From the moment its
// first bytes after an outage arrive, it therefore plays the click after all the audio that
// came before it, however fast those bytes came; what it receives in a burst at once is
// audio it stays behind by. (When nothing comes for a while it plays on from the next
// arrival.) The click's lateness is the moment the Mac plays it less the moment it was
// played into the sink. Beside the same figure for a Mac that kept up, the difference is the
// old audio the outage left in the way.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tests/audio/mac_link.h"
#include "tests/support/mac_client.h"

namespace qv::test {

// Plays silence into `sink`, a millisecond at a time and at most 10 ms ahead of it, until
// it goes; each click() is played from its next millisecond on: 30 ms whose left channel
// rises in steps, so that any part of it tells when it began, and whose right channel tells
// which click it is (of the last 30).
class ClickPlayer {
  public:
    using Clock = std::chrono::steady_clock;

    // Throws std::runtime_error when the playback stream cannot be opened.
    explicit ClickPlayer(const std::string& sink);
    ~ClickPlayer();
    ClickPlayer(const ClickPlayer&) = delete;
    ClickPlayer& operator=(const ClickPlayer&) = delete;

    // Asks for a click and returns its number; any thread.
    int click();
    // When click `id` began to be written into the sink; nullopt until it was.
    std::optional<Clock::time_point> clickedAt(int id);

  private:
    void play();

    std::atomic<bool> running_{true};
    std::atomic<int> wanted_{-1};
    std::mutex mu_;
    std::vector<std::optional<Clock::time_point>> clickedAt_;  // under mu_, by number
    void* stream_ = nullptr;  // pa_simple, used by the player thread only
    std::thread thread_;
};

// Reads the audio channel's chunks and drops them until `startsNow()` is true after a chunk
// came (true at once: from the first chunk read); that chunk is the first the Mac plays. It
// plays them in order at the pace of audio, and after a gap in what came from the next
// arrival on. Then asks `player` for a click (another every 300 ms until one comes) and reads
// on, as fast as it can, to the first loud sample of a click, then past the click's end.
// Returns that click's lateness in seconds (see above), or an error when a read fails or no
// click arrives within `timeout` of the first chunk.
Result<double> clickLateness(MacClient& mac, ClickPlayer& player,
                             const std::function<bool()>& startsNow,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One outage of a Mac on `link` that listens on `mac`, and the old audio it left.
struct Outage {
    bool linkDrops = false;  // otherwise the Mac reads nothing
    std::chrono::milliseconds length{3000};
};
struct Backlog {
    double keptUp = 0;     // the click's lateness just before, the Mac keeping up
    double late = 0;       // ... after the outage
    double old = 0;        // late - keptUp: the old audio the Mac got at once
    double heldByMac = 0;  // of it, what the Mac's receive buffer held as it read again
};
// Reads 50 chunks and times a click, keeping up; then the outage, and a click timed from
// the first chunk after it. With the link dropped the Mac reads on throughout (its reads
// wait, as a Mac's do); the link goes down 300 ms into the outage's thread.
Result<Backlog> backlogAfter(MacClient& mac, ClickPlayer& player, MacLink& link,
                             const Outage& outage);

}  // namespace qv::test
