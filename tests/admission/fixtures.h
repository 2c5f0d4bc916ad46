// Fixtures of the admission tests: a stand-in for the dialog program, and a listener that puts
// every connection through the secure accept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admission/pairing_cool_down.h"
#include "admission/stranger_limit.h"
#include "base/fd.h"
#include "base/stream.h"
#include "storage/identity.h"
#include "storage/paired_macs.h"
#include "tests/support/environment.h"
#include "tests/support/fake_zenity.h"

namespace qv::test {

// Accepts on 127.0.0.1 (a free port) and runs acceptSecure for each connection on a thread
// of its own, like the agent's two accept loops. Joins everything when it goes. Its
// pairing cool-downs are `coolDown`'s, or, without one, those of a table of its own; the
// lines about its strangers are limited by `logLimits`.
class SecureListener {
  public:
    SecureListener(const Identity& identity, PairedMacs& pairedMacs,
                   PairingCoolDown* coolDown = nullptr, StrangerLog::Limits logLimits = {});
    // The count of connections that have not authenticated.
    StrangerLimit& strangers() { return strangers_; }
    ~SecureListener();
    uint16_t port() const { return port_; }
    // The next result of acceptSecure (nullptr for a refused connection); nullopt when none
    // came in time.
    std::optional<std::shared_ptr<Stream>> next(std::chrono::milliseconds timeout = 10s);

  private:
    void acceptLoop();

    const Identity& identity_;
    PairedMacs& pairedMacs_;
    PairingCoolDown ownCoolDown_;
    PairingCoolDown& coolDown_;
    StrangerLimit strangers_;
    UniqueFd listener_;
    uint16_t port_ = 0;
    std::mutex mu_;
    std::condition_variable arrived_;
    std::deque<std::shared_ptr<Stream>> results_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace qv::test
