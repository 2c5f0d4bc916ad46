// trust_bench: how fast and how sturdy the secure accept is.
//
// 1. Authenticated connections per second on loopback (TCP connect, TLS 1.3 handshake,
//    'A' with a stored token, the one-byte answer), one connection at a time, against the
//    agent's accept and against `openssl s_server -tls1_3` serving the same certificate,
//    driven by the same client in the same run.
// 2. Many connections that open TCP and then say nothing: a paired Mac connecting meanwhile
//    must still authenticate at once, every silent connection must be dropped about ten
//    seconds after it came, and threads and memory must return to where they were.
//
//   trust_bench [--rate-connections N] [--rounds R] [--stalled N] [--stalled-rounds R]
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admission/secure_accept.h"
#include "base/fd.h"
#include "base/log_testing.h"
#include "bench/spread.h"
#include "storage/identity.h"
#include "storage/identity_testing.h"
#include "storage/paired_macs.h"
#include "tls/tls_stream.h"

// Runs client and server in one process and prints what it measures. main creates a temporary
// identity and a paired token, then drives authenticateOnce against an in-process AgentServer and
// a spawned OpensslServer in turn, and afterwards against a fresh AgentServer while
// stalledConnections holds silent sockets open. AgentServer gives each accepted socket a detached
// thread and counts the unfinished ones under a mutex; stalledConnections relies on that count to
// learn when the silent sockets have all arrived and when they are gone. Set-up errors that are
// checked end the run through die, while a failed measured connection is only counted.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qv::UniqueFd;

// The double representation keeps the fraction: 1500 microseconds give 1.5, where a cast to whole
// milliseconds would give 1.
double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// std::exit does not unwind the stack, so the destructors of the callers' local objects do not run
// on this path.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "trust_bench: %s\n", what.c_str());
    std::exit(1);
}

// The port is both input and output: 0 asks the kernel for a free one, and the number actually
// bound is written back. The returned descriptor owns the listening socket, so dropping it
// releases the port.
UniqueFd listenLoopback(uint16_t& port, int backlog) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    // getsockname has to follow bind, because bind is what assigns the number when port 0 was
    // asked for.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), backlog) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        die("listen: " + std::string(std::strerror(errno)));
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A refused connection gives an empty descriptor instead of ending the run, so the OpensslServer
// constructor can use this as a readiness probe and authenticateOnce can count a failure.
UniqueFd connectLoopback(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    // Without Nagle's algorithm the small handshake and request writes go out at once, instead of
    // waiting for an acknowledgement and distorting the timing.
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The agent's way of serving a port: one thread per accepted connection, each running the
// secure accept; an authenticated stream is closed at once.
class AgentServer {
  public:
    // The socket listens before the thread starts, so port() is valid once the constructor returns
    // and early connections wait in the backlog. Identity and store are held by reference and must
    // outlive the server.
    AgentServer(const qv::Identity& identity, qv::PairedMacs& store)
        : identity_(identity), store_(store) {
        listener_ = listenLoopback(port_, 4096);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // Shutting down the listening socket makes the blocked accept4 fail, which ends acceptLoop and
    // lets join return. The wait for idle comes after the join because only then can no further
    // connection thread start; those threads use this object's members.
    ~AgentServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        acceptor_.join();
        waitIdle(30s);
    }
    uint16_t port() const { return port_; }
    int active() {
        std::lock_guard lock(mu_);
        return active_;
    }
    // Returns true once the count equals the wanted number exactly, or false when the timeout
    // passes first. A count that already matches returns without sleeping.
    bool waitActive(int count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, timeout, [&] { return active_ == count; });
    }
    bool waitIdle(std::chrono::milliseconds timeout) { return waitActive(0, timeout); }

  private:
    void acceptLoop() {
        for (;;) {
            UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!socket.valid()) {
                // These two errors concern a single call or a single connection, so the loop goes
                // on. Any other error, including the one the destructor provokes, ends the thread.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            int one = 1;
            setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            {
                // Counting here, before the connection's thread exists, keeps the count
                // independent of when that thread is first scheduled.
                std::lock_guard lock(mu_);
                ++active_;
                changed_.notify_all();
            }
            std::thread([this, s = std::move(socket)]() mutable {
                if (auto stream = qv::acceptSecure(strangers_.admit(std::move(s)), identity_,
                                                   store_, coolDown_))
                    stream->close();
                // The stream's scope ended with the if statement, so the count drops only after
                // this handle on it is gone. Notifying under the lock keeps changed_ alive: a
                // waiter in the destructor cannot get the mutex, and so cannot go on to destroy
                // the members, before notify_all has returned.
                std::lock_guard lock(mu_);
                --active_;
                changed_.notify_all();
            }).detach();
        }
    }

    const qv::Identity& identity_;
    qv::PairedMacs& store_;
    // One instance is shared by all connection threads of this server, as are strangers_, store_
    // and identity_.
    qv::PairingCoolDown coolDown_;
    qv::StrangerLimit strangers_;
    uint16_t port_ = 0;
    UniqueFd listener_;
    std::mutex mu_;
    std::condition_variable changed_;
    // Accepted connections whose thread has not finished yet; guarded by mu_, with changed_
    // notified after each change.
    int active_ = 0;
    std::thread acceptor_;
};

