// A link seam: this definition of startTask takes the place of the agent's own (base/task.cpp,
// which defines nothing else) in every test executable that uses RefuseThreads, since the
// linker then finds startTask here before it looks in the base library. It behaves as the
// agent's does, but fails as the system does (EAGAIN) while a refusal is in force.
// Interposing pthread_create instead would also catch GLib's own threads and hide them
// from ThreadSanitizer's view of GLib.
#include "tests/support/thread_refusal.h"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/task.h"

namespace qv {
namespace {
std::atomic<int> refusals{0};
}

Result<void> startTask(std::function<void()> body) {
    if (refusals.load() > 0)
        return Error::fromErrno("start task", EAGAIN);
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        return Error::fromErrno("start task", e.code().value());
    }
    return {};
}

namespace test {

RefuseThreads::RefuseThreads() {
    refusals.fetch_add(1);
}
RefuseThreads::~RefuseThreads() {
    refusals.fetch_sub(1);
}

}  // namespace test
}  // namespace qv
