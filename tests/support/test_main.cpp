// Test entry with a watchdog: a test that runs past its limit is reported by name and the
// whole test process exits, which takes its child services with it (they are tied to it).
// The limit is QV_TEST_TIMEOUT_SECONDS (default 90).
// Built a second time with QV_PRIVATE_NETWORK for tests that bind the agent's fixed ports:
// those enter a network namespace of their own before anything else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#ifdef QV_PRIVATE_NETWORK
#include "tests/support/private_network.h"
#endif

namespace {

class Watchdog : public testing::EmptyTestEventListener {
  public:
    explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { run(); }) {}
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
    bool armed_ = false, quit_ = false;
    std::string name_;
    std::chrono::steady_clock::time_point deadline_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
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
