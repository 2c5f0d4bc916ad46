/*
 * Keeps refusal state per host in a map, and across all hosts in a queue of times plus one pause.
 * No timer runs: both queries and refused() take the lock, read the clock once and call expire()
 * before they use the state. refused() is what lengthens the waits, and paired() clears the host's
 * entry and the shared state. size() does not expire first, so it can count stale entries.
 */
#include "admission/pairing_cool_down.h"

#include <algorithm>

namespace qv {

// At least one entry, or refused() would erase from an empty map.
PairingCoolDown::PairingCoolDown(Now now, size_t capacity)
    : now_(std::move(now)), capacity_(std::max<size_t>(capacity, 1)) {}

void PairingCoolDown::expire(Clock::time_point now) {
    // An entry outlives its cool-down by the longest one, so that a host refused again soon
    // after its cool-down ends waits longer than before; one that stayed away that long
    // starts afresh.
    std::erase_if(entries_, [now](const auto& entry) {
        return entry.second.until + kLongestPairingCoolDown <= now;
    });
    // Times are read and appended under one lock, so the oldest is in front and the loop can stop
    // at the first recent one.
    while (!recentRefusals_.empty() && recentRefusals_.front() + kRefusalsWindow <= now)
        recentRefusals_.pop_front();
    if (pause_.length.count() > 0 && pause_.until + kLongestPairingCoolDown <= now)
        pause_ = Entry{};
}

bool PairingCoolDown::paused() {
    std::lock_guard lock(mu_);
    const auto now = now_();
    expire(now);
    return now < pause_.until;
}

bool PairingCoolDown::coolingDown(const std::string& host) {
    std::lock_guard lock(mu_);
    const auto now = now_();
    expire(now);
    auto found = entries_.find(host);
    return found != entries_.end() && now < found->second.until;
}

PairingCoolDown::Refusal PairingCoolDown::refused(const std::string& host) {
    std::lock_guard lock(mu_);
    const auto now = now_();
    expire(now);
    auto found = entries_.find(host);
    if (found == entries_.end()) {
        if (entries_.size() >= capacity_) {
            // Full of hosts still remembered: the one refused longest ago goes.
            auto oldest = std::min_element(
                entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                    // End minus length is the time of the refusal: one at 0 s for 3600 s goes
                    // before one at 100 s for 30 s, though it ends later.
                    return a.second.until - a.second.length < b.second.until - b.second.length;
                });
            entries_.erase(oldest);
        }
        found = entries_.emplace(host, Entry{}).first;
    }
    Entry& entry = found->second;
    // Zero marks a new entry. Lengths run 30, 60, 120 and so on to 1920, then 3600 instead of
    // 3840.
    entry.length = entry.length.count() == 0 ? kFirstPairingCoolDown
                                             : std::min(entry.length * 2, kLongestPairingCoolDown);
    entry.until = now + entry.length;

    Refusal refusal{entry.length, std::chrono::seconds(0)};
    recentRefusals_.push_back(now);
    // Refusals during a pause are queued but do not extend it; those still in the window count
    // once it ends.
    if (recentRefusals_.size() >= static_cast<size_t>(kRefusalsBeforePause) &&
        now >= pause_.until) {
        pause_.length = pause_.length.count() == 0
                            ? kFirstPairingPause
                            : std::min(pause_.length * 2, kLongestPairingCoolDown);
        pause_.until = now + pause_.length;
        recentRefusals_.clear();  // the next pause takes three new refusals
        refusal.pause = pause_.length;
    }
    return refusal;
}

void PairingCoolDown::paired(const std::string& host) {
    std::lock_guard lock(mu_);
    entries_.erase(host);
    recentRefusals_.clear();
    pause_ = Entry{};
}

size_t PairingCoolDown::size() {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::string hostOfPeer(std::string_view peer) {
    if (!peer.empty() && peer.front() == '[') {
        auto close = peer.find(']');
        // The count leaves out the opening bracket: with ']' at index 10, nine characters are
        // taken. Without a ']' the rest is the host.
        return std::string(
            peer.substr(1, close == std::string_view::npos ? peer.size() - 1 : close - 1));
    }
    auto colon = peer.rfind(':');
    return std::string(colon == std::string_view::npos ? peer : peer.substr(0, colon));
}

}  // namespace qv
