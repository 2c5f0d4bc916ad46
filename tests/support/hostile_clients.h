// Connections that never become sessions, for load tests of the agent's secure accept:
//   - stalled ones, kept at a fixed number: half connect and send nothing, half send the
//     start of a ClientHello and then nothing (the agent's handshake deadline ends them;
//     each one the agent closes is replaced at once);
//   - failed handshakes at a fixed rate, in turn garbage bytes (an HTTP request) and a
//     ClientHello cut short by a close.
// Everything runs on one thread of the object's own, which closes every socket when the
// object goes. Raise the process's descriptor limit first for more than about 1000.
//
// Thread contract: construct, read the counts and destroy on any one thread; the counts
// are atomics written by the object's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace qv::test {

struct HostileClientsOptions {
    std::string host = "127.0.0.1";  // an IPv4 or IPv6 address
    uint16_t port = 53841;
    int stalled = 1000;
    int failedPerSecond = 50;
    // The stalled connections come in turn from this many addresses, as from other hosts
    // than the test's Mac: `sourcePrefix` followed by 1, 2, ... (of `host`'s family, and
    // local: 127.0.1.N are; IPv6 ones the caller adds first). With 0 from the kernel's choice.
    int sources = 0;
    std::string sourcePrefix = "127.0.1.";
    // The failed handshakes too come in turn from the `sources` addresses.
    bool failedFromSources = false;
};

class HostileClients {
  public:
    explicit HostileClients(HostileClientsOptions options);
    ~HostileClients();
    HostileClients(const HostileClients&) = delete;
    HostileClients& operator=(const HostileClients&) = delete;

    // Stalled connections open now.
    int stalledOpen() const { return stalledOpen_.load(); }
    // Stalled connections that the agent has ended so far (each was replaced).
    uint64_t stalledEnded() const { return stalledEnded_.load(); }
    uint64_t failedSent() const { return failedSent_.load(); }
    // Connections that could not be made at all (refused, out of descriptors).
    uint64_t connectErrors() const { return connectErrors_.load(); }

  private:
    void run();

    const HostileClientsOptions options_;
    std::atomic<bool> stop_{false};
    std::atomic<int> stalledOpen_{0};
    std::atomic<uint64_t> stalledEnded_{0};
    std::atomic<uint64_t> failedSent_{0};
    std::atomic<uint64_t> connectErrors_{0};
    std::thread thread_;
};

}  // namespace qv::test
