// Test entry with a watchdog: a test that runs past its limit is reported by name and the
// whole test process exits, which takes its child services with it (they are tied to it).
// The limit is QV_TEST_TIMEOUT_SECONDS (default 90).
// Built a second time with QV_PRIVATE_NETWORK for tests that bind the agent's fixed ports:
// those enter a network namespace of their own before anything else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#ifdef QV_PRIVATE_NETWORK
#include "tests/support/private_network.h"
#endif

namespace {

class Watchdog : public testing::EmptyTestEventListener {
  public:
    // Returns once the thread waits: a thread still starting allocates (a sanitizer's
    // allocator takes its locks then), and a test that forks at that moment would leave its
    // child with a lock that nobody there can release.
    explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { run(); }) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return started_; });
    }
    ~Watchdog() override {
        {
            std::lock_guard lock(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    void OnTestStart(const testing::TestInfo& info) override {
        std::lock_guard lock(mu_);
        name_ = std::string(info.test_suite_name()) + "." + info.name();
        deadline_ = std::chrono::steady_clock::now() + limit_;
        armed_ = true;
        cv_.notify_all();
    }
    void OnTestEnd(const testing::TestInfo&) override {
        std::lock_guard lock(mu_);
        armed_ = false;
    }

  private:
    void run() {
        std::unique_lock lock(mu_);
        started_ = true;
        cv_.notify_all();
        while (!quit_) {
            if (!armed_) {
                cv_.wait(lock);
                continue;
            }
            if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ &&
                std::chrono::steady_clock::now() >= deadline_) {
                std::string text = "\nWATCHDOG: " + name_ + " ran longer than " +
                                   std::to_string(limit_.count()) + " s\n";
                (void)!write(STDERR_FILENO, text.data(), text.size());
                _exit(3);
            }
        }
    }

    std::chrono::seconds limit_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool started_ = false, armed_ = false, quit_ = false;
    std::string name_;
    std::chrono::steady_clock::time_point deadline_;
    std::thread thread_;
};

// A termination signal that nobody in the test sent on purpose ends the test process without
// a word; this names its sender first, then ends the process as the signal would have.
// Async-signal-safe calls only.
void nameTerminationSender(int signal, siginfo_t* info, void*) {
    char pid[16];
    char* digits = pid + sizeof pid;
    *--digits = '\0';
    unsigned long n = static_cast<unsigned long>(info->si_pid);
    do
        *--digits = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0);

    char path[32] = "/proc/";
    std::strcat(std::strcat(path, digits), "/comm");
    char comm[32] = "?";
    if (const int fd = open(path, O_RDONLY | O_CLOEXEC); fd >= 0) {
        const ssize_t got = read(fd, comm, sizeof comm - 1);
        close(fd);
        comm[got > 0 ? got - (comm[got - 1] == '\n') : 1] = '\0';
    }
    char text[128] = "\nTEST PROCESS: SIGTERM from pid ";
    std::strcat(std::strcat(std::strcat(std::strcat(text, digits), " ("), comm), ")\n");
    (void)!write(STDERR_FILENO, text, std::strlen(text));
    raise(signal);  // the handler was reset on entry: the default action now
}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction termination {};
    termination.sa_sigaction = nameTerminationSender;
    termination.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&termination.sa_mask);
    sigaction(SIGTERM, &termination, nullptr);
#ifdef QV_PRIVATE_NETWORK
    if (auto entered = qv::test::enterPrivateNetwork(); !entered) {
        std::fprintf(stderr, "private network: %s\n", entered.error().message().c_str());
        return 1;
    }
#endif
    testing::InitGoogleTest(&argc, argv);
    const char* limit = std::getenv("QV_TEST_TIMEOUT_SECONDS");
    auto* watchdog = new Watchdog(std::chrono::seconds(limit ? std::atoi(limit) : 90));
    testing::UnitTest::GetInstance()->listeners().Append(watchdog);  // owned by gtest
    return RUN_ALL_TESTS();
}
