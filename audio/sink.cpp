#include "audio/sink.h"

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/subscribe.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/process.h"

namespace qv {
namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view text) {
    const size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// One `pactl` run; its standard output when asked for. A non-zero exit is the error
// "exit status N", an end by a signal "signal: NAME".
Result<std::string> runPactl(std::vector<std::string> args, bool keepOutput,
                             std::chrono::milliseconds timeout = kPactlTimeout) {
    if (timeout <= std::chrono::milliseconds::zero())
        return Error("pactl not run: its step had no time left", ErrorKind::TimedOut);
    args.insert(args.begin(), "pactl");
    // A sound server that hangs must not hold up a poll, a session or the way out.
    ProcessOptions options{
        .captureStdout = keepOutput, .extraEnvironment = {"LC_ALL=C"}, .timeout = timeout};
    auto ran = runProcess(args, options);
    if (!ran)
        return ran.error();
    if (ran->exited && ran->exitStatus != 0) {
        std::string text = "exit status ";
        text += std::to_string(ran->exitStatus);
        return Error(std::move(text));
    }
    if (!ran->exited) {
        const char* name = sigdescr_np(ran->signal);
        std::string text = "signal: ";
        text += name != nullptr ? std::string(name) : std::to_string(ran->signal);
        return Error(std::move(text));
    }
    return std::move(ran->stdoutText);
}

// How often the watch tries the sound server again while it is away.
constexpr std::chrono::seconds kWatchRetry{1};
// How long after an event the poller goes on polling every interval: a new stream's sink
// reads as running about a tenth of a second after the stream's own event.
constexpr std::chrono::seconds kSettling{1};

struct MainloopFree {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextEnd {
    void operator()(pa_context* context) const {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};

}  // namespace

std::chrono::milliseconds PactlDeadline::left() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end_ -
                                                                 std::chrono::steady_clock::now());
}

std::string defaultSinkName(std::chrono::milliseconds timeout) {
    auto out = runPactl({"get-default-sink"}, true, timeout);
    if (!out) {
        log("pactl get-default-sink failed: ", out.error());
        return "";
    }
    return std::string(trim(*out));
}

std::optional<bool> sinkIsMuted(const std::string& sinkName, std::chrono::milliseconds timeout) {
    if (sinkName.empty())
        return std::nullopt;
    auto out = runPactl({"get-sink-mute", sinkName}, true, timeout);
    if (!out) {
        log("pactl get-sink-mute failed: ", out.error());
        return std::nullopt;
    }
    return out->find("yes") != std::string::npos;
}

Result<void> setSinkMute(const std::string& sinkName, bool mute,
                         std::chrono::milliseconds timeout) {
    if (sinkName.empty())
        return {};
    auto done = runPactl({"set-sink-mute", sinkName, mute ? "1" : "0"}, false, timeout);
    if (!done) {
        log("pactl set-sink-mute failed: ", done.error());
        return done.error();
    }
    return {};
}

std::string sinkStateFromPactlList(std::string_view listing, std::string_view sinkName) {
    std::string_view name, state;
    size_t start = 0;
    while (start <= listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string_view::npos)
            end = listing.size();
        const std::string_view line = trim(listing.substr(start, end - start));
        start = end + 1;
        if (line.empty()) {
            if (name == sinkName)
                return std::string(state);
            name = {};
            state = {};
        } else if (startsWith(line, "State:")) {
            state = trim(line.substr(6));
        } else if (startsWith(line, "Name:")) {
            name = trim(line.substr(5));
        }
    }
    return name == sinkName ? std::string(state) : std::string();
}

std::unique_ptr<SinkStatePoller> startSinkStatePoller(std::chrono::milliseconds interval) {
    std::unique_ptr<SinkStatePoller> poller(new SinkStatePoller(interval));
    auto task = Task::start([p = poller.get()](std::stop_token stop) { p->run(stop); });
    if (task)
        poller->task_ = std::move(task).value();
    else  // the flag then stays as it starts; audio still streams
        log("sink-state poller not started: ", task.error());
    // Without the watch the poller polls every interval, as it does while the server is away.
    if (auto watch = Task::start([p = poller.get()](std::stop_token stop) { p->watch(stop); }))
        poller->watch_ = std::move(watch).value();
    return poller;
}

bool SinkStatePoller::sinkIsRunning() {
    std::shared_lock lock(rw_);
    return sinkRunning_;
}

SinkStatePoller::DefaultSink SinkStatePoller::defaultSink() {
    std::shared_lock lock(rw_);
    return default_;
}

void SinkStatePoller::addListener() {
    {
        std::lock_guard lock(mu_);
        ++listeners_;
    }
    wake_.notify_all();
}

