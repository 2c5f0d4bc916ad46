// pthread_create is interposed in every test executable: the definition here comes before
// the C library's in symbol lookup. It forwards to the sanitizer's interceptor when one is
// linked in (so ASan and TSan still see every thread), else to the C library's.
#include "tests/support/thread_refusal.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                            void*) __attribute__((weak));

namespace {
std::atomic<int> refusals{0};

PthreadCreate realPthreadCreate() {
    static const PthreadCreate real = [] {
        if (__interceptor_pthread_create)
            return &__interceptor_pthread_create;
        return reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
    }();
    return real;
}
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    if (refusals.load() > 0)
        return EAGAIN;
    return realPthreadCreate()(thread, attr, start, arg);
}

namespace qv::test {

RefuseThreads::RefuseThreads() {
    refusals.fetch_add(1);
}
RefuseThreads::~RefuseThreads() {
    refusals.fetch_sub(1);
}

}  // namespace qv::test
