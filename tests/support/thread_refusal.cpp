// Refusals go through the task layer's start check (base/task_seam.h), which the agent's
// every task start consults. Interposing pthread_create instead would also catch GLib's own
// threads and hide them from ThreadSanitizer's view of GLib.
#include "tests/support/thread_refusal.h"

#include <atomic>
#include <cerrno>

#include "base/task_seam.h"

namespace qv::test {
namespace {

std::atomic<int> refusals{0};

int refuseWhileAsked() {
    return refusals.load() > 0 ? EAGAIN : 0;
}

}  // namespace

RefuseThreads::RefuseThreads() {
    // Installed once and left in place: a start on another thread may be inside the check
    // while the last refusal ends.
    setTaskStartCheck(refuseWhileAsked);
    refusals.fetch_add(1);
}
RefuseThreads::~RefuseThreads() {
    refusals.fetch_sub(1);
}

}  // namespace qv::test
