/*
 * Reads a named pipe at a limited rate and gathers what arrives. The constructor opens the reading
 * end before it starts the thread, and run then takes one share per tick. text copies the result
 * under the lock that run appends under. The destructor joins the thread before it removes the
 * folder.
 */
#include "tests/support/slow_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace qv::test {
namespace {

using namespace std::chrono_literals;
constexpr auto kTick = 50ms;

}  // namespace

// The rate is at least 20 bytes per second, since a smaller one would give an empty share per 50
// ms tick: 20 * 50 / 1000 is 1, but 19 gives 0.
SlowPipe::SlowPipe(size_t bytesPerSecond, size_t pipeBytes)
    : bytesPerSecond_(std::max<size_t>(bytesPerSecond, 20)) {
    char folder[] = "/tmp/qv-slow-pipe.XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    folder_ = folder;
    path_ = folder_ / "stderr";
    if (::mkfifo(path_.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo " + path_.string() + " failed");
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd_.valid())
        throw std::runtime_error("open " + path_.string() + " failed");
    (void)::fcntl(fd_.get(), F_SETPIPE_SZ, static_cast<int>(pipeBytes));
    thread_ = std::thread([this] { run(); });
}

SlowPipe::~SlowPipe() {
    stop_ = true;
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string SlowPipe::text() {
    std::lock_guard lock(mu_);
    return text_;
}

void SlowPipe::run() {
    const size_t perTick = bytesPerSecond_ * kTick.count() / 1000;
    std::vector<char> buffer(perTick);
    auto next = std::chrono::steady_clock::now();
    while (!stop_.load()) {
        // Counting from the last due time, not from now, keeps the average rate when a wake-up
        // comes late.
        next += kTick;
        std::this_thread::sleep_until(next);
        // Up to one tick's share; a writer that has gone, or none yet, reads as nothing.
        const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n > 0) {
            std::lock_guard lock(mu_);
            text_.append(buffer.data(), static_cast<size_t>(n));
        }
    }
}

}  // namespace qv::test
