#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/deadline.h"
#include "base/fd.h"

extern char** environ;

namespace qv {
namespace {

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> result;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& x : extra) {
            if (x.substr(0, x.find('=')) == name)
                replaced = true;
        }
        if (!replaced)
            result.push_back(std::move(entry));
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

// The file that execvp would run for `program`; empty with `failure` set to the errno
// that execvp would fail with. Searched here, in the parent, because the child may only
// make async-signal-safe calls.
std::string searchPath(const std::string& program, int& failure) {
    failure = ENOENT;
    if (program.empty())
        return "";
    if (program.find('/') != std::string::npos)
        return program;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/bin:/usr/bin";
    for (;;) {
        const size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        std::string candidate = dir.empty() ? "." : dir;
        candidate += '/';
        candidate += program;
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
            failure = EACCES;
        }
        if (colon == std::string_view::npos)
            return "";
        dirs.remove_prefix(colon + 1);
    }
}

using Clock = std::chrono::steady_clock;

// Kills the child and everything it started in its group, and reaps the child.
Error killedAtDeadline(pid_t pid, const std::string& program, std::chrono::milliseconds timeout) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Error(program + " did not finish within " + std::to_string(timeout.count()) + " ms",
                 ErrorKind::TimedOut);
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

// The soft limit the process started with, for its children; none until the limit has
// been raised.
std::optional<rlimit> childFileLimit;

void raiseOpenFileLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max)
        return;
    const rlimit original = files;
    files.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &files) == 0)
        childFileLimit = original;
}

namespace {

// A started child: its process id, a descriptor that becomes readable when it ends, and the
// read end of its standard output when that is kept.
struct Child {
    pid_t pid = -1;
    UniqueFd ended;
    UniqueFd stdoutPipe;
};

// Forks and execs `path` as the header describes; the error when it could not be started.
Result<Child> spawn(const std::string& program, const std::string& path,
                    const std::vector<std::string>& argv, const ProcessOptions& options) {
    UniqueFd readEnd, writeEnd;
    if (options.captureStdout) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return Error::fromErrno("pipe", errno);
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
    }
    // The child reports a failed exec through this pipe; it closes on a successful one.
    int execPipe[2];
    if (pipe2(execPipe, O_CLOEXEC) != 0)
        return Error::fromErrno("pipe", errno);
    UniqueFd execFailure(execPipe[0]), execReport(execPipe[1]);
    UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull.valid())
        return Error::fromErrno("open /dev/null", errno);

    std::vector<std::string> args = argv;
    std::vector<std::string> environment = mergedEnvironment(options.extraEnvironment);
    auto argPointers = pointers(args);
    auto envPointers = pointers(environment);
    const int stdoutFd = options.captureStdout ? writeEnd.get() : devNull.get();
    const bool restoreLimit = childFileLimit.has_value();
    const rlimit limit = restoreLimit ? *childFileLimit : rlimit{};

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        return Error::fromErrno("start " + program, errno);
    if (pid == 0) {
        // Child of a threaded process: async-signal-safe calls only, up to the exec.
        // A group of its own, so that a deadline also ends what it started; and killed with
        // the agent (the signal comes when the forking thread ends, and that thread waits
        // for this child).
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        dup2(devNull.get(), STDIN_FILENO);
        dup2(stdoutFd, STDOUT_FILENO);
        dup2(devNull.get(), STDERR_FILENO);
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            sigaction(sig, &byDefault, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (restoreLimit)
            setrlimit(RLIMIT_NOFILE, &limit);
        execve(path.c_str(), argPointers.data(), envPointers.data());
        const int failure = errno;
        (void)!write(execReport.get(), &failure, sizeof failure);
        _exit(127);
    }
    setpgid(pid, pid);  // also here: the group must exist before a deadline may kill it
    // Taken before anything can reap the child, so that the number is still this child's.
    UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const int pidfdFailure = errno;
    writeEnd.reset();
    execReport.reset();
    int failure = 0;
    ssize_t got;
    do {
        got = ::read(execFailure.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return Error::fromErrno("start " + program, failure);
    }
    if (!ended.valid()) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return Error::fromErrno("wait for " + program, pidfdFailure);
    }
    return Child{pid, std::move(ended), std::move(readEnd)};
}

// Waits until `fd` is readable or the deadline (if any) has passed; false at the deadline.
bool waitReadable(int fd, std::optional<Clock::time_point> deadline) {
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, msLeft(deadline));
        if (polled > 0)
            return true;
        if (polled == 0)
            return false;
        if (errno != EINTR)
            return true;  // the read or wait that follows reports it
    }
}

// Reads the child's standard output to its end; false when the deadline came first.
bool collectOutput(const Child& child, std::optional<Clock::time_point> deadline,
                   std::string& text) {
    char buf[4096];
    for (;;) {
        if (!waitReadable(child.stdoutPipe.get(), deadline))
            return false;
        ssize_t n = ::read(child.stdoutPipe.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true;
        text.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

Result<ProcessOutcome> runProcess(const std::vector<std::string>& argv,
                                  const ProcessOptions& options) {
    if (argv.empty())
        return Error("runProcess: empty argument vector");
    const std::string program = argv.front();
    int notFound = 0;
    const std::string path = searchPath(program, notFound);
    if (path.empty())
        return Error::fromErrno("start " + program, notFound);

    auto spawned = spawn(program, path, argv, options);
    if (!spawned)
        return spawned.error();
    const Child child = std::move(spawned).value();
    std::optional<Clock::time_point> deadline;
    if (options.timeout)
        deadline = Clock::now() + *options.timeout;

    ProcessOutcome outcome;
    if (options.captureStdout && !collectOutput(child, deadline, outcome.stdoutText))
        return killedAtDeadline(child.pid, program, *options.timeout);
    // The pid descriptor becomes readable when the child ends; only then is it reaped.
    if (!waitReadable(child.ended.get(), deadline))
        return killedAtDeadline(child.pid, program, *options.timeout);
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(child.pid, &status, 0);
        if (ended == child.pid)
            break;
        if (ended < 0 && errno != EINTR)
            return Error::fromErrno("wait for " + program, errno);
    }
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

}  // namespace qv
