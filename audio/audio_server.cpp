#include "audio/audio_server.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/task.h"
#include "protocol/protocol.h"

namespace qv {
namespace {

// How long an ending process waits for a client's `pactl` run before it gives up restoring.
constexpr std::chrono::seconds kExitRestoreWait{3};
// The pause after an accept failed for want of descriptors or memory, so that an exhausted
// agent does not spin; every other failure is retried at once.
constexpr std::chrono::milliseconds kExhaustedPause{100};

}  // namespace

AcceptOptions AudioServerOptions::accept() const {
    return AcceptOptions{
        .errorText = "audio accept error: ",
        .keepAlive = false,
        .unacknowledgedLimit = unacknowledgedLimit,
        .unsentLimit = unsentLimit,
        .sendBuffer = sendBuffer,
        .backOff = {.first = kExhaustedPause,
                    .longest = kExhaustedPause,
                    .onlyWhenExhausted = true},
    };
}

Result<void> sendAudioHeader(Stream& stream) {
    return stream.write(kAudioHeader);
}

// One step's turn with the sink. Its ticket and its deadline are taken together under the
// mutex, so the steps' deadlines come in the order of their turns: every turn before this
// one ends by a deadline earlier than this step's, and the wait for it counts against this
// step's own kPactlTimeout. The wait has no time limit of its own: a step that gave up
// waiting would take effect out of order, and the earlier deadlines bound it already. The
// exit's turn goes ahead of any ticket.
class SinkMuteKeeper::Turn {
  public:
    explicit Turn(SinkMuteKeeper& keeper) : keeper_(keeper) {
        std::unique_lock lock(keeper_.mu_);
        const uint64_t ticket = keeper_.nextTicket_++;
        deadline_ = PactlDeadline();
        keeper_.turnEnded_.wait(lock, [&] { return !keeper_.busy_ && keeper_.serving_ == ticket; });
        keeper_.busy_ = true;
    }
    ~Turn() {
        {
            std::lock_guard lock(keeper_.mu_);
            keeper_.busy_ = false;
            ++keeper_.serving_;
        }
        keeper_.turnEnded_.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    const PactlDeadline& deadline() const { return deadline_; }

  private:
    SinkMuteKeeper& keeper_;
    PactlDeadline deadline_;
};

void SinkMuteKeeper::reserve() {
    ++reserved_;
}

bool SinkMuteKeeper::exiting() {
    std::lock_guard lock(mu_);
    return exiting_;
}

std::optional<std::string> SinkMuteKeeper::holdSink(const std::string& name,
                                                    const PactlDeadline& deadline) {
    bool known = false;
    {
        std::lock_guard lock(mu_);
        if (exiting_)
            return std::nullopt;
        if (auto found = held_.find(name); found != held_.end()) {
            // Muted by an earlier client that is still here or has just left, or left behind
            // by this one: its saved state is the one from before any client, and it stays.
            ++found->second.holders;
            known = true;
        }
    }
    if (known) {
        (void)setSinkMute(name, true, deadline.left());
        return name;
    }
    auto muted = sinkIsMuted(name, deadline.left());
    if (!muted)
        return std::nullopt;
    {
        std::lock_guard lock(mu_);
        // The exit began while the state was read: nothing mutes after it.
        if (exiting_)
            return std::nullopt;
        held_[name] = Held{*muted, 1};
    }
    (void)setSinkMute(name, true, deadline.left());
    return name;
}

std::optional<std::string> SinkMuteKeeper::acquire() {
    const Turn turn(*this);
    --reserved_;
    std::optional<std::string> hold;
    if (!exiting())
        hold = holdSink(defaultSinkName(turn.deadline().left()), turn.deadline());
    restoreUnheld(turn.deadline());
    return hold;
}

std::optional<std::string> SinkMuteKeeper::follow(const std::optional<std::string>& hold,
                                                  const std::string& name) {
    if (name.empty() || hold == name)
        return hold;
    const Turn turn(*this);
    auto next = holdSink(name, turn.deadline());
    if (!next)
        return hold;
    if (hold) {
        std::lock_guard lock(mu_);
        if (auto left = held_.find(*hold); left != held_.end())
            --left->second.holders;
    }
    restoreUnheld(turn.deadline());
    return next;
}

void SinkMuteKeeper::cancel() {
    const Turn turn(*this);
    --reserved_;
    restoreUnheld(turn.deadline());
}

void SinkMuteKeeper::release(const std::optional<std::string>& hold) {
    const Turn turn(*this);
    if (hold) {
        std::lock_guard lock(mu_);
        if (auto found = held_.find(*hold); found != held_.end())
            --found->second.holders;
    }
    restoreUnheld(turn.deadline());
}

void SinkMuteKeeper::restoreUnheld(const PactlDeadline& deadline) {
    // A client that has taken over will mute straight away; restoring first would let the
    // speakers play between the two, and could make it save our own mute as the earlier state.
    if (reserved_.load() > 0)
        return;
    std::vector<std::pair<std::string, bool>> unheld;
    {
        std::lock_guard lock(mu_);
        if (exiting_)
            return;  // the exit restores every held sink itself
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->second.holders > 0) {
                ++it;
                continue;
            }
            unheld.emplace_back(it->first, it->second.savedMuted);
            it = held_.erase(it);
        }
        restoring_ = !unheld.empty();
    }
    for (const auto& [name, savedMuted] : unheld)
        (void)setSinkMute(name, savedMuted, deadline.left());
    if (!unheld.empty()) {
        std::lock_guard lock(mu_);
        restoring_ = false;
    }
}

