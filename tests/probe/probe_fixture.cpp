/*
 * Runs the built probe with a test's arguments, and finds what it leaves behind: the pairings file
 * under the temporary home and the pairing code in its output, accepted only as a line of its own.
 */
#include "tests/probe/probe_fixture.h"

#include <regex>

namespace qv::test {

CommandResult probeCommand(const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout) {
    std::vector<std::string> argv{QV_PROBE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, {}, timeout);
}

std::filesystem::path probePairingsFile(const TempHome& home) {
    return home.configDir() / "quorvane-probe" / "pairings.json";
}

std::string printedPairingCode(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"((?:^|\n)pairing code: (\d{3} \d{3})\n)")))
        return "";
    return m[1];
}

}  // namespace qv::test
