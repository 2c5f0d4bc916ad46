/*
 * Starts threads and turns a refused creation into an Error. Both kinds of start consult the
 * installed check first, then catch the std::system_error that the thread constructor throws. An
 * owned Task wraps a jthread and ends it by a stop request followed by a join.
 */
#include "base/task.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "base/task_seam.h"

namespace qv {
namespace {

std::atomic<TaskStartCheck> startCheck{nullptr};

// The errno a test's check refuses the start with; 0 when it may go ahead.
int refusal() {
    const TaskStartCheck check = startCheck.load();
    return check != nullptr ? check() : 0;
}

}  // namespace

void setTaskStartCheck(TaskStartCheck check) {
    startCheck.store(check);
}

Result<void> startTask(std::function<void()> body) {
    if (const int refused = refusal(); refused != 0)
        return Error::fromErrno("start task", refused);
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        return Error::fromErrno("start task", e.code().value());
    }
    return {};
}

Result<Task> Task::start(std::function<void(std::stop_token)> body, std::string_view what) {
    if (const int refused = refusal(); refused != 0)
        return Error::fromErrno(what, refused);
    try {
        return Task(std::jthread(std::move(body)));
    } catch (const std::system_error& e) {
        return Error::fromErrno(what, e.code().value());
    }
}

Task& Task::operator=(Task&& other) noexcept {
    if (this != &other) {
        requestStop();
        join();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Task::~Task() {
    requestStop();
    join();
}

void Task::requestStop() {
    thread_.request_stop();
}

void Task::join() {
    // False for an empty or moved-from Task and after an earlier join; joining then would throw,
    // fatally so in the destructor.
    if (thread_.joinable())
        thread_.join();
}

bool waitForStop(const std::stop_token& stop, std::chrono::milliseconds timeout) {
    std::mutex mu;
    std::condition_variable_any woken;
    std::unique_lock lock(mu);
    // Nothing notifies this local condition and the predicate stays false, so only the stop or the
    // timeout ends the wait; the token then tells which.
    return woken.wait_for(lock, stop, timeout, [] { return false; }) || stop.stop_requested();
}

}  // namespace qv
