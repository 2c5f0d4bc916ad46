#include "base/task.h"

// startTask is the only definition in this file: tests replace it at link time
// (tests/support/thread_refusal.cpp), so nothing else may be added here.

#include <cerrno>
#include <system_error>
#include <thread>

namespace qv {
Result<void> startTask(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        return Error::fromErrno("start task", e.code().value());
    }
    return {};
}

}  // namespace qv
