#include "tests/audio/mac_link.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/environment.h"

namespace qv::test {
namespace {

constexpr const char* kPcEnd = "qvpc";
constexpr const char* kMacEnd = "qvmac";

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args)
        text += (text.empty() ? "" : " ") + arg;
    return text;
}

void runIp(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult result = runCommand(argv);
    if (result.exitStatus != 0)
        throw std::runtime_error(joined(argv) + ": " + result.err);
}

}  // namespace

MacLink::MacLink() {
    thread_ = std::thread([this] { serve(); });
    {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return ready_; });
        if (!failure_.empty()) {
            // The thread has nothing left to do but end.
            const std::string why = failure_;
            ending_ = true;
            lock.unlock();
            changed_.notify_all();
            thread_.join();
            throw std::runtime_error(why);
        }
    }
    // The pair is made from the Mac's side, its other end put straight into this process's
    // namespace (the one its main thread is in).
    onMac([&] {
        // The sysctl is the namespace's own; a Mac grows its buffer no further either.
        std::ofstream rmem("/proc/sys/net/ipv4/tcp_rmem");
        rmem << "4096 131072 131072";
        rmem.close();
        if (!rmem)
            throw std::runtime_error("the Mac's tcp_rmem cannot be set");
        runIp({"link", "add", kMacEnd, "type", "veth", "peer", "name", kPcEnd, "netns",
               std::to_string(getpid())});
        runIp({"addr", "add", std::string(kMacAddress) + "/24", "dev", kMacEnd});
        runIp({"link", "set", kMacEnd, "up"});
    });
    runIp({"addr", "add", std::string(kPcAddress) + "/24", "dev", kPcEnd});
    runIp({"link", "set", kPcEnd, "up"});
}

MacLink::~MacLink() {
    try {
        // Deleting one end deletes the pair.
        onMac([&] { runIp({"link", "del", kMacEnd}); });
    } catch (const std::exception&) {
        // The namespace goes with the thread, and the pair with it, once no socket holds it.
    }
    {
        std::lock_guard lock(mu_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void MacLink::serve() {
    {
        std::lock_guard lock(mu_);
        // A network namespace of this thread's own; the process's other threads stay in theirs.
        if (unshare(CLONE_NEWNET) != 0)
            failure_ = std::string("unshare network: ") + std::strerror(errno);
        ready_ = true;
    }
    changed_.notify_all();
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mu_);
            changed_.wait(lock, [&] { return ending_ || !work_.empty(); });
            if (work_.empty())
                return;
            work = std::move(work_.front());
            work_.pop_front();
        }
        work();
    }
}

void MacLink::onMac(const std::function<void()>& work) {
    std::mutex doneMu;
    std::condition_variable doneCv;
    bool done = false;
    std::exception_ptr failed;
    {
        std::lock_guard lock(mu_);
        work_.push_back([&] {
            try {
                work();
            } catch (...) {
                failed = std::current_exception();
            }
            // Under the lock: the waiter returns, and its condition variable goes, as soon
            // as it sees `done`.
            std::lock_guard doneLock(doneMu);
            done = true;
            doneCv.notify_all();
        });
    }
    changed_.notify_all();
    std::unique_lock doneLock(doneMu);
    doneCv.wait(doneLock, [&] { return done; });
    if (failed)
        std::rethrow_exception(failed);
}

void MacLink::setUp(bool up) {
    onMac([&] { runIp({"link", "set", kMacEnd, up ? "up" : "down"}); });
}

std::optional<uint64_t> MacLink::receiveQueue(uint16_t port) {
    std::optional<uint64_t> queued;
    onMac([&] {
        // This thread's namespace's table (the process's would be the PC's).
        std::ifstream table("/proc/thread-self/net/tcp");
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            // "sl local rem st tx_queue:rx_queue ...", addresses and queues in hexadecimal
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            if (!(fields >> slot >> local >> remote >> state >> queues))
                continue;
            const size_t colon = local.find(':');
            const size_t split = queues.find(':');
            if (colon == std::string::npos || split == std::string::npos)
                continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) != port)
                continue;
            queued = std::stoull(queues.substr(split + 1), nullptr, 16);
            return;
        }
    });
    return queued;
}

}  // namespace qv::test
