/*
 * Runs a body on a detached std::thread and turns a refused thread creation into an error value,
 * which a process-wide flag can also force.
 */
#include "core/task.h"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

namespace qv {
namespace {
std::atomic<bool> refuseTasks{false};
}

Result<void> startTask(std::function<void()> body) {
    if (refuseTasks.load())
        return Error::fromErrno("start task", EAGAIN);
    // The catch covers creating the thread only: an exception that leaves body on the new thread
    // ends the process.
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        return Error::fromErrno("start task", e.code().value());
    }
    return {};
}

void refuseTasksForTesting(bool refuse) {
    refuseTasks.store(refuse);
}

}  // namespace qv
