// Shared fixtures of the test suite: a private home per test, a private dbus-daemon,
// child services stopped by their own process id, and waiting for conditions.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

using namespace std::chrono_literals;

// Sets environment variables for the life of the object and restores them afterwards.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

  private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh directory under /tmp (short, so Unix socket paths fit) used as HOME,
// XDG_CONFIG_HOME (HOME/.config) and XDG_RUNTIME_DIR (HOME/run, mode 0700). The session
// bus address and DISPLAY are unset; the system bus address names a socket that does not
// exist. Everything is restored and removed when
// the object goes.
class TempHome {
  public:
    TempHome();
    ~TempHome();
    const std::filesystem::path& path() const { return root_; }
    std::filesystem::path configDir() const { return root_ / ".config"; }
    std::filesystem::path runtimeDir() const { return root_ / "run"; }
    ScopedEnv& env() { return env_; }

  private:
    std::filesystem::path root_;
    ScopedEnv env_;
};

// A child process started without a shell, tied to the test process (it gets SIGTERM if
// the test dies), with standard output and error written to a log file. Stopped by its own
// process id: SIGTERM, then SIGKILL after a grace period.
class ChildService {
  public:
    // Standard output and error go to `logFile`; standard error to `errFile` when given.
    ChildService(std::vector<std::string> argv, std::vector<std::string> extraEnv,
                 std::filesystem::path logFile, std::filesystem::path errFile = {});
    ~ChildService();
    ChildService(const ChildService&) = delete;
    ChildService& operator=(const ChildService&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Stops the process and returns its wait status (or -1 when it was not running).
    int stop(std::chrono::milliseconds grace = 5000ms);
    // Waits for the process to end by itself; nullopt on timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    std::string log() const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path logFile_;
};

// A private dbus-daemon of the given type ("session" or "system") listening on a socket in
// `dir`, with no service directories (nothing is activated). Its address is exported as
// DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS while the object lives.
class PrivateBus {
  public:
    explicit PrivateBus(const std::filesystem::path& dir, const std::string& type = "session");
    ~PrivateBus();
    const std::string& address() const { return address_; }
    pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }

  private:
    std::string address_;
    std::optional<ChildService> daemon_;
    ScopedEnv env_;
};

// True when a Unix stream socket at `path` accepts a connection.
bool unixSocketAccepts(const std::filesystem::path& path);

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

// Reads `figure` every few milliseconds until it has not changed for `still`, and returns
// its value then; nullopt when it was still changing when `timeout` passed. For work that
// ends at a time of its own choosing (polls under way, a compositor's own reads).
std::optional<int64_t> waitUntilSettled(const std::function<int64_t()>& figure,
                                        std::chrono::milliseconds still,
                                        std::chrono::milliseconds timeout = 10s);

// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::filesystem::path& path);

// A file's permission bits (0 when it cannot be looked at).
unsigned modeOf(const std::filesystem::path& path);

// The lines of `text`, without their line ends.
std::vector<std::string> splitLines(const std::string& text);

// Runs a program with arguments (no shell) and returns its standard output and exit status.
struct CommandResult {
    int exitStatus = -1;
    std::string out;
    std::string err;
};
CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv = {},
                         std::chrono::milliseconds timeout = 30s);

}  // namespace qv::test
