// The real agent binary, started as a user would start it, for end-to-end tests and the
// benchmarks; and the reading of an agent's log.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/environment.h"
#include "tests/support/mac_client.h"
#include "tests/support/xvfb.h"

namespace qv::test {

inline constexpr uint16_t kControlPort = 53841;

// The messages of an agent's log, without their time stamps. Lines without a stamp (what a
// child program of the agent wrote) are left out, and so are GLib's messages in the log
// ("Gtk-WARNING **: …"), which the libraries' releases add and take away.
std::vector<std::string> logMessages(const std::string& log);

// A pairing token already in paired.json, so a test Mac can authenticate at once.
inline const std::string kPairedToken(64, 'a');

// Writes paired.json with kPairedToken for "Test Mac" under `configHome`, in a 0700 folder.
void writePairing(const std::filesystem::path& configHome);

// A paired Mac's control session, as the Mac sees it once it has begun.
struct MacSession {
    std::unique_ptr<MacClient> mac;
    MacClient::ScreenSize screenSize;
};
// Connects to the control port, authenticates with kPairedToken and reads the screen-size
// message. Any other reply than 'Y' is an error naming the byte.
Result<MacSession> startMacSession(const std::string& host);

class RunningAgent {
  public:
    // Starts quorvane-agent with `args` in the current environment plus `extraEnv`. Its tray
    // needs a display: unless DISPLAY is set (in the environment or in `extraEnv`, where
    // "DISPLAY=" means none), the agent gets an X server of its own for its life.
    // Standard error goes with standard output to the agent's log file, or to `errFile`
    // when given (messages() then reads only the log file).
    RunningAgent(const std::filesystem::path& dir, std::vector<std::string> args = {},
                 std::vector<std::string> extraEnv = {}, std::filesystem::path errFile = {});
    ~RunningAgent() { agent_.stop(); }

    // The messages of the agent's log lines, without their time stamps.
    std::vector<std::string> messages() const;
    bool waitForMessage(const std::string& message, std::chrono::milliseconds timeout = 10s);
    bool waitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout = 10s);
    // Waits until the agent listens on the control port.
    bool waitUntilListening(std::chrono::milliseconds timeout = 15s) {
        return waitForMessage("Quorvane agent listening on 53841", timeout);
    }
    std::optional<int> waitExit(std::chrono::milliseconds timeout) {
        return agent_.waitExit(timeout);
    }
    std::string log() const { return agent_.log(); }
    pid_t pid() const { return agent_.pid(); }

  private:
    std::unique_ptr<Xvfb> display_;  // started before the agent, stopped after it
    ChildService agent_;
};

}  // namespace qv::test