// One client connection: handshake, request, the first byte of the answer. Returns that
// byte, or -1 on failure.
int authenticateOnce(uint16_t port, SSL_CTX* settings, const std::string& request) {
    UniqueFd fd = connectLoopback(port);
    if (!fd.valid())
        return -1;
    auto tls = qv::TlsStream::wrap(std::move(fd), settings, qv::TlsStream::Role::Client);
    if (!tls)
        return -1;
    auto& stream = **tls;
    // One absolute deadline covers handshake, request and answer together, so a stalled server
    // costs one failed connection and does not hang the run.
    stream.setDeadline(Clock::now() + 10s);
    uint8_t answer = 0;
    if (!stream.handshake() ||
        !stream.write(
            std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size())) ||
        !qv::readExact(stream, std::span(&answer, 1))) {
        return -1;
    }
    stream.close();
    // The unsigned byte widens to 0 to 255, so it cannot be confused with the -1 of a failure.
    return answer;
}

// An answer other than 'Y' is neither a failure nor accepted, so the two counts need not add up to
// the number of connections.
struct Rate {
    double perSecond = 0;
    int failures = 0;
    int accepted = 0;  // answers 'Y'
};

// Connections run strictly one after another, and failed ones stay in the division: 500 attempts
// in 2.5 s give 200 per second even if some failed, so the rate has to be read together with the
// failures.
Rate measureRate(uint16_t port, SSL_CTX* settings, const std::string& request, int count) {
    Rate rate;
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        int answer = authenticateOnce(port, settings, request);
        if (answer < 0)
            ++rate.failures;
        if (answer == 'Y')
            ++rate.accepted;
    }
    rate.perSecond = count / std::chrono::duration<double>(Clock::now() - start).count();
    return rate;
}

