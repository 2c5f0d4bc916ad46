/*
 * Rations log lines with two token buckets, one for lines and one for summaries, plus a count per
 * address. A note first turns finished minutes into summary lines, then finds or opens its
 * address's entry and either spends a token on the message or counts it. What gets no summary line
 * of its own flows into one shared total, told later in a single line. The note and the background
 * task share this state under one mutex, gather their lines in a local vector and log them after
 * unlocking.
 */
#include "admission/stranger_log.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>

#include "base/log.h"

namespace qv {
namespace {

std::string summaryOf(StrangerLog::Event event, uint64_t count, const std::string& host) {
    const std::string n = std::to_string(count);
    switch (event) {
        case StrangerLog::Event::FailedHandshake:
            return n + " more failed handshake" + (count == 1 ? "" : "s") + " from " + host +
                   " in the last minute";
        case StrangerLog::Event::UnpairedRefused:
            return n + " more unpaired Mac" + (count == 1 ? "" : "s") + " refused from " + host +
                   " in the last minute";
        case StrangerLog::Event::DialogOpen:
            return n + " more pairing request" + (count == 1 ? "" : "s") + " from " + host +
                   " refused in the last minute: a dialog was open";
    }
    return n;
}

}  // namespace

// Each limit is raised to at least 1: with zero sources, note() would take the front of an empty
// list, and a zero minute would make refill() divide by zero. Both buckets start full.
StrangerLog::StrangerLog(Limits limits, Now now, bool summarizeOnItsOwn)
    : limits_{std::max<size_t>(limits.perSource, 1), std::max<size_t>(limits.total, 1),
              std::max<size_t>(limits.summaries, 1), std::max<size_t>(limits.sources, 1),
              std::max(limits.minute, std::chrono::milliseconds(1))},
      now_(std::move(now)),
      ownTask_(summarizeOnItsOwn),
      lineTokens_(static_cast<double>(limits_.total)),
      summaryTokens_(static_cast<double>(limits_.summaries)),
      refilled_(now_()) {}

StrangerLog::~StrangerLog() = default;

// Tokens come back in proportion to elapsed time, fractions included: with the defaults, 1.5 s is
// 0.025 of a minute and returns 1 line token and half a summary token.
void StrangerLog::refill(Clock::time_point now) {
    const double minutes = std::chrono::duration<double>(now - refilled_).count() /
                           std::chrono::duration<double>(limits_.minute).count();
    if (minutes <= 0)
        return;
    refilled_ = now;
    lineTokens_ =
        std::min(static_cast<double>(limits_.total), lineTokens_ + minutes * limits_.total);
    summaryTokens_ = std::min(static_cast<double>(limits_.summaries),
                              summaryTokens_ + minutes * limits_.summaries);
}

// Adds a source's untold counts to the shared total; the caller still has to remove the source. An
// address that returns and is left out again counts twice.
void StrangerLog::leaveOut(const Source& source, Clock::time_point now) {
    uint64_t lines = 0;
    for (uint64_t n : source.left)
        lines += n;
    if (lines == 0)
        return;
    // The first addition sets the time, so later ones can't postpone the line.
    if (leftOutLines_ == 0)
        leftOutSince_ = now;
    leftOutLines_ += lines;
    ++leftOutSources_;
}

void StrangerLog::collectEnded(Clock::time_point now, std::vector<std::string>& lines) {
    refill(now);
    // Sources are appended as their minutes start and share one length, so the first unfinished
    // one ends the search.
    while (!sources_.empty() && sources_.front().since + limits_.minute <= now) {
        Source& source = sources_.front();
        bool told = true;
        for (size_t e = 0; e < source.left.size(); ++e) {
            if (source.left[e] == 0)
                continue;
            // Kinds already told are zeroed, so only the rest is left out: with one token, 5
            // failed handshakes get their line and 3 refusals join the total.
            if (summaryTokens_ < 1) {
                told = false;
                break;
            }
            summaryTokens_ -= 1;
            lines.push_back(summaryOf(static_cast<Event>(e), source.left[e], source.host));
            source.left[e] = 0;
        }
        if (!told)
            leaveOut(source, now);
        // The map entry goes first, because `source` refers into the list node that pop_front()
        // destroys.
        byHost_.erase(source.host);
        sources_.pop_front();
    }
    // This line costs no summary token; its own minute limits it.
    if (leftOutLines_ > 0 && leftOutSince_ + limits_.minute <= now) {
        lines.push_back(
            std::to_string(leftOutLines_) + (leftOutLines_ == 1 ? " more line" : " more lines") +
            " about connections that did not authenticate not logged, from " +
            std::to_string(leftOutSources_) + (leftOutSources_ == 1 ? " address" : " addresses"));
        leftOutLines_ = 0;
        leftOutSources_ = 0;
    }
}

void StrangerLog::note(Event event, const std::string& host, const std::string& message) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mu_);
        const auto now = now_();
        // Must precede the lookup, so that an address whose minute is over starts a new one.
        collectEnded(now, lines);
        // The task sleeps without a deadline while nothing is counted.
        const bool wasIdle = !nextEnd().has_value();
        auto found = byHost_.find(host);
        if (found == byHost_.end()) {
            if (sources_.size() >= limits_.sources) {
                // Full of addresses still in their minute: the oldest goes early, and what it
                // had left out is told in the line for everything left out.
                leaveOut(sources_.front(), now);
                byHost_.erase(sources_.front().host);
                sources_.pop_front();
            }
            sources_.push_back(Source{host, now, 0, {}});
            found = byHost_.emplace(host, std::prev(sources_.end())).first;
        }
        Source& source = *found->second;
        // With the defaults, three addresses sending 20 each in turn at one instant get 16, 16 and
        // 8 lines.
        if (source.written < limits_.perSource && lineTokens_ >= 1) {
            lineTokens_ -= 1;
            ++source.written;
            lines.push_back(message);
        } else {
            ++source.left[static_cast<size_t>(event)];
        }
        if (ownTask_)
            startSummarizing();
        if (wasIdle)
            changed_.notify_all();
    }
    for (const std::string& line : lines)
        logLine(line);
}

std::optional<StrangerLog::Clock::time_point> StrangerLog::nextEnd() const {
    std::optional<Clock::time_point> next;
    if (!sources_.empty())
        next = sources_.front().since + limits_.minute;
    if (leftOutLines_ > 0) {
        const auto leftOutEnd = leftOutSince_ + limits_.minute;
        next = next ? std::min(*next, leftOutEnd) : leftOutEnd;
    }
    return next;
}

void StrangerLog::startSummarizing() {
    if (task_.running())
        return;
    // Its thread takes no signal: they belong to the thread that waits for them.
    sigset_t all, before;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so the block must be in place before the
    // start.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    auto started = Task::start([this](std::stop_token stop) { summarizeOnItsOwn(stop); },
                               "stranger log summaries");
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // Without it the summaries come with the next note.
    if (started)
        task_ = std::move(*started);
}

void StrangerLog::summarizeOnItsOwn(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        // Only a note after an idle spell moves the next end earlier, and it wakes the wait.
        if (const auto next = nextEnd())
            changed_.wait_for(lock, stop, *next - now_(), [] { return false; });
        else
            changed_.wait(lock, stop, [&] { return nextEnd().has_value(); });
        std::vector<std::string> lines;
        collectEnded(now_(), lines);
        lock.unlock();
        for (const std::string& line : lines)
            logLine(line);
        lock.lock();
    }
}

}  // namespace qv
