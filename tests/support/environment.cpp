/*
 * Gives tests private directories, environment variables, child processes and a message bus, and
 * undoes them through destructors. TempHome and PrivateBus change variables through ScopedEnv;
 * PrivateBus and runCommand start programs through ChildService. A child receives the environment
 * as it stands when it is constructed, so variables must be set before. The environment belongs to
 * the whole process, so objects that change the same variable must go in the reverse order of
 * their making.
 */
#include "tests/support/environment.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/fd.h"
#include "tests/support/desktop.h"

// POSIX leaves this declaration to the program; ChildService copies the inherited entries from it.
extern char** environ;

namespace qv::test {
namespace fs = std::filesystem;

ScopedEnv::~ScopedEnv() {
    for (auto& [name, value] : saved_) {
        // An empty optional means the variable did not exist, which differs from one that was set
        // to an empty text.
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
}

void ScopedEnv::remember(const std::string& name) {
    // The first value seen is the one to restore: with FOO=a, set("FOO", "b") and then set("FOO",
    // "c") still go back to "a".
    if (saved_.count(name))
        return;
    const char* old = getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
}

TempHome::TempHome() {
    // A writable array, since mkdtemp puts the chosen name in place of the X's.
    char pattern[] = "/tmp/qvt.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(root_ / "run");
    // create_directories follows the umask, while a runtime directory must be open to its owner
    // alone.
    fs::permissions(root_ / "run", fs::perms::owner_all);
    env_.set("HOME", root_.string());
    env_.set("XDG_CONFIG_HOME", (root_ / ".config").string());
    env_.set("XDG_RUNTIME_DIR", (root_ / "run").string());
    env_.set("TMPDIR", root_.string());
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
    // Unset, the system bus would be the machine's own: point it where nothing listens, so
    // that nothing a test starts reaches the real Avahi or advertises on the real network.
    env_.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root_ / "no-system-bus").string());
    env_.unset("DISPLAY");
    env_.unset("WAYLAND_DISPLAY");
}

TempHome::~TempHome() {
    // The error code overload keeps a failed removal from throwing out of the destructor. The
    // variables come back afterwards, when env_ is destroyed.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

ChildService::ChildService(std::vector<std::string> argv, std::vector<std::string> extraEnv,
                           fs::path logFile, fs::path errFile)
    : logFile_(std::move(logFile)) {
    // The extra entries replace inherited ones of the same name (getenv takes the first).
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> environment = extraEnv;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& x) {
            return nameOf(x) == nameOf(entry);
        });
        if (!replaced)
            environment.push_back(std::move(entry));
    }
    // These arrays point into argv and environment, so neither may change from here to the exec.
    // They are built before the fork because the child of a process with several threads may have
    // inherited a locked allocator.
    std::vector<char*> args, envp;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // Taken before the fork, so the child can tell whether its parent died before the death signal
    // was set up.
    const pid_t parent = getpid();
    int log = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = errFile.empty()
                  ? -1
                  : ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Ends with the test process; the watchdog's exit takes every service down with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        int null = ::open("/dev/null", O_RDONLY);
        // dup2 leaves close-on-exec off on the copy, so the standard streams survive the exec
        // while the originals opened with O_CLOEXEC close.
        dup2(null, STDIN_FILENO);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(err >= 0 ? err : log, STDERR_FILENO);
        }
        // The signal mask and ignored signals pass through fork and exec; without this reset a
        // service could start with SIGTERM blocked and not heed stop().
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execvpe(args[0], args.data(), envp.data());
        // _exit skips the test process's exit handlers and buffered output, which the child has
        // copies of. A program that cannot be executed thus ends with status 127.
        _exit(127);
    }
    if (log >= 0)
        ::close(log);
    if (err >= 0)
        ::close(err);
}

ChildService::~ChildService() {
    stop();
}

