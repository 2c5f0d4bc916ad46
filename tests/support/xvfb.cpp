#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "base/fd.h"
#include "tests/support/desktop.h"

namespace qv::test {

namespace fs = std::filesystem;

namespace {

// Display numbers tried, from a start that differs between test processes.
constexpr int kFirstDisplay = 90;
constexpr int kDisplaysTried = 400;

fs::path lockFile(int display) {
    return "/tmp/.X" + std::to_string(display) + "-lock";
}
fs::path socketFile(int display) {
    return "/tmp/.X11-unix/X" + std::to_string(display);
}

// X servers choose a display number by its lock file in /tmp, which every test shares, and
// by its abstract socket, which every test's network namespace has afresh. Xvfb with
// -displayfd takes no lock, so in each test's namespace it found display 0 free, and
// concurrent servers compiled their keymaps into the same file (server-0.xkm), which made
// one of them fail. The lock is taken here as X servers take it, holding the owner's process
// id, and Xvfb is given its number.
int lockFreeDisplay() {
    // The lock appears whole, with its process id in it, or not at all: an X server that found
    // it empty would take it for a bogus one and remove it.
    char owned[] = "/tmp/.qv-X-lock.XXXXXX";
    UniqueFd written(mkostemp(owned, O_CLOEXEC));
    if (!written.valid())
        throw std::runtime_error("Xvfb: cannot write a display lock in /tmp");
    char owner[16];
    const int length = std::snprintf(owner, sizeof owner, "%10d\n", static_cast<int>(getpid()));
    const bool whole =
        writeAll(written.get(), std::string_view(owner, static_cast<size_t>(length))).ok() &&
        fchmod(written.get(), 0444) == 0;
    written.reset();
    const int start = static_cast<int>(getpid() % kDisplaysTried);
    for (int tried = 0; whole && tried < kDisplaysTried; ++tried) {
        const int display = kFirstDisplay + (start + tried) % kDisplaysTried;
        // A socket without a lock is a server that took none (as Xvfb -displayfd): left alone.
        // An existing lock is another server's, or one whose owner died: not ours either way.
        if (!fs::exists(socketFile(display)) && link(owned, lockFile(display).c_str()) == 0) {
            unlink(owned);
            return display;
        }
    }
    unlink(owned);
    throw std::runtime_error("Xvfb: no free display number in :" + std::to_string(kFirstDisplay) +
                             " to :" + std::to_string(kFirstDisplay + kDisplaysTried - 1));
}

}  // namespace

Xvfb::DisplayLock::DisplayLock() : number(lockFreeDisplay()) {}

Xvfb::DisplayLock::~DisplayLock() {
    std::error_code ignored;
    fs::remove(lockFile(number), ignored);
}

Xvfb::Xvfb(const fs::path& dir) : dir_(dir) {
    const int number = lock_.number;
    fs::create_directories(dir_);
    // -displayfd writes the number, with a line break, once the server accepts clients.
    server_.emplace(
        std::vector<std::string>{"Xvfb", ":" + std::to_string(number), "-displayfd", "1",
                                 "-nolisten", "tcp", "-screen", "0", desktopSetting("xvfb.screen")},
        std::vector<std::string>{}, dir_ / "xvfb.out", dir_ / "xvfb.err");
    bool ready = waitFor(
        [&] {
            std::string out = readFile(dir_ / "xvfb.out");
            return !server_->running() || (!out.empty() && out.back() == '\n');
        },
        20s);
    if (!ready || !server_->running() ||
        readFile(dir_ / "xvfb.out") != std::to_string(number) + "\n") {
        std::string log = readFile(dir_ / "xvfb.err");
        server_.reset();
        throw std::runtime_error("Xvfb did not start: " + log);
    }
    display_ = ":" + std::to_string(number);
    // With a display but no session bus address, GLib would launch a session bus of its own
    // for the display (dbus-launch --autolaunch), one that no test stops: a test without a
    // bus of its own gets an address where no bus listens instead.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-session-bus").string());
    env_.set("DISPLAY", display_);
    env_.set("GDK_BACKEND", "x11");
    env_.set("NO_AT_BRIDGE", "1");
}

Xvfb::~Xvfb() {
    if (server_)
        server_->stop();
}

}  // namespace qv::test
