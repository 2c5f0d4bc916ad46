#include "base/error.h"

#include <cstring>

namespace qv {

Error Error::fromErrno(std::string_view what, int errnum) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    std::string message(what);
    message += ": ";
    message += text;
    return Error(std::move(message));
}

}  // namespace qv
