// Saves pairings one after another for as long as it runs, the way the agent's pairing
// saves them, for the tests that kill a saving process at random moments. It first loads or
// makes the identity and prints "identity SHORTID"; then it prints each new token on a
// line of its own once its save has returned, as the agent hands a Mac its token only
// after the save.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "storage/identity.h"
#include "storage/paired_macs.h"

namespace {

// Straight to the descriptor: what was written is in the reader's hands even when the
// process is killed right after.
void printLine(std::string line) {
    line += '\n';
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

int main() {
    auto identity = qv::loadOrCreateIdentity();
    if (!identity) {
        std::fprintf(stderr, "identity: %s\n", identity.error().message().c_str());
        return 1;
    }
    printLine("identity " + identity->shortID());
    auto pairedMacs = qv::loadPairedMacs();
    for (int i = 0;; ++i) {
        auto token = pairedMacs->add("Mac " + std::to_string(i));
        if (!token) {
            std::fprintf(stderr, "add: %s\n", token.error().message().c_str());
            return 1;
        }
        printLine(*token);
    }
}
