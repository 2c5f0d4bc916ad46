#include "trust/stranger_limit.h"

#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "base/log.h"

namespace qv {
namespace {

// A flood drops connections by the thousand: one line tells the user, at most once a minute.
constexpr std::chrono::seconds kDropLogInterval{60};

}  // namespace

StrangerLimit::StrangerLimit(size_t total, size_t perHost)
    : total_(std::max<size_t>(total, 1)), perHost_(std::max<size_t>(perHost, 1)) {}

void StrangerLimit::Place::leave() {
    if (limit_ != nullptr)
        limit_->leave(id_);
    limit_ = nullptr;
}

StrangerLimit::Place StrangerLimit::enter(int socket, const std::string& host) {
    std::lock_guard lock(mu_);
    const uint64_t id = nextId_++;
    entries_.push_back(Entry{id, socket, host});
    // Per address: how many, and the oldest (the first met, the list being oldest first).
    std::map<std::string_view, std::pair<size_t, std::list<Entry>::iterator>> hosts;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        auto [found, added] = hosts.try_emplace(it->host, 0, it);
        ++found->second.first;
    }
    const auto& own = hosts.at(host);
    if (own.first > perHost_) {
        drop(own.second);
    } else if (entries_.size() > total_) {
        // The address that holds the most goes first (the oldest of them among equals), so
        // that a flood from a few addresses does not push out a Mac that connects once.
        auto heaviest = hosts.begin();
        for (auto it = hosts.begin(); it != hosts.end(); ++it) {
            if (it->second.first > heaviest->second.first ||
                (it->second.first == heaviest->second.first &&
                 it->second.second->id < heaviest->second.second->id)) {
                heaviest = it;
            }
        }
        drop(heaviest->second.second);
    }
    return Place(this, id);
}

size_t StrangerLimit::count() {
    std::lock_guard lock(mu_);
    return entries_.size();
}

void StrangerLimit::leave(uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [id](const Entry& entry) { return entry.id == id; });
}

void StrangerLimit::drop(std::list<Entry>::iterator entry) {
    // Its task sees the connection end and closes it after leaving; the descriptor is still
    // the connection's own until then.
    ::shutdown(entry->socket, SHUT_RDWR);
    const auto now = std::chrono::steady_clock::now();
    if (lastLogged_ == std::chrono::steady_clock::time_point{} ||
        now - lastLogged_ >= kDropLogInterval) {
        lastLogged_ = now;
        log("too many connections that have not authenticated (", total_, " in all, ", perHost_,
            " from one address): dropping the oldest, from ", entry->host);
    }
    entries_.erase(entry);
}

}  // namespace qv