void SinkMuteKeeper::restoreForExit(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::map<std::string, Held> held;
    {
        std::unique_lock lock(mu_);
        exiting_ = true;
        // The step under way may be muting; restoring before it ends could leave the sink
        // muted after all. It ends by its own deadline, and the steps waiting behind it run
        // no pactl from now on, so the exit's turn comes next.
        if (!turnEnded_.wait_until(lock, deadline, [&] { return !busy_; })) {
            // Only a sink held, or one a step is restoring, is left as it should not be; a
            // step that is still reading mutes nothing any more.
            if (!held_.empty() || restoring_)
                log("sink mute state not restored: pactl does not answer");
            return;
        }
        busy_ = true;
        held.swap(held_);
    }
    // The restores share what is left of `wait`: however many sinks, the way out stays
    // within it.
    bool answered = true;
    for (const auto& [name, kept] : held) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
            answered = false;
            break;
        }
        auto restored = setSinkMute(name, kept.savedMuted, left);
        if (!restored && restored.error().is(ErrorKind::TimedOut)) {
            answered = false;
            break;
        }
    }
    {
        std::lock_guard lock(mu_);
        busy_ = false;
    }
    turnEnded_.notify_all();
    if (!answered)
        log("sink mute state not restored: pactl does not answer");
}

AudioServer::AudioServer(AudioRing& ring, PersistentCapture& capture, SinkStatePoller& sink)
    : ring_(ring), capture_(capture), sink_(sink) {}

AudioServer::~AudioServer() {
    (void)client_.end();
    std::unique_lock lock(tasksMu_);
    tasksEnded_.wait(lock, [&] { return tasks_ == 0; });
}

void AudioServer::taskEnded() {
    std::lock_guard lock(tasksMu_);
    --tasks_;
    tasksEnded_.notify_all();
}

void AudioServer::serveConnection(const std::string& peer, SecureAccept secureAccept) {
    {
        std::lock_guard lock(tasksMu_);
        ++tasks_;
    }
    auto started = startTask([this, secureAccept = std::move(secureAccept)] {
        if (auto connection = secureAccept())
            serveAuthenticated(std::move(connection));
        taskEnded();
    });
    if (!started) {
        log("audio connection from ", peer, " dropped: ", started.error());
        taskEnded();
    }
}

bool AudioServer::endClient() {
    return client_.end();
}

void AudioServer::serveAuthenticated(std::shared_ptr<Stream> connection) {
    log("audio client connected: ", connection->peerAddress());
    mute_.reserve();  // before the previous client can see itself stopped
    serveAudioClient(connection, client_.install());
}

void AudioServer::serveAudioClient(const std::shared_ptr<Stream>& connection,
                                   const std::stop_token& stop) {
    if (auto sent = sendAudioHeader(*connection); !sent) {
        log("send audio header: ", sent.error());
        mute_.cancel();
        connection->close();
        (void)client_.leave(stop);
        return;
    }

    // The capture's start (tens of milliseconds when its stream is closed) runs while the
    // sink is read and muted; the client's audio starts with the first chunk after that.
    capture_.addListener();
    std::optional<std::string> hold = mute_.acquire();
    // Only polls begun after the acquire read the default sink can tell of a change since.
    const uint64_t acquiredBefore = sink_.pollsBegun();
    sink_.addListener();
    // The default sink the mute last followed; a change is followed once, not per chunk.
    std::string followed = hold.value_or("");
    std::shared_ptr<AudioRingReader> reader = ring_.newReader();

    // A take-over or an end wakes the write or the read under way; a stop that came before
    // this point ends the client at once.
    const std::stop_callback endOnStop(stop, [&reader, &connection] {
        reader->close();
        connection->close();
    });

    while (AudioChunk chunk = reader->read()) {
        if (auto written = connection->write(*chunk); !written) {
            log("audio client write failed: ", written.error());
            break;
        }
        // The output the user picks while the Mac listens would play aloud: it is muted
        // too, and the one left gets its state back.
        if (auto current = sink_.defaultSink();
            current.poll > acquiredBefore && !current.name.empty() && current.name != followed) {
            hold = mute_.follow(hold, current.name);
            followed = std::move(current.name);
        }
    }

    capture_.removeListener();
    sink_.removeListener();
    mute_.release(hold);
    connection->close();
    (void)client_.leave(stop);
}

void AudioServer::restoreSinkForExit() {
    mute_.restoreForExit(kExitRestoreWait);
}

}  // namespace qv
