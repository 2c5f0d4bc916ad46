// The PC's default output (the sound server's default sink), observed and controlled through
// the sound server's command-line tool `pactl`, one child process per question or change.
//
// Every `pactl` runs through the child-process helper (an argument vector, never a shell),
// with empty standard input, standard error discarded, the agent's environment and working
// directory, and LC_ALL=C added: its answers and labels are translated otherwise, and a
// German "ja" would read as "not muted". A run fails when the program cannot start, does not
// exit with status 0, or has not finished after kPactlTimeout (it is killed then: a sound
// server that hangs holds up nothing for longer); the output of a failed run is never used.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task.h"

namespace qv {

// How long one step with `pactl` runs may take in all (a poll, a client's muting, a
// restore); the server answers within milliseconds when it is well.
inline constexpr std::chrono::seconds kPactlTimeout{3};

// The time left of one step: each run of the step gets what the runs before it left, so a
// hung server holds the step up for kPactlTimeout in all however many runs it has. A run
// given no time left is not started and fails as timed out.
class PactlDeadline {
  public:
    explicit PactlDeadline(std::chrono::milliseconds total = kPactlTimeout)
        : end_(std::chrono::steady_clock::now() + total) {}
    std::chrono::milliseconds left() const;

  private:
    std::chrono::steady_clock::time_point end_;
};

// The default sink's name, trimmed; "" when `pactl get-default-sink` fails (logged as
// "pactl get-default-sink failed: %v").
std::string defaultSinkName(std::chrono::milliseconds timeout = kPactlTimeout);

// Whether the sink is muted: true when `pactl get-sink-mute` prints "yes" anywhere. nullopt
// when the state could not be read (empty name, which runs nothing, or a failed run, logged
// as "pactl get-sink-mute failed: %v"): a caller must then neither mute nor restore.
std::optional<bool> sinkIsMuted(const std::string& sinkName,
                                std::chrono::milliseconds timeout = kPactlTimeout);

// `pactl set-sink-mute NAME 1|0`, given `timeout` at most. An empty name runs nothing. A
// failure is logged as "pactl set-sink-mute failed: %v" and returned.
Result<void> setSinkMute(const std::string& sinkName, bool mute,
                         std::chrono::milliseconds timeout = kPactlTimeout);

// The text after "State:" in the block of `pactl list sinks` whose "Name:" is exactly
// `sinkName`; "" when no block has that name. Blocks end at blank lines and at the end of
// the listing; lines are trimmed (indentation, carriage returns) and labels compared exactly.
std::string sinkStateFromPactlList(std::string_view listing, std::string_view sinkName);

// The process-wide flag "the default sink is playing" (`sinkRunning`), which decides chunk by
// chunk whether the capture sends what it recorded or silence, kept current by polling
// `pactl get-default-sink` and `pactl list sinks`. A poll logs nothing; when a command fails
// or the name is empty the flag keeps its value; a sink missing from the listing, or in any
// state but exactly "RUNNING", reads as not playing. The flag starts true.
//
// A poll costs two child processes, so polls run only while an audio client listens:
// addListener() of the first client polls at once, and then the next poll waits for the
// sound server to tell of a change of a sink, of a stream playing into one, or of the
// default sink (its change events, which the watch task subscribes to through libpulse), at
// most one poll every `interval`; after an event the polls go on every `interval` for a
// second, since a sink's own state follows its new stream's event only later and, while its
// monitor is recorded, sends no event of its own.
// While those events cannot be had (no server, or one that does not send them), the poller
// falls back to polling every `interval` (plus the poll's own time). Once the last client
// has gone (removeListener()) the task sleeps. The task polls once as it starts, so that the
// flag and the name reflect the sink before the first client, without holding up whoever
// started it. The watch reconnects every second while the server is away.
//
// Thread contract: sinkIsRunning() and defaultSink() from any thread (the capture calls them
// for every chunk) under the read side of one reader-writer lock, which the poller's task,
// the only writer, takes for each assignment alone, never while a child runs. addListener()
// and removeListener() from any thread, and the watch task's events, under a separate mutex
// that only wakes the poller's task.
class SinkStatePoller {
  public:
    SinkStatePoller(const SinkStatePoller&) = delete;
    SinkStatePoller& operator=(const SinkStatePoller&) = delete;

    bool sinkIsRunning();

    // The default sink's name as the latest poll that read it found it ("" before any), and
    // the number of that poll.
    struct DefaultSink {
        std::string name;
        uint64_t poll = 0;
    };
    DefaultSink defaultSink();
    // The number of polls begun so far. A poll numbered above a value read here read the
    // sink after that moment.
    uint64_t pollsBegun() const { return pollsBegun_.load(); }

    void addListener();
    void removeListener();

  private:
    friend std::unique_ptr<SinkStatePoller> startSinkStatePoller(std::chrono::milliseconds);
    explicit SinkStatePoller(std::chrono::milliseconds interval) : interval_(interval) {}
    void poll();
    void run(const std::stop_token& stop);
    void watch(const std::stop_token& stop);
    void watchConnection(const std::stop_token& stop);
    void setWatching(bool watching);
    void sinkChanged();

    const std::chrono::milliseconds interval_;
    std::atomic<uint64_t> pollsBegun_{0};

    std::shared_mutex rw_;
    bool sinkRunning_ = true;  // under rw_
    DefaultSink default_;      // under rw_

    std::mutex mu_;
    std::condition_variable_any wake_;
    int listeners_ = 0;      // under mu_
    bool watching_ = false;  // under mu_: the server's change events arrive
    bool changed_ = false;   // under mu_: an event came since the last poll began
    std::chrono::steady_clock::time_point lastEvent_;  // under mu_
    // Last: destroyed first, they stop and join the tasks before the members they use go
    // (the agent's poller lives for the process).
    Task watch_;
    Task task_;
};

// Starts the polling task, whose first poll comes at once.
std::unique_ptr<SinkStatePoller> startSinkStatePoller(
    std::chrono::milliseconds interval = std::chrono::milliseconds(100));

}  // namespace qv
