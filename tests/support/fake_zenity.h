// A stand-in for the pairing dialog program: a "zenity" first on PATH that records every
// call and answers as the test says, for the admission tests and the agent binary's alike.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.h"
#include "tests/support/environment.h"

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

}  // namespace qv::test
