#include "audio/audio_server.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/task.h"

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
        .backOff = {.first = kExhaustedPause,
                    .longest = kExhaustedPause,
                    .onlyWhenExhausted = true},
    };
}

Result<void> sendAudioHeader(Stream& stream) {
    return stream.write(kAudioHeader);
}

void SinkMuteKeeper::reserve() {
    ++reserved_;
}

std::optional<std::string> SinkMuteKeeper::holdSink(const std::string& name,
                                                    const PactlDeadline& deadline) {
    auto found = held_.find(name);
    if (found != held_.end()) {
        // Muted by an earlier client that is still here or has just left, or left behind
        // by this one: its saved state is the one from before any client, and it stays.
        ++found->second.holders;
        (void)setSinkMute(name, true, deadline.left());
        return name;
    }
    if (auto muted = sinkIsMuted(name, deadline.left())) {
        held_[name] = Held{*muted, 1};
        (void)setSinkMute(name, true, deadline.left());
        return name;
    }
    return std::nullopt;
}

std::optional<std::string> SinkMuteKeeper::acquire() {
    std::lock_guard lock(mu_);
    const PactlDeadline deadline;
    --reserved_;
    std::optional<std::string> hold;
    if (!exiting_)
        hold = holdSink(defaultSinkName(deadline.left()), deadline);
    restoreUnheld(deadline);
    return hold;
}

std::optional<std::string> SinkMuteKeeper::follow(const std::optional<std::string>& hold,
                                                  const std::string& name) {
    std::lock_guard lock(mu_);
    if (exiting_ || name.empty() || hold == name)
        return hold;
    const PactlDeadline deadline;
    auto next = holdSink(name, deadline);
    if (!next)
        return hold;
    if (hold) {
        if (auto left = held_.find(*hold); left != held_.end())
            --left->second.holders;
    }
    restoreUnheld(deadline);
    return next;
}

void SinkMuteKeeper::cancel() {
    std::lock_guard lock(mu_);
    --reserved_;
    restoreUnheld(PactlDeadline());
}

void SinkMuteKeeper::release(const std::optional<std::string>& hold) {
    std::lock_guard lock(mu_);
    if (hold) {
        auto found = held_.find(*hold);
        if (found != held_.end())
            --found->second.holders;
    }
    restoreUnheld(PactlDeadline());
}

void SinkMuteKeeper::restoreUnheld(const PactlDeadline& deadline) {
    // A client that has taken over will mute straight away; restoring first would let the
    // speakers play between the two, and could make it save our own mute as the earlier state.
    if (reserved_.load() > 0)
        return;
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->second.holders > 0) {
            ++it;
            continue;
        }
        (void)setSinkMute(it->first, it->second.savedMuted, deadline.left());
        it = held_.erase(it);
    }
}

void SinkMuteKeeper::restoreForExit(std::chrono::milliseconds wait) {
    // Tried every few milliseconds rather than through a timed mutex, whose timed lock
    // ThreadSanitizer does not see.
    std::unique_lock lock(mu_, std::defer_lock);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            log("sink mute state not restored: pactl does not answer");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exiting_ = true;
    // The restores share what is left of `wait`: however many sinks, the way out stays
    // within it.
    bool answered = true;
    for (const auto& [name, held] : held_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
            answered = false;
            break;
        }
        auto restored = setSinkMute(name, held.savedMuted, left);
        if (!restored && restored.error().is(ErrorKind::TimedOut)) {
            answered = false;
            break;
        }
    }
    if (!answered)
        log("sink mute state not restored: pactl does not answer");
    held_.clear();
}

void AudioServer::StopSignal::fire() {
    {
        std::lock_guard lock(mu);
        raised = true;
    }
    fired.notify_all();
}

void AudioServer::StopSignal::wait() {
    std::unique_lock lock(mu);
    fired.wait(lock, [&] { return raised; });
}

AudioServer::AudioServer(AudioRing& ring, PersistentCapture& capture, SinkStatePoller& sink)
    : ring_(ring), capture_(capture), sink_(sink) {}

AudioServer::~AudioServer() {
    {
        std::lock_guard lock(takeOverMu_);
        if (current_)
            current_->fire();
    }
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

std::shared_ptr<AudioServer::StopSignal> AudioServer::takeOver() {
    auto stop = std::make_shared<StopSignal>();
    std::lock_guard lock(takeOverMu_);
    mute_.reserve();  // before the previous client can see itself stopped
    if (current_)
        current_->fire();
    current_ = stop;
    return stop;
}

bool AudioServer::endClient() {
    std::lock_guard lock(takeOverMu_);
    if (!current_)
        return false;
    current_->fire();
    current_.reset();
    return true;
}

void AudioServer::serveAuthenticated(std::shared_ptr<Stream> connection) {
    log("audio client connected: ", connection->peerAddress());
    serveAudioClient(connection, takeOver());
}

void AudioServer::serveAudioClient(const std::shared_ptr<Stream>& connection,
                                   const std::shared_ptr<StopSignal>& stop) {
    if (auto sent = sendAudioHeader(*connection); !sent) {
        log("send audio header: ", sent.error());
        mute_.cancel();
        connection->close();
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

    Task watcher;
    if (auto started = Task::start(
            [stop, reader, connection](const std::stop_token&) {
                stop->wait();
                reader->close();
                connection->close();
            },
            "start watcher")) {
        watcher = std::move(started).value();
    } else {
        // Without a watcher a take-over could not end this client: end it now instead.
        log("audio client dropped: ", started.error());
        reader->close();
    }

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
    stop->fire();  // the watcher's work is done; let it go
    watcher.join();
}

void AudioServer::restoreSinkForExit() {
    mute_.restoreForExit(kExitRestoreWait);
}

}  // namespace qv
