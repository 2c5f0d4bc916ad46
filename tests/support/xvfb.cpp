#include "tests/support/xvfb.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace qv::test {

namespace fs = std::filesystem;

Xvfb::Xvfb(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    // -displayfd: Xvfb picks a free display number itself (it holds that number's lock file)
    // and writes it, with a line break, once it accepts clients.
    server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp",
                                             "-screen", "0", "1280x800x24"},
                    std::vector<std::string>{}, dir_ / "xvfb.out", dir_ / "xvfb.err");
    std::string number;
    bool ready = waitFor(
        [&] {
            std::string out = readFile(dir_ / "xvfb.out");
            if (out.empty() || out.back() != '\n' || !server_->running())
                return !server_->running();
            number = out.substr(0, out.size() - 1);
            return true;
        },
        20s);
    if (!ready || number.empty() || !std::isdigit(static_cast<unsigned char>(number[0]))) {
        std::string log = readFile(dir_ / "xvfb.err");
        server_.reset();
        throw std::runtime_error("Xvfb did not start: " + log);
    }
    display_ = ":" + number;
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