void SinkStatePoller::removeListener() {
    std::lock_guard lock(mu_);
    --listeners_;
}

void SinkStatePoller::poll() {
    const uint64_t number = ++pollsBegun_;
    const PactlDeadline deadline;
    auto defaultSink = runPactl({"get-default-sink"}, true, deadline.left());
    if (!defaultSink)
        return;
    const std::string name(trim(*defaultSink));
    if (name.empty())
        return;
    {
        std::unique_lock lock(rw_);
        default_ = DefaultSink{name, number};
    }
    auto listing = runPactl({"list", "sinks"}, true, deadline.left());
    if (!listing)
        return;
    const bool running = sinkStateFromPactlList(*listing, name) == "RUNNING";
    std::unique_lock lock(rw_);
    sinkRunning_ = running;
}

void SinkStatePoller::run(const std::stop_token& stop) {
    poll();
    std::unique_lock lock(mu_);
    bool followedAtOnce = false;  // the last poll came straight after the one before
    for (;;) {
        // Asleep while nobody listens: the flag matters only to a client.
        if (!wake_.wait(lock, stop, [&] { return listeners_ > 0; }))
            return;
        changed_ = false;  // an event from here on asks for the poll after this one
        const auto began = std::chrono::steady_clock::now();
        lock.unlock();
        poll();
        lock.lock();
        // A stream tells of itself as it connects and again as it starts: an event that came
        // during a poll usually means the sink runs by now, so the next poll follows at once,
        // though never twice in a row (a storm of events, a volume slider dragged, still
        // costs no more than two polls an interval).
        if (watching_ && changed_ && !followedAtOnce) {
            followedAtOnce = true;
            continue;
        }
        followedAtOnce = false;
        // With the server's events, until one tells of a change (or the last client goes,
        // or the events stop), but every interval for kSettling after an event: a sink reads
        // as running only some time after a stream starts playing into it, and while its
        // monitor is recorded (as it is while a Mac listens) the server tells of no change
        // of the sink's own state, only of the stream's. Without events, every interval.
        // Only a stop cuts an interval short.
        if (watching_) {
            if (std::chrono::steady_clock::now() >= lastEvent_ + kSettling) {
                (void)wake_.wait(lock, stop,
                                 [&] { return changed_ || listeners_ == 0 || !watching_; });
            }
            // At most one poll an interval, however many events come.
            (void)wake_.wait_until(lock, stop, began + interval_, [] { return false; });
        } else {
            (void)wake_.wait_for(lock, stop, interval_, [] { return false; });
        }
        if (stop.stop_requested())
            return;
    }
}

void SinkStatePoller::sinkChanged() {
    {
        std::lock_guard lock(mu_);
        changed_ = true;
        lastEvent_ = std::chrono::steady_clock::now();
    }
    wake_.notify_all();
}

void SinkStatePoller::setWatching(bool watching) {
    {
        std::lock_guard lock(mu_);
        watching_ = watching;
        changed_ = true;  // what happened before the events began (or after they stopped)
    }
    wake_.notify_all();
}

void SinkStatePoller::watch(const std::stop_token& stop) {
    do {
        watchConnection(stop);
        setWatching(false);
    } while (!waitForStop(stop, kWatchRetry));
}

// One connection to the sound server, on this task's own libpulse main loop, until the
// connection ends or a stop is requested.
void SinkStatePoller::watchConnection(const std::stop_token& stop) {
    std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
    if (!loop)
        return;
    std::unique_ptr<pa_context, ContextEnd> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), "Quorvane sink watch"));
    if (!context)
        return;
    // A stop interrupts the loop's wait; the loop then sees the request. Declared after the
    // loop, it is gone before the loop is freed.
    std::stop_callback wakeOnStop(stop, [l = loop.get()] { pa_mainloop_wakeup(l); });
    pa_context_set_subscribe_callback(
        context.get(),
        [](pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
            static_cast<SinkStatePoller*>(self)->sinkChanged();
        },
        this);
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return;
    bool subscribing = false;
    while (!stop.stop_requested()) {
        const pa_context_state_t state = pa_context_get_state(context.get());
        if (!PA_CONTEXT_IS_GOOD(state))
            return;
        if (state == PA_CONTEXT_READY && !subscribing) {
            subscribing = true;
            pa_operation* subscribed = pa_context_subscribe(
                context.get(),
                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                    PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                    PA_SUBSCRIPTION_MASK_SERVER),
                [](pa_context*, int success, void* self) {
                    if (success)
                        static_cast<SinkStatePoller*>(self)->setWatching(true);
                },
                this);
            if (subscribed == nullptr)
                return;
            pa_operation_unref(subscribed);
        }
        if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0)
            return;
    }
}

}  // namespace qv
