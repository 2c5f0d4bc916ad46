/*
 * Repeats write until the buffer is used up, so a caller gets either full success or the first
 * real failure as an Error.
 */
#include "base/fd.h"

#include <cerrno>

namespace qv {

Result<void> writeAll(int fd, std::string_view bytes, std::string_view what) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Bytes sent before the failure stay sent, and their number is not reported.
        if (n < 0)
            return Error::fromErrno(what, errno);
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace qv
