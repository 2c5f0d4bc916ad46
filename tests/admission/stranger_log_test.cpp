/*
 * Feeds a StrangerLog notes about connections that did not authenticate, then compares what
 * reaches the log with the lines expected. Most tests pass in a clock and drive the time
 * themselves: they set the clock, call note, and where summaries matter call summarize through
 * StrangerLogAccess. One test instead runs on real time with a shortened minute, to see the log's
 * own task at work. The last one replaces the log observer to find out, from inside a logging
 * call, whether the log's lock can be taken by another thread.
 */
#include "admission/stranger_log.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admission/stranger_log_testing.h"
#include "base/log.h"
#include "base/log_testing.h"
#include "tests/support/captured_log.h"
#include "tests/support/environment.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = StrangerLog::Clock;
using Event = StrangerLog::Event;

// A clock the test moves by hand.
struct HandClock {
    Clock::time_point now = Clock::time_point{} + 1000h;
    StrangerLog::Now function() {
        // The function keeps a pointer to this clock, so the clock must outlive the log and stay
        // where it is; the tests declare it before the log for that reason.
        return [this] { return now; };
    }
};

// While the limits allow, the message is written as it stands. Past them only the event and the
// host still show: the event picks the wording of the summary, the host is named in it.
struct Note {
    std::chrono::seconds at;  // from the start
    std::string host;
    Event event;
    std::string message;
};

// The number n stands where a port would, so each expected line shows which note was logged and
// which was only counted.
Note handshake(std::chrono::seconds at, const std::string& host, int n) {
    return {at, host, Event::FailedHandshake,
            "tls handshake from " + host + ":" + std::to_string(n) + " failed: EOF"};
}
Note unpaired(std::chrono::seconds at, const std::string& host, int n) {
    return {at, host, Event::UnpairedRefused,
            "refused unpaired Mac at " + host + ":" + std::to_string(n)};
}
Note dialogOpen(std::chrono::seconds at, const std::string& host, int n) {
    return {at, host, Event::DialogOpen,
            "pairing request from \"Pest\" at " + host + ":" + std::to_string(n)};
}

