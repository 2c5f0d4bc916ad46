#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_check.h"

namespace qv::fuzz {

void violated(const char* what) {
    // Standard error may be closed (-close_fd_mask=2); the sanitizers' report file is not.
    std::fprintf(stderr, "%s\n", what);
    __sanitizer_report_error_summary(what);
    std::abort();
}

}  // namespace qv::fuzz
