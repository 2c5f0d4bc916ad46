// Keeps one host from showing pairing dialog after pairing dialog: after the user refuses
// (or ignores) a dialog, or one could not open, requests from the same address are turned
// away without a dialog for a cool-down that doubles with each further refusal, up to an
// hour, and ends when a pairing from that address succeeds.
//
// A host can change its address at will (on IPv6 any address of its /64), and keying on
// the /64 would lock out the user's own Mac on the same network. So refusals are also
// counted across all addresses: the third within ten minutes pauses pairing requests from
// every address, for a pause that doubles like the cool-down (five minutes, then ten, up to
// an hour) and ends when a pairing succeeds.
//
// Called from connection threads of both ports, several at once; one lock covers the
// table and no other lock is taken under it. The table is bounded, since an attacker can
// use many addresses.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::chrono::seconds kFirstPairingCoolDown{30};
inline constexpr std::chrono::seconds kLongestPairingCoolDown{3600};
inline constexpr size_t kPairingCoolDownEntries = 1024;
inline constexpr int kRefusalsBeforePause = 3;
inline constexpr std::chrono::seconds kRefusalsWindow{600};
inline constexpr std::chrono::seconds kFirstPairingPause{300};

class PairingCoolDown {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit PairingCoolDown(Now now = Clock::now, size_t capacity = kPairingCoolDownEntries);

    // True while requests from `host` (an address without port) are turned away.
    bool coolingDown(const std::string& host);
    // True while requests from every address are turned away.
    bool paused();

    struct Refusal {
        std::chrono::seconds coolDown;  // of the host
        std::chrono::seconds pause;     // of every address, when this refusal began one; else 0
    };
    // A dialog for `host` was refused, timed out or could not open: starts its next cool-down,
    // twice as long as its previous one (the first lasts kFirstPairingCoolDown, none more than
    // kLongestPairingCoolDown), and counts towards the pause of every address.
    Refusal refused(const std::string& host);

    // A pairing from `host` succeeded: its next refusal starts again from the first length,
    // and a pause of every address ends.
    void paired(const std::string& host);

    // How many addresses the table holds.
    size_t size();

  private:
    struct Entry {
        std::chrono::seconds length{0};  // of the latest cool-down
        Clock::time_point until;         // when it ends
    };
    // Drops the entries that have been over for longer than the longest cool-down; called
    // with `mu_` held.
    void expire(Clock::time_point now);

    const Now now_;
    const size_t capacity_;
    std::mutex mu_;
    std::map<std::string, Entry, std::less<>> entries_;
    // Across all addresses: the refusals of the last kRefusalsWindow, oldest first, and the
    // latest pause (length 0 before any, and again once one has been over for an hour).
    std::deque<Clock::time_point> recentRefusals_;
    Entry pause_;
};

// The host part of a peer address in hostPort form: "192.0.2.1:5000" -> "192.0.2.1",
// "[fe80::1%2]:5000" -> "fe80::1%2".
std::string hostOfPeer(std::string_view peer);

}  // namespace qv