// Each case: the limits, the notes in time order, and the log's lines once `end` and the
// minute after it have come.
TEST(StrangerLog, LogsTheFirstLinesOfEachAddressAndOfAllThenCountsTheRestInSummaries) {
    struct Case {
        const char* what;
        StrangerLogLimits limits;
        std::vector<Note> notes;
        std::chrono::seconds end;
        std::vector<std::string> lines;
    };
    // The refill case, traced: a total of 3 comes back at one line per 20 s. Three notes at 0 s
    // use it up; at 10 s only half a line is back, so a:4 is counted; at 30 s one and a half are
    // back, so a:5 is logged; at 31 s about half is left, so a:6 is counted, which makes "2 more".
    // With one summary allowed, a's takes it, and b's two and c's one become "3 more lines" from 2
    // addresses.
    const std::vector<Case> cases = {
        {"within the limits every line is logged and nothing is summed up",
         {.perSource = 3, .total = 10},
         {handshake(0s, "a", 1), unpaired(1s, "a", 2), handshake(2s, "b", 3)},
         120s,
         {"tls handshake from a:1 failed: EOF", "refused unpaired Mac at a:2",
          "tls handshake from b:3 failed: EOF"}},
        {"beyond an address's few, one line per kind when its minute is over",
         {.perSource = 2, .total = 10},
         {handshake(0s, "a", 1), handshake(1s, "a", 2), handshake(2s, "a", 3), unpaired(3s, "a", 4),
          handshake(4s, "a", 5), dialogOpen(5s, "a", 6), dialogOpen(6s, "a", 7)},
         60s,
         {"tls handshake from a:1 failed: EOF", "tls handshake from a:2 failed: EOF",
          "2 more failed handshakes from a in the last minute",
          "1 more unpaired Mac refused from a in the last minute",
          "2 more pairing requests from a refused in the last minute: a dialog was open"}},
        {"a new minute of an address starts with its few again",
         {.perSource = 1, .total = 10},
         {handshake(0s, "a", 1), handshake(30s, "a", 2), handshake(61s, "a", 3),
          handshake(62s, "a", 4)},
         121s,
         {"tls handshake from a:1 failed: EOF", "1 more failed handshake from a in the last minute",
          "tls handshake from a:3 failed: EOF",
          "1 more failed handshake from a in the last minute"}},
        {"the total over all addresses holds many addresses to a few lines",
         {.perSource = 3, .total = 3},
         {handshake(0s, "a", 1), handshake(0s, "b", 2), handshake(0s, "c", 3),
          handshake(0s, "d", 4), handshake(0s, "e", 5), handshake(0s, "e", 6)},
         60s,
         {"tls handshake from a:1 failed: EOF", "tls handshake from b:2 failed: EOF",
          "tls handshake from c:3 failed: EOF", "1 more failed handshake from d in the last minute",
          "2 more failed handshakes from e in the last minute"}},
        {"the total comes back at its rate: a third of a minute brings a third of it",
         {.perSource = 9, .total = 3},
         {handshake(0s, "a", 1), handshake(0s, "a", 2), handshake(0s, "a", 3),
          handshake(10s, "a", 4), handshake(30s, "a", 5), handshake(31s, "a", 6)},
         31s,
         {"tls handshake from a:1 failed: EOF", "tls handshake from a:2 failed: EOF",
          "tls handshake from a:3 failed: EOF", "tls handshake from a:5 failed: EOF",
          "2 more failed handshakes from a in the last minute"}},
        {"beyond the summaries of a minute, one line tells the rest",
         {.perSource = 1, .total = 10, .summaries = 1},
         {handshake(0s, "a", 1), handshake(0s, "a", 2), handshake(0s, "b", 3),
          handshake(0s, "b", 4), unpaired(0s, "b", 5), handshake(0s, "c", 6),
          handshake(0s, "c", 7)},
         120s,
         {"tls handshake from a:1 failed: EOF", "tls handshake from b:3 failed: EOF",
          "tls handshake from c:6 failed: EOF", "1 more failed handshake from a in the last minute",
          "3 more lines about connections that did not authenticate not logged, from 2 "
          "addresses"}},
        {"a full table tells what its oldest address left out in the line for the rest",
         {.perSource = 1, .total = 10, .sources = 2},
         {handshake(0s, "a", 1), handshake(0s, "a", 2), handshake(1s, "b", 3),
          handshake(2s, "c", 4)},
         120s,
         {"tls handshake from a:1 failed: EOF", "tls handshake from b:3 failed: EOF",
          "tls handshake from c:4 failed: EOF",
          "1 more line about connections that did not authenticate not logged, from 1 address"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::CapturedLog logs;
        HandClock clock;
        const auto start = clock.now;
        StrangerLog log(c.limits, clock.function(), false);
        // Nothing calls summarize between notes, so where a case expects a summary before a later
        // note's line, as with the note at 61 s, note itself must write the finished minute first.
        for (const Note& note : c.notes) {
            clock.now = start + note.at;
            log.note(note.event, note.host, note.message);
        }
        clock.now = start + c.end;
        // Two calls, since a minute may still be running at the end: the case that ends at 31 s
        // has its summary due only by the second call, at 91 s. The comparison covers the order of
        // the lines too.
        StrangerLogAccess::summarize(log);
        clock.now += 60s;
        StrangerLogAccess::summarize(log);
        EXPECT_EQ(logs.lines(), c.lines);
    }
}

// The goal for any stranger's flood: at most 64 KiB of log in any 10 s. The worst line is a
// pairing request refused while a dialog is open, whose name of 255 bytes escapes to four
// characters each; the flood comes from a thousand addresses, 200 requests a second, for
// five minutes.
TEST(StrangerLog, AFloodFromAThousandAddressesWritesAtMost64KiBInAny10Seconds) {
    HandClock clock;
    const auto start = clock.now;
    // Default limits, so the bound is checked for the values a log gets when none are given.
    StrangerLog log({}, clock.function(), false);
    const std::string name(255 * 4, 'x');
    std::vector<std::pair<Clock::time_point, size_t>> written;  // when, how many bytes
    test::CapturedLog logs;
    size_t seen = 0;
    // Gives each new line the clock's present time, so it has to run after every note, before the
    // clock moves on. The size is that of the formatted line, not of the message alone.
    auto collect = [&] {
        const auto lines = logs.lines();
        for (; seen < lines.size(); ++seen)
            written.emplace_back(clock.now, formatLogLine(0, lines[seen]).size());
    };
    const int perSecond = 200;
    for (int i = 0; i < 300 * perSecond; ++i) {
        // One note every 5 ms. The product is an int: 60,000 notes reach about 60 million, but a
        // much longer flood could overflow it.
        clock.now = start + std::chrono::milliseconds(i * 1000 / perSecond);
        // Each address comes back every 1000 notes, that is every 5 s, or 12 times a minute.
        const std::string host = "fd00:51::" + std::to_string(1 + i % 1000);
        log.note(Event::DialogOpen, host,
                 "pairing request from \"" + name + "\" at [" + host + "]:40000");
        collect();
    }
    size_t most = 0, total = 0;
    // A sliding window over lines in time order: add the newest, then drop those 10 s old or
    // older, so lines at 0 s and 10 s never count together. The inner loop stops at the newest
    // line at the latest, whose age is zero.
    for (size_t from = 0, to = 0; to < written.size(); ++to) {
        total += written[to].second;
        while (written[to].first - written[from].first >= 10s)
            total -= written[from++].second;
        most = std::max(most, total);
    }
    EXPECT_LE(most, 64u * 1024) << written.size() << " lines";
    // Without this a log that wrote nothing would pass the upper bound.
    EXPECT_GT(written.size(), 40u) << "the flood was told of";
}

// With no further note, the summary of an address's minute still comes, from the log's own
// task.
TEST(StrangerLog, TheSummaryComesWhenTheMinuteIsOverWithoutAnotherNote) {
    test::CapturedLog logs;
    StrangerLog log({.perSource = 1, .minute = 300ms});
    // All three notes must fall within the 300 ms minute: the first is logged, the other two make
    // the "2 more".
    for (int i = 0; i < 3; ++i)
        log.note(Event::FailedHandshake, "192.0.2.7", "tls handshake from 192.0.2.7 failed");
    EXPECT_TRUE(logs.waitForLine("2 more failed handshakes from 192.0.2.7 in the last minute"));
}

// A line goes out once the log's lock is free: whoever reads the log on the logging thread
// (the observer, here) can take that lock meanwhile.
TEST(StrangerLog, LinesAreLoggedWithTheCountsUnlocked) {
    StrangerLog log({.perSource = 1}, Clock::now, false);
    // Empty means the observer never ran; false means it ran but the helper did not finish in
    // time.
    std::optional<bool> lockFree;
    std::shared_future<void> helperDone;
    setLogObserver([&](const std::string&) {
        if (lockFree.has_value())
            return;
        // Another thread takes the log's lock; this one waits a while for it, no longer.
        auto done = std::make_shared<std::promise<void>>();
        helperDone = done->get_future().share();
        // Detached, not joined: if the lock were held here, the helper could not finish until note
        // returned, and a join would hang for good. The helper shares ownership of the promise
        // because it may outlast this call.
        std::thread([&log, done] {
            StrangerLogAccess::summarize(log);
            done->set_value();
        }).detach();
        lockFree = helperDone.wait_for(5s) == std::future_status::ready;
    });
    log.note(Event::FailedHandshake, "192.0.2.7", "tls handshake from 192.0.2.7 failed");
    // The observer refers to locals of this test, so it is removed before the assertion below can
    // return early.
    setLogObserver(nullptr);
    // Must precede the wait at the end: only a run of the observer gives helperDone a state to
    // wait on.
    ASSERT_TRUE(lockFree.has_value()) << "nothing was logged";
    EXPECT_TRUE(*lockFree) << "the line was logged under the log's lock";
    helperDone.wait();  // the helper uses the log
}

}  // namespace
}  // namespace qv