// `openssl s_server` as its own process, stopped by its process id.
class OpensslServer {
  public:
    // The file named by pem must hold both certificate and key, as it is passed for both. Without
    // tickets or a session cache there is nothing to resume, so each handshake is a full one. The
    // constructor returns only once the port accepts TCP connections.
    OpensslServer(const std::string& pem, uint16_t port) {
        std::vector<std::string> args = {"openssl", "s_server",     "-accept", std::to_string(port),
                                         "-tls1_3", "-cert",        pem,       "-key",
                                         pem,       "-num_tickets", "0",       "-no_cache",
                                         "-rev",    "-quiet"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        // The pointers refer into the strings of args, which must stay alive and unchanged until
        // the spawn. posix_spawnp finds the end of the list by this null pointer.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // These actions run in the child before openssl starts, so its input and output stay apart
        // from the benchmark's own.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawnp returns the error number instead of setting errno.
        if (rc != 0)
            die("start openssl: " + std::string(std::strerror(rc)));
        auto deadline = Clock::now() + 10s;
        // The probe's descriptor is a temporary and closes again at once, so s_server sees one
        // connection that sends nothing before the measurements begin.
        while (!connectLoopback(port).valid()) {
            if (Clock::now() > deadline)
                die("openssl s_server did not start");
            std::this_thread::sleep_for(10ms);
        }
    }
    // Waiting after the signal reaps the child, so no zombie remains and the process is gone when
    // the destructor returns.
    ~OpensslServer() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

  private:
    pid_t pid_ = -1;
};

// Linux shows each thread of a process as one entry in this directory, so the result includes the
// calling thread.
long threadCount() {
    long n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// atol skips the blanks after the six characters of the label and stops at the unit, so a line
// with 5120 kB gives 5120. The result is -1 if the line is not found.
long rssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

void stalledConnections(AgentServer& server, SSL_CTX* client, const std::string& request,
                        int count) {
    std::printf("\n%d connections that open TCP and say nothing\n", count);
    // A connection thread still running here would inflate the figures taken before the test and
    // so hide threads or memory left behind by it.
    if (!server.waitIdle(30s))
        die("server did not become idle");
    const long threadsBefore = threadCount();
    const long rssBefore = rssKiB();

    std::atomic<int> handshakeLines{0};
    // The counter is atomic because log lines can come from several connection threads. The
    // observer refers to this local variable, so it has to be removed before the function returns.
    qv::setLogObserver([&](const std::string& line) {
        if (line.find("failed: i/o timeout") != std::string::npos)
            ++handshakeLines;
    });
    // The agent's log goes to standard error; a thousand lines of it would drown the figures.
    UniqueFd savedStderr(dup(STDERR_FILENO));
    UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    // This redirects descriptor 2 for the whole process, connection threads included, until the
    // saved duplicate is put back.
    dup2(devNull.get(), STDERR_FILENO);

    UniqueFd poller(epoll_create1(EPOLL_CLOEXEC));
    std::vector<UniqueFd> stalled;
    // Index i means the same connection in stalled, openedAt, droppedAfter and the epoll data.
    std::vector<Clock::time_point> openedAt;
    for (int i = 0; i < count; ++i) {
        UniqueFd fd = connectLoopback(server.port());
        if (!fd.valid())
            die("connect " + std::to_string(i) + ": " + std::strerror(errno));
        openedAt.push_back(Clock::now());
        epoll_event event{};
        // The client sends nothing on these sockets, so an event means the server sent data or
        // closed. The kernel reports EPOLLHUP and EPOLLERR unasked, so a reset is noticed too.
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(poller.get(), EPOLL_CTL_ADD, fd.get(), &event);
        stalled.push_back(std::move(fd));
    }
    const double openMs = millis(Clock::now() - openedAt.front());
    // The figures taken during the wait should include a server thread for each silent socket. If
    // that takes too long the run continues and the report says NO.
    bool allAccepted = server.waitActive(count, 10s);
    const long threadsDuring = threadCount();
    const long rssDuring = rssKiB();

    // A paired Mac while they all wait.
    std::vector<double> macMs;
    int macAccepted = 0;
    for (int i = 0; i < 5; ++i) {
        auto start = Clock::now();
        if (authenticateOnce(server.port(), client, request) == 'Y')
            ++macAccepted;
        macMs.push_back(millis(Clock::now() - start));
    }

    // -1 marks a connection not dropped yet; measured times are not negative. Entries still at -1
    // are erased before the percentiles are taken.
    std::vector<double> droppedAfter(static_cast<size_t>(count), -1);
    int dropped = 0;
    auto deadline = Clock::now() + 30s;
    // The one-second limit on epoll_wait lets the deadline be checked even when nothing happens.
    while (dropped < count && Clock::now() < deadline) {
        epoll_event events[256];
        int n = epoll_wait(poller.get(), events, 256, 1000);
        auto now = Clock::now();
        for (int i = 0; i < n; ++i) {
            uint32_t index = events[i].data.u32;
            if (droppedAfter[index] >= 0)
                continue;
            droppedAfter[index] = millis(now - openedAt[index]);
            // A closed socket stays readable, and level-triggered epoll would report it again on
            // each wait, turning this loop into a busy one.
            epoll_ctl(poller.get(), EPOLL_CTL_DEL, stalled[index].get(), nullptr);
            ++dropped;
        }
    }
    // Closing the client ends lets the server threads of connections not yet dropped finish as
    // well, which the wait for idle needs.
    stalled.clear();
    bool idle = server.waitIdle(30s);
    // Detached threads leave /proc/self/task a moment after their last statement.
    auto settle = Clock::now() + 5s;
    while (threadCount() > threadsBefore && Clock::now() < settle)
        std::this_thread::sleep_for(10ms);
    const long threadsAfter = threadCount();
    const long rssAfter = rssKiB();
    // malloc_trim returns free heap pages to the kernel, so the difference between the two
    // readings is memory the allocator was merely keeping.
    malloc_trim(0);
    const long rssTrimmed = rssKiB();

    dup2(savedStderr.get(), STDERR_FILENO);
    qv::setLogObserver(nullptr);

    droppedAfter.erase(std::remove(droppedAfter.begin(), droppedAfter.end(), -1.0),
                       droppedAfter.end());
    std::printf("  opened in %.0f ms; all in the secure accept: %s\n", openMs,
                allAccepted ? "yes" : "NO");
    // With five samples, p50 takes index 2 of the sorted times (0.50 * 5 = 2.5, cut to 2), the
    // true median.
    std::printf("  paired Mac meanwhile: %d/5 answered 'Y', %.1f ms median, %.1f ms worst\n",
                macAccepted, qv::bench::spreadOf(macMs).p50, qv::bench::spreadOf(macMs).max);
    std::printf("  dropped: %d/%d, after %.0f / %.0f / %.0f ms (min / median / max from connect)\n",
                dropped, count, qv::bench::spreadOf(droppedAfter).best,
                qv::bench::spreadOf(droppedAfter).p50, qv::bench::spreadOf(droppedAfter).max);
    std::printf("  \"tls handshake from ... failed: i/o timeout\" lines: %d\n",
                handshakeLines.load());
    std::printf("  threads: %ld before, %ld during, %ld after (server idle: %s)\n", threadsBefore,
                threadsDuring, threadsAfter, idle ? "yes" : "NO");
    std::printf("  resident memory: %ld KiB before, %ld during, %ld after, %ld after malloc_trim\n",
                rssBefore, rssDuring, rssAfter, rssTrimmed);
}

}  // namespace

int main(int argc, char** argv) {
    int rateConnections = 500, rounds = 3, stalledCount = 1000, stalledRounds = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        int value = std::atoi(argv[i + 1]);
        if (option == "--rate-connections") {
            rateConnections = value;
        } else if (option == "--rounds") {
            rounds = value;
        } else if (option == "--stalled") {
            stalledCount = value;
        } else if (option == "--stalled-rounds") {
            stalledRounds = value;
        } else {
            die("unknown option " + option);
        }
    }
    signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    char dir[] = "/tmp/qvbench.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        die("mkdtemp");
    setenv("XDG_CONFIG_HOME", dir, 1);
    auto identity = qv::loadOrCreateIdentity();
    if (!identity)
        die("identity: " + identity.error().message());
    auto store = qv::loadPairedMacs();
    auto token = store->add("Bench Mac");
    if (!token)
        die("pairing: " + token.error().message());
    const std::string request = "A" + std::string(1, static_cast<char>(token->size())) + *token;
    const std::string pem = qv::configDir() + "/identity.pem";

