// Fixtures of the trust tests: a stand-in for the dialog program, and a listener that puts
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

#include "base/fd.h"
#include "base/stream.h"
#include "tests/support/environment.h"
#include "trust/identity.h"
#include "trust/paired_macs.h"

namespace qv::test {

// A "zenity" first on PATH: records each call's arguments and LC_ALL, then exits with the
// status set by answer(), or, after hold(), waits until release() gives it one. The status
// "kill" ends it by SIGKILL.
class FakeZenity {
  public:
    FakeZenity(const std::filesystem::path& dir, ScopedEnv& env);
    void answer(const std::string& status);
    void hold();
    void release(const std::string& status);

    struct Call {
        std::vector<std::string> args;  // without the program name
        std::string lcAll;              // "<unset>" when it had none
    };
    std::vector<Call> calls() const;
    bool waitForCalls(size_t count, std::chrono::milliseconds timeout = 10s) const;

  private:
    std::filesystem::path dir_;
    // Held open for the fixture's life, so that an answer written before the script opens
    // its end stays in the pipe.
    UniqueFd answers_;
};

// Accepts on 127.0.0.1 (a free port) and runs acceptSecure for each connection on a thread
// of its own, like the agent's two accept loops. Joins everything when it goes.
class SecureListener {
  public:
    SecureListener(const Identity& identity, PairedMacs& pairedMacs);
    ~SecureListener();
    uint16_t port() const { return port_; }
    // The next result of acceptSecure (nullptr for a refused connection); nullopt when none
    // came in time.
    std::optional<std::shared_ptr<Stream>> next(std::chrono::milliseconds timeout = 10s);

  private:
    void acceptLoop();

    const Identity& identity_;
    PairedMacs& pairedMacs_;
    UniqueFd listener_;
    uint16_t port_ = 0;
    std::mutex mu_;
    std::condition_variable arrived_;
    std::deque<std::shared_ptr<Stream>> results_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace qv::test
