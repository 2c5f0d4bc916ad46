#include "admission/stranger_limit.h"

#include <sys/socket.h>

#include <algorithm>

#include "admission/pairing_cool_down.h"
#include "base/format.h"
#include "base/log.h"

namespace qv {
namespace {

// A flood drops connections by the thousand: one line tells the user, at most once a minute.
constexpr std::chrono::seconds kDropLogInterval{60};

}  // namespace

StrangerLimit::StrangerLimit(size_t total, size_t perHost, size_t mostEnding,
                             std::chrono::milliseconds endingWait, StrangerLog::Limits logLimits)
    : total_(std::max<size_t>(total, 1)),
      perHost_(std::max<size_t>(perHost, 1)),
      mostEnding_(std::max<size_t>(mostEnding, 1)),
      endingWait_(endingWait),
      log_(logLimits) {}

void StrangerLimit::Place::leave() {
    if (limit_ != nullptr)
        limit_->leave(id_);
    limit_ = nullptr;
}

StrangerLimit::Stranger StrangerLimit::admit(UniqueFd socket) {
    std::string peer = peerAddressOf(socket.get());
    Place place = enter(socket.get(), hostOfPeer(peer));
    return Stranger{std::move(socket), std::move(peer), &log_, std::move(place)};
}

StrangerLimit::Place StrangerLimit::enter(int socket, const std::string& host) {
    std::string line;
    Place place = enterCounted(socket, host, line);
    if (!line.empty())
        logLine(line);  // once the table's lock is free
    return place;
}

StrangerLimit::Place StrangerLimit::enterCounted(int socket, const std::string& host,
                                                 std::string& line) {
    std::unique_lock lock(mu_);
    ended_.wait_for(lock, endingWait_, [&] { return ending_.size() < mostEnding_; });
    const uint64_t id = nextId_++;
    entries_.push_back(Entry{id, socket, host});
    const size_t own = ++perHostCount_[host];
    // The list is oldest first: an address's oldest is the first of its entries met.
    auto oldestOf = [&](const std::string& of) {
        return std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& entry) { return entry.host == of; });
    };
    if (own > perHost_) {
        drop(oldestOf(host), line);
    } else if (entries_.size() > total_) {
        // The address that holds the most goes first (the oldest of them among equals), so
        // that a flood from a few addresses does not push out a Mac that connects once.
        size_t most = 0;
        for (const auto& [address, count] : perHostCount_)
            most = std::max(most, count);
        drop(std::find_if(entries_.begin(), entries_.end(),
                          [&](const Entry& entry) { return perHostCount_.at(entry.host) == most; }),
             line);
    }
    return Place(this, id);
}

size_t StrangerLimit::count() {
    std::lock_guard lock(mu_);
    return entries_.size();
}

void StrangerLimit::leave(uint64_t id) {
    std::lock_guard lock(mu_);
    if (ending_.erase(id) > 0) {
        ended_.notify_all();
        return;
    }
    auto entry =
        std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (entry != entries_.end())
        remove(entry);
}

void StrangerLimit::remove(std::list<Entry>::iterator entry) {
    if (--perHostCount_[entry->host] == 0)
        perHostCount_.erase(entry->host);
    entries_.erase(entry);
}

void StrangerLimit::drop(std::list<Entry>::iterator entry, std::string& line) {
    // Its task sees the connection end and closes it after leaving; the descriptor is still
    // the connection's own until then.
    ::shutdown(entry->socket, SHUT_RDWR);
    const auto now = std::chrono::steady_clock::now();
    if (lastLogged_ == std::chrono::steady_clock::time_point{} ||
        now - lastLogged_ >= kDropLogInterval) {
        lastLogged_ = now;
        line = "too many connections that have not authenticated (" + std::to_string(total_) +
               " in all, " + std::to_string(perHost_) +
               " from one address): dropping the oldest, from " + entry->host;
    }
    ending_.insert(entry->id);
    remove(entry);
}

}  // namespace qv
