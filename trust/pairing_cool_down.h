// Keeps one host from showing pairing dialog after pairing dialog: after the user refuses
// (or ignores) a dialog, requests from the same address are turned away without a dialog
// for a cool-down that doubles with each further refusal, up to an hour, and ends when a
// pairing from that address succeeds.
//
// Called from connection threads of both ports, several at once; one lock covers the
// table and no other lock is taken under it. The table is bounded, since an attacker can
// use many addresses.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::chrono::seconds kFirstPairingCoolDown{30};
inline constexpr std::chrono::seconds kLongestPairingCoolDown{3600};
inline constexpr size_t kPairingCoolDownEntries = 1024;

class PairingCoolDown {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit PairingCoolDown(Now now = Clock::now, size_t capacity = kPairingCoolDownEntries);

    // True while requests from `host` (an address without port) are turned away.
    bool coolingDown(const std::string& host);

    // A dialog for `host` was refused or timed out: starts its next cool-down, twice as
    // long as its previous one (the first lasts kFirstPairingCoolDown, none more than
    // kLongestPairingCoolDown), and returns its length.
    std::chrono::seconds refused(const std::string& host);

    // A pairing from `host` succeeded: its next refusal starts again from the first length.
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
};

// The host part of a peer address in hostPort form: "192.0.2.1:5000" -> "192.0.2.1",
// "[fe80::1%2]:5000" -> "fe80::1%2".
std::string hostOfPeer(std::string_view peer);

}  // namespace qv
