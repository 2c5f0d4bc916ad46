// The lines about connections that did not authenticate: a failed handshake, an unpaired
// Mac refused, a pairing request refused because a dialog was open. Anyone on the network can
// cause them as fast as they can connect, from as many addresses as they have, so they are
// limited: the first `perSource` from an address in a minute (counted from its first line) are
// logged as they come, and `total` over all addresses (a burst of that many, then that many a
// minute). The rest are counted, and when the address's minute is over one line per kind says
// how many: "12 more failed handshakes from 192.0.2.7 in the last minute". Those summaries
// are limited in turn (`summaries` a minute, `sources` addresses remembered); beyond, one line
// a minute counts what was left out and from how many addresses.
//
// Thread contract: any thread. One lock covers the counts; no line is logged under it. The
// summaries of a minute that is over are written by the next note, or by a task of the
// log's own (started with the first note, ended with the object) when no note comes.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"

namespace qv {

inline constexpr size_t kStrangerLinesPerSource = 16;
inline constexpr size_t kStrangerLines = 40;
inline constexpr size_t kStrangerSummaries = 20;
inline constexpr size_t kStrangerSources = 1024;
inline constexpr std::chrono::seconds kStrangerLogMinute{60};

struct StrangerLogLimits {
    size_t perSource = kStrangerLinesPerSource;             // lines an address's minute
    size_t total = kStrangerLines;                          // lines a minute, all addresses
    size_t summaries = kStrangerSummaries;                  // summary lines a minute
    size_t sources = kStrangerSources;                      // addresses counted at once
    std::chrono::milliseconds minute = kStrangerLogMinute;  // shorter only in tests
};

class StrangerLog {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    enum class Event { FailedHandshake, UnpairedRefused, DialogOpen };

    using Limits = StrangerLogLimits;

    // With `summarizeOnItsOwn` false no task is started, and the summaries of an address's
    // minute wait for the next note (tests drive `now` by hand, and summarize through
    // admission/stranger_log_testing.h).
    explicit StrangerLog(Limits limits = {}, Now now = Clock::now, bool summarizeOnItsOwn = true);
    ~StrangerLog();
    StrangerLog(const StrangerLog&) = delete;
    StrangerLog& operator=(const StrangerLog&) = delete;

    // Logs `message` about a connection from `host` (an address without port), or counts it
    // when it is beyond the limits.
    void note(Event event, const std::string& host, const std::string& message);

  private:
    friend struct StrangerLogAccess;  // admission/stranger_log_testing.h

    struct Source {
        std::string host;
        Clock::time_point since;  // its minute's start
        size_t written = 0;
        std::array<uint64_t, 3> left{};  // by Event
    };
    // Under mu_: the summaries due by `now`, in the order to log them.
    void collectEnded(Clock::time_point now, std::vector<std::string>& lines);
    void refill(Clock::time_point now);
    void leaveOut(const Source& source, Clock::time_point now);
    std::optional<Clock::time_point> nextEnd() const;
    void summarizeOnItsOwn(const std::stop_token& stop);
    void startSummarizing();  // under mu_

    const Limits limits_;
    const Now now_;
    const bool ownTask_;
    std::mutex mu_;
    std::condition_variable_any changed_;
    std::list<Source> sources_;  // by the start of their minute, oldest first
    std::map<std::string, std::list<Source>::iterator, std::less<>> byHost_;
    double lineTokens_;
    double summaryTokens_;
    Clock::time_point refilled_;
    // What no summary line of its own told: lines, from how many addresses, since when.
    uint64_t leftOutLines_ = 0;
    uint64_t leftOutSources_ = 0;
    Clock::time_point leftOutSince_{};
    Task task_;  // last: ends first
};

}  // namespace qv
