// An X server of the test's own: Xvfb on a free display number, for the tray and
// the pairing dialog. While it lives, DISPLAY names it, and a GTK client started from the
// test uses X11 and looks for no accessibility bus (the private session bus has none).
// When no session bus address is set, a dead one is, so that nothing launches a session
// bus for the display behind the test's back; a test::PrivateBus made later overrides it.
//
// Thread contract: construct, use and destroy on one thread (the test's).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/environment.h"

namespace qv::test {

class Xvfb {
  public:
    // Starts Xvfb and waits until it accepts clients; throws std::runtime_error (with its
    // log) otherwise. Its log files go to `dir`.
    explicit Xvfb(const std::filesystem::path& dir);
    // Stops the server by its own process id.
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N"
    const std::string& display() const { return display_; }
    pid_t pid() const { return server_ ? server_->pid() : -1; }
    std::string log() const { return readFile(dir_ / "xvfb.err"); }

  private:
    // The display number's lock file, ours from before the server starts until after it ends.
    struct DisplayLock {
        DisplayLock();
        ~DisplayLock();
        DisplayLock(const DisplayLock&) = delete;
        DisplayLock& operator=(const DisplayLock&) = delete;
        int number;
    };

    std::filesystem::path dir_;
    DisplayLock lock_;
    std::string display_;
    std::optional<ChildService> server_;
    ScopedEnv env_;
};

}  // namespace qv::test
