// The content writer of a test copy: wl-copy keeps what it copies from standard input in a
// file of its own, written by `cat`, and hands every paste to `cat` with the paste's
// descriptor as standard output (wl-clipboard 2.1 names its file as the argument, 2.2 does
// not). Tests put this program first in wl-copy's PATH under the name `cat`
// (tests/support/wayland_clipboard.h).
//
// It writes the file named by QV_COPY_TEXT_FILE (not what wl-copy gives it) and exits.
// With QV_COPY_STALL_AFTER=N it writes only the first N bytes, adds its process id to
// QV_COPY_PID_FILE (one per paste: the compositor may read a copy more than once) and then
// waits, never finishing, until the test stops it by that id
// (or 120 seconds pass, so that nothing outlives a test run for long).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

bool writeAll(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(STDOUT_FILENO, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main() {
    const char* textFile = std::getenv("QV_COPY_TEXT_FILE");
    if (textFile == nullptr) {
        std::fprintf(stderr, "copy_source: QV_COPY_TEXT_FILE is not set\n");
        return 2;
    }
    std::ifstream in(textFile, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // wl-copy also runs `cat` to keep its standard input in a file of its own before it
    // copies: that is not a paste, and never stalls. That copy goes to a file, a paste to the
    // pasting client's pipe.
    struct stat out {};
    const bool paste = fstat(STDOUT_FILENO, &out) == 0 && !S_ISREG(out.st_mode);
    const char* stallAfter = std::getenv("QV_COPY_STALL_AFTER");
    if (stallAfter == nullptr || !paste)
        return writeAll(text.data(), text.size()) ? 0 : 1;

    const size_t part =
        std::min(text.size(), static_cast<size_t>(std::strtoull(stallAfter, nullptr, 10)));
    if (!writeAll(text.data(), part))
        return 1;
    if (const char* pidFile = std::getenv("QV_COPY_PID_FILE")) {
        std::ofstream(pidFile, std::ios::app) << getpid() << "\n";
    }
    alarm(120);
    for (;;)
        pause();
}
