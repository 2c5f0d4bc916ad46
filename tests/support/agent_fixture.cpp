/*
 * Starts an agent process for tests, with a display when none is given, and reads its log as plain
 * messages. A pairing written under the configuration home before the agent loads it lets a
 * session authenticate with the same token. The waiting methods parse the log afresh at each
 * check, so a message logged before the call counts too.
 */
#include "tests/support/agent_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace qv::test {

std::vector<std::string> logMessages(const std::string& log) {
    static const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
    // Applied to the text after the timestamp: "Gtk-WARNING **: x" is dropped, while "ready" is
    // kept.
    static const std::regex fromGLib(
        R"(([A-Za-z][\w.+-]*-)?(ERROR|CRITICAL|WARNING|Message|INFO|DEBUG)( \*\*)?: .*)");
    std::vector<std::string> out;
    std::istringstream lines(log);
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        // Both patterns must match in full, so a line without a timestamp is skipped.
        if (std::regex_match(line, m, stamped) && !std::regex_match(m[1].str(), fromGLib))
            out.push_back(m[1]);
    }
    return out;
}

void writePairing(const std::filesystem::path& configHome) {
    auto dir = configHome / "quorvane";
    std::filesystem::create_directories(dir);
    // As private as the agent makes it, so that it has nothing to tighten (and log).
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    std::ofstream(dir / "paired.json") << "{\"" << kPairedToken << "\":\"Test Mac\"}";
}

// The screen size is read only after authentication succeeds; a failure there is wrapped so that
// it can be told from a failed connection.
Result<MacSession> startMacSession(const std::string& host) {
    auto mac = connectAuthenticated(host, kControlPort, kPairedToken);
    if (!mac)
        return mac.error();
    auto size = (*mac)->readScreenSize();
    if (!size)
        return Error::wrap("screen size", size.error());
    return MacSession{std::move(mac).value(), *size};
}

namespace {

std::unique_ptr<Xvfb> displayUnlessSet(const std::filesystem::path& dir,
                                       const std::vector<std::string>& extraEnv) {
    // An inherited DISPLAY counts even when empty, as does an entry such as "DISPLAY=:5" in
    // extraEnv; either gives a null pointer and no Xvfb.
    const bool given = std::getenv("DISPLAY") != nullptr ||
                       std::any_of(extraEnv.begin(), extraEnv.end(), [](const std::string& e) {
                           return e.rfind("DISPLAY=", 0) == 0;
                       });
    return given ? nullptr : std::make_unique<Xvfb>(dir / "agent-x");
}

}  // namespace

// extraEnv is read for display_ and then moved into agent_, so display_ must be initialised first.
RunningAgent::RunningAgent(const std::filesystem::path& dir, std::vector<std::string> args,
                           std::vector<std::string> extraEnv, std::filesystem::path errFile)
    : display_(displayUnlessSet(dir, extraEnv)),
      agent_(
          [&] {
              // The binary goes in front as the program's own name, before the caller's arguments.
              args.insert(args.begin(), QV_AGENT_BINARY);
              return args;
          }(),
          std::move(extraEnv), dir / "agent.log", std::move(errFile)) {}

std::vector<std::string> RunningAgent::messages() const {
    return logMessages(agent_.log());
}

bool RunningAgent::waitForMessage(const std::string& message, std::chrono::milliseconds timeout) {
    return waitFor(
        [&] {
            auto all = messages();
            return std::find(all.begin(), all.end(), message) != all.end();
        },
        timeout);
}

// Matches only at the start of a message, for lines whose ending varies.
bool RunningAgent::waitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout) {
    return waitFor(
        [&] {
            for (auto& m : messages())
                if (m.rfind(prefix, 0) == 0)
                    return true;
            return false;
        },
        timeout);
}

}  // namespace qv::test
