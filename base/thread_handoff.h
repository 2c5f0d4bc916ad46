// GLib passes the data of a filter, callback or weak reference to the thread that runs it
// under its own futex-based locks, which ThreadSanitizer does not see: the data's set-up on
// one thread and its use on GLib's would be reported as a race.
//
// handToGLib(data) once the data is ready, before GLib is given it; tookFromGLib(data)
// first thing where GLib hands it back on another thread. Under ThreadSanitizer they tell it
// of that ordering; otherwise they do nothing. Any thread.
#pragma once

#if defined(QV_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace qv {

inline void handToGLib([[maybe_unused]] const void* data) {
#if defined(QV_THREAD_SANITIZER)
    __tsan_release(const_cast<void*>(data));
#endif
}

inline void tookFromGLib([[maybe_unused]] const void* data) {
#if defined(QV_THREAD_SANITIZER)
    __tsan_acquire(const_cast<void*>(data));
#endif
}

}  // namespace qv
