// A second host for the Mac: a network namespace of its own, joined to the test process's by
// a veth pair, so that the Mac's socket has its own buffers and its own link, which can go
// down as a stalled Wi-Fi driver's does (no FIN, no reset, nothing passes either way).
//
// The Mac's side lives on a thread of this object's, which alone is in the Mac's namespace:
// sockets made by work run there (onMac) belong to it, and can then be used from any thread.
// The pair goes when the object goes.
//
// The Mac's receive buffer is held to what a Mac's is (net.ipv4.tcp_rmem at most 128 KiB,
// about a third of a second of the audio channel), so what it holds is what a Mac would.
//
// Thread contract: construct and destroy on one thread; onMac, setUp and receiveQueue from
// any thread: each runs its work on the Mac's thread, one after another, and waits for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

class MacLink {
  public:
    // The PC's end of the link, in the test process's namespace.
    static constexpr const char* kPcAddress = "10.77.0.1";
    static constexpr const char* kMacAddress = "10.77.0.2";

    // Makes the namespace and the pair and brings both ends up; throws std::runtime_error
    // with what `ip` said when it cannot.
    MacLink();
    ~MacLink();
    MacLink(const MacLink&) = delete;
    MacLink& operator=(const MacLink&) = delete;

    // Runs `work` on the Mac's thread and returns once it has run.
    void onMac(const std::function<void()>& work);

    // Takes the Mac's end of the link down, or brings it up again.
    void setUp(bool up);

    // Bytes that have come to the Mac's TCP socket with local port `port` and that it has
    // not read yet; nullopt when there is no such socket.
    std::optional<uint64_t> receiveQueue(uint16_t port);

  private:
    void serve();

    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> work_;  // under mu_
    bool ending_ = false;                     // under mu_
    std::string failure_;                     // under mu_: the namespace could not be made
    bool ready_ = false;                      // under mu_
    std::thread thread_;
};

}  // namespace qv::test