    qv::SslCtxPtr client(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_options(client.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);

    std::printf(
        "Authenticated connections per second, one at a time over loopback "
        "(%d connections per round)\n",
        rateConnections);
    {
        AgentServer agent(*identity, *store);
        uint16_t opensslPort = 0;
        listenLoopback(opensslPort, 1);  // a free port, released again for s_server
        OpensslServer openssl(pem, opensslPort);
        // s_server -rev answers line by line: the same request with a line break.
        const std::string opensslRequest = request + "\n";
        measureRate(agent.port(), client.get(), request, 50);  // warm-up
        measureRate(opensslPort, client.get(), opensslRequest, 50);
        std::vector<double> ours, theirs;
        for (int round = 1; round <= rounds; ++round) {
            Rate a = measureRate(agent.port(), client.get(), request, rateConnections);
            Rate o = measureRate(opensslPort, client.get(), opensslRequest, rateConnections);
            std::printf(
                "  round %d: agent %.0f/s ('Y' %d, failed %d), openssl s_server %.0f/s "
                "(failed %d), ratio %.2f\n",
                round, a.perSecond, a.accepted, a.failures, o.perSecond, o.failures,
                a.perSecond / o.perSecond);
            ours.push_back(a.perSecond);
            theirs.push_back(o.perSecond);
        }
        double a = qv::bench::spreadOf(ours).p50, o = qv::bench::spreadOf(theirs).p50;
        std::printf(
            "  median: agent %.0f/s, openssl s_server %.0f/s, ratio %.2f (target >= 0.80)\n", a, o,
            a / o);

        // What building the TLS settings for every connection, instead of once, would add.
        constexpr int kBuilds = 200;
        auto start = Clock::now();
        for (int i = 0; i < kBuilds; ++i) {
            qv::SslCtxPtr settings(SSL_CTX_new(TLS_server_method()));
            SSL_CTX_set_min_proto_version(settings.get(), TLS1_3_VERSION);
            SSL_CTX_use_certificate(settings.get(),
                                    qv::IdentityAccess::cert(*identity).chain.front().get());
            SSL_CTX_use_PrivateKey(settings.get(), qv::IdentityAccess::cert(*identity).key.get());
        }
        std::printf("  building the TLS settings anew would cost %.0f us per connection\n",
                    millis(Clock::now() - start) * 1000 / kBuilds);
    }
    {
        // Repeated, so that memory the allocator keeps for reuse tells itself apart from
        // memory that is lost: the first shows once, the second grows with every round.
        AgentServer agent(*identity, *store);
        for (int round = 0; round < stalledRounds; ++round) {
            stalledConnections(agent, client.get(), request, stalledCount);
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
