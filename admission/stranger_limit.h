// The connections that have not authenticated yet, over both ports. Each holds a task and a
// descriptor until it authenticates or its request deadline passes, so a host that opens
// them faster than they time out would otherwise use up the user's threads and keep the
// paired Mac waiting. At most `total` count at once and `perHost` from one address. A new
// one beyond its address's bound drops that address's oldest; beyond the total, the oldest of
// the address that holds the most goes (the oldest of all among equals). A dropped socket is
// shut down so that its task ends at once. A connection waiting for the user's answer in the
// pairing dialog leaves the count, and is never dropped.
//
// A connection enters on the accepting thread, before it gets its task, and the accepting
// thread waits while `mostEnding` dropped connections are still on their way out: so a flood
// costs at most total + mostEnding connection tasks at once, from however many addresses.
//
// The limit also keeps the log of its strangers (StrangerLog), the one place where lines
// about connections that did not authenticate are limited, shared by both ports.
//
// Thread contract: any thread. One lock covers the table; a dropped socket is shut down
// under it, never closed: its owner leaves the count before it closes the socket. Nothing is
// logged under the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "admission/stranger_log.h"
#include "base/fd.h"

namespace qv {

inline constexpr size_t kMostStrangers = 256;
inline constexpr size_t kMostStrangersPerHost = 32;
inline constexpr size_t kMostStrangersEnding = 32;
// How long a new connection waits for a dropped one to end. A dropped task ends as soon as
// it sees its socket shut down; the wait is only a floor under a stuck one.
inline constexpr std::chrono::milliseconds kStrangerEndingWait{1000};

class StrangerLimit {
  public:
    explicit StrangerLimit(size_t total = kMostStrangers, size_t perHost = kMostStrangersPerHost,
                           size_t mostEnding = kMostStrangersEnding,
                           std::chrono::milliseconds endingWait = kStrangerEndingWait,
                           StrangerLog::Limits logLimits = {});
    StrangerLimit(const StrangerLimit&) = delete;
    StrangerLimit& operator=(const StrangerLimit&) = delete;

    // One connection's place in the count, from enter() until leave() or its end.
    class Place {
      public:
        Place() = default;
        Place(Place&& other) noexcept : limit_(other.limit_), id_(other.id_) {
            other.limit_ = nullptr;
        }
        Place& operator=(Place&&) = delete;
        ~Place() { leave(); }
        // Idempotent; after it the socket is never shut down by the limit.
        void leave();

      private:
        friend class StrangerLimit;
        Place(StrangerLimit* limit, uint64_t id) : limit_(limit), id_(id) {}
        StrangerLimit* limit_ = nullptr;
        uint64_t id_ = 0;
    };

    // Counts the connection on `socket` from `host` (an address without port), dropping the
    // oldest one beyond a bound. First waits, up to `endingWait`, while `mostEnding` dropped
    // connections have not left yet.
    Place enter(int socket, const std::string& host);

    // An accepted connection in the count. Its place goes before its socket closes (members
    // end in reverse order), so the limit never shuts down a number already reused.
    struct Stranger {
        UniqueFd socket;
        std::string peer;            // hostPort
        StrangerLog* log = nullptr;  // the limit's: lines about this connection go there
        Place place;
    };
    // enter() for a freshly accepted socket, by the host of its peer.
    Stranger admit(UniqueFd socket);

    // How many connections count now.
    size_t count();

    // Where lines about the connections that did not authenticate go.
    StrangerLog& log() { return log_; }

  private:
    struct Entry {
        uint64_t id;
        int socket;
        std::string host;
    };
    void leave(uint64_t id);
    // enter() under the lock; a line to log once it is released goes to `line`.
    Place enterCounted(int socket, const std::string& host, std::string& line);
    // Under mu_; the line to log once the lock is released, if any, in `line`.
    void drop(std::list<Entry>::iterator entry, std::string& line);
    void remove(std::list<Entry>::iterator entry);  // under mu_: out of the count

    const size_t total_;
    const size_t perHost_;
    const size_t mostEnding_;
    const std::chrono::milliseconds endingWait_;
    std::mutex mu_;
    std::condition_variable ended_;
    std::list<Entry> entries_;                    // oldest first
    std::map<std::string, size_t> perHostCount_;  // of entries_
    std::set<uint64_t> ending_;                   // dropped, not left yet
    uint64_t nextId_ = 1;
    std::chrono::steady_clock::time_point lastLogged_{};
    StrangerLog log_;
};

}  // namespace qv
