// The diagnostic client as a user runs it, for tests: the real binary with the test's
// environment (its home, and with it the probe's pairings folder).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/environment.h"

namespace qv::test {

// Where the tests' agents listen.
inline const std::string kProbeHost = "127.0.0.1";

// Runs quorvane-probe with `args`; the exit status is -2 when it outlived `timeout`.
CommandResult probeCommand(const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout = 30s);

// Where the probe keeps its pairings under a TempHome.
std::filesystem::path probePairingsFile(const TempHome& home);

// The code of "pairing code: 123 456" in the probe's output, as the dialog groups it
// ("123 456"); "" when the line is missing.
std::string printedPairingCode(const std::string& out);

}  // namespace qv::test
