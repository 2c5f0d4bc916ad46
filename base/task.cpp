#include "base/task.h"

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