bool ChildService::running() {
    // Once waitpid has collected the child, its process id may be reused, so the stored status
    // answers from then on and no further wait or signal uses the id.
    if (pid_ < 0 || status_)
        return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

std::optional<int> ChildService::waitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    // This is the raw wait status, to be read with WIFEXITED and its kin, not an exit code.
    return status_;
}

int ChildService::stop(std::chrono::milliseconds grace) {
    if (pid_ < 0)
        return -1;
    // A child that has already ended gets no signal, and its stored status is returned; calling
    // stop() again is therefore harmless.
    if (running()) {
        kill(pid_, SIGTERM);
        if (!waitExit(grace)) {
            kill(pid_, SIGKILL);
            waitExit(5000ms);
        }
    }
    return status_.value_or(-1);
}

std::string ChildService::log() const {
    return readFile(logFile_);
}

bool unixSocketAccepts(const fs::path& path) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the array, which is zeroed above, so the path always ends in a null byte.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

PrivateBus::PrivateBus(const fs::path& dir, const std::string& type) {
    fs::create_directories(dir);
    fs::path socket = dir / (type + "-bus");
    fs::path config = dir / (type + "-bus.conf");
    // The temporary stream is closed at the end of this statement, so the configuration is on disk
    // before the daemon reads it.
    std::ofstream(config) << desktopFile("bus.conf", {{"TYPE", type}, {"SOCKET", socket.string()}});
    daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(),
                                             "--nofork", "--nopidfile"},
                    std::vector<std::string>{}, dir / (type + "-bus.log"));
    // A connection is tried because the socket's file appears at bind, before the daemon listens.
    if (!waitFor([&] { return unixSocketAccepts(socket); }, 10s)) {
        throw std::runtime_error("dbus-daemon did not start: " + daemon_->log());
    }
    address_ = "unix:path=" + socket.string();
    // Exported only once the bus accepts connections; a failed start leaves the variable as it
    // was.
    env_.set(type == "system" ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", address_);
}

PrivateBus::~PrivateBus() {
    if (daemon_)
        daemon_->stop();
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before the clock, so a condition that already holds succeeds even with a zero
        // timeout, and one that came true during the last sleep still counts.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
}

std::optional<int64_t> waitUntilSettled(const std::function<int64_t()>& figure,
                                        std::chrono::milliseconds still,
                                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int64_t last = figure();
    auto stillSince = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(5ms);
        const auto now = std::chrono::steady_clock::now();
        // Each change restarts the quiet period. With `still` at 100 ms, a figure that goes from 3
        // to 4 after 50 ms is returned as 4 at about 150 ms.
        if (const int64_t value = figure(); value != last) {
            last = value;
            stillSince = now;
        } else if (now - stillSince >= still) {
            return last;
        }
        if (now > deadline)
            return std::nullopt;
    }
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return 0;
    // The mask keeps the set-user-id, set-group-id and sticky bits along with the nine permission
    // bits.
    return info.st_mode & 07777;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final line end adds no empty line: "a\n\nb\n" gives "a", "" and "b".
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv,
                         std::chrono::milliseconds timeout) {
    char pattern[] = "/tmp/qvcmd.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    fs::path dir = pattern;
    CommandResult result;
    {
        // The inner block destroys the child before its output directory is removed.
        ChildService child(argv, extraEnv, dir / "out", dir / "err");
        auto status = child.waitExit(timeout);
        if (!status) {
            child.stop();
            // Three ranges tell the endings apart: -2 for a timeout, the program's own code for a
            // normal exit, and 128 plus the signal number otherwise, so SIGKILL (9) gives 137.
            result.exitStatus = -2;
        } else if (WIFEXITED(*status)) {
            result.exitStatus = WEXITSTATUS(*status);
        } else {
            result.exitStatus = 128 + WTERMSIG(*status);
        }
        result.out = readFile(dir / "out");
        result.err = readFile(dir / "err");
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return result;
}

}  // namespace qv::test
