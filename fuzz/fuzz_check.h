// What the fuzz targets share besides the in-memory stream (tests/support/memory_stream.h).
#pragma once

namespace qv::fuzz {

// Ends the process with a message when an invariant of the code under test is broken; the
// fuzzer reports it as a crash with the input that caused it.
[[noreturn]] void violated(const char* what);
#define QV_FUZZ_CHECK(condition)                               \
    do {                                                       \
        if (!(condition))                                      \
            ::qv::fuzz::violated("check failed: " #condition); \
    } while (0)

}  // namespace qv::fuzz
