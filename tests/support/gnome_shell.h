// The desktop that users run, for tests of what they see of the agent: GNOME Shell,
// headless, on buses of its own, with the extensions a test asks for turned on.
//
// GnomeShell starts a private system bus and a private session bus (test::PrivateBus, whose
// addresses it exports as DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS while it
// lives), then `gnome-shell` with the desktop's compositor flags and monitor (tests/desktop:
// --headless --wayland --no-x11, 1920x1080), --unsafe-mode, with private XDG runtime, config, cache
// and data directories under `dir`, GSettings in a keyfile there, NO_AT_BRIDGE=1 and neither
// DISPLAY nor WAYLAND_DISPLAY inherited. It is ready when its Wayland socket accepts and
// org.gnome.Shell.Eval answers, and it is stopped by its own process id.
//
// Facts about the shell that tests must respect:
//   - it ends at start-up without a system bus; an empty one (no logind, no polkit, no
//     accounts service) is enough, the services missing there only cost warnings. GDBus
//     takes the system bus from DBUS_SYSTEM_BUS_ADDRESS, so the machine's own is never
//     reached;
//   - extensions are turned on by the settings it reads at start-up (enabled-extensions and
//     disable-user-extensions in org.gnome.shell); an extension manager state of 1 means
//     running on every release (ENABLED up to 44, ACTIVE from 45 on);
//   - it takes about two seconds to start on an idle machine and many times that beside a
//     compiler and other tests, hence the generous default deadline;
//   - version 43 headless ends with SIGSEGV when it is stopped with SIGTERM, so its exit
//     status says nothing about how it ran;
//   - unsafe mode lets any caller on its session bus evaluate JavaScript in the shell
//     (org.gnome.Shell.Eval), with the shell's modules in scope (Main.panel, ...);
//   - it makes its screen shield (Main.screenShield: lock screen and idle blank) only when
//     the display manager answers on the system bus at start-up, hence the lockable option,
//     which starts test::FakeDisplayManager there first;
//   - headless, it never inhibits remote access when the shield comes up (its session-mode
//     handler skips that for a headless backend); allowInhibitingRemoteAccess makes it take
//     a real display's branch, after which the compositor refuses and ends remote-desktop
//     sessions while the shield is up, as on a real display;
//   - a new notification wakes a blanked screen (ends the shield unless it is locked), and
//     the shell's start-up ends with one for a root session: a lockable shell is ready only
//     once its start-up is complete;
//   - with software rendering it turns its animations off, so the lock screen shows (and
//     the shield counts as up) without the fades a real display has;
//   - its own screen-saver interface (org.gnome.ScreenSaver at /org/gnome/ScreenSaver) is
//     served under its name "org.gnome.Shell.ScreenShield"; "org.gnome.ScreenSaver" itself
//     belongs to a forwarder that only a bus with service files would start.
//
// Thread contract: construct, use and destroy on one thread (the test's).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bus.h"
#include "base/error.h"
#include "tests/support/environment.h"
#include "tests/support/login_stand_ins.h"

namespace qv::test {

// Debian's application-indicator extension (the same UUID on Debian 12 and 13).
inline constexpr const char* kAppIndicatorExtension = "ubuntu-appindicators@ubuntu.com";

struct GnomeShellOptions {
    // UUIDs of installed extensions to turn on before the shell starts.
    std::vector<std::string> extensions;
    std::chrono::milliseconds readyTimeout{60000};
    // Start the display-manager stand-in first, so that the shell can lock and blank.
    bool lockable = false;
    // The automatic lock that follows an idle blank (org.gnome.desktop.screensaver
    // lock-enabled). Off by default here, so that a blank stays a blank.
    bool lockOnIdle = false;
    // The shell's animations (fades, the lock screen's slide) as on a real display; off by
    // default, which is also what the shell chooses for itself under software rendering.
    bool animations = false;
};

// What the shell's screen shield says of itself.
struct ShieldState {
    bool locked = false;
    bool active = false;
    std::string mode;  // the session mode: "user", "unlock-dialog", ...
};

class GnomeShell {
  public:
    // Starts and waits until ready; throws std::runtime_error (with the shell's log)
    // otherwise.
    explicit GnomeShell(const std::filesystem::path& dir, GnomeShellOptions options = {});
    // Stops the shell by its process id, then the buses.
    ~GnomeShell();
    // Stops the shell alone by its process id (as a crash or a log-out would end it); the
    // buses and the stand-ins stay until the object goes.
    void stop();
    GnomeShell(const GnomeShell&) = delete;
    GnomeShell& operator=(const GnomeShell&) = delete;

    const std::string& busAddress() const { return session_.address(); }
    const std::string& systemBusAddress() const { return system_.address(); }
    const std::string& waylandDisplay() const { return waylandDisplay_; }
    std::filesystem::path runtimeDir() const { return dir_ / "xdg"; }
    pid_t pid() const { return shell_ ? shell_->pid() : -1; }
    std::string log() const { return readFile(dir_ / "shell.log"); }

    // What a Wayland client of this shell needs in its environment (GDK picks its backend
    // by itself, as in a user's session).
    std::vector<std::string> clientEnvironment() const;

    // Evaluates `script` in the shell and returns the JSON text of its value ("" when it is
    // undefined); an error with the shell's message when it throws or cannot be reached.
    Result<std::string> eval(const std::string& script);

    // The extension manager's state of an extension; nullopt when it does not know it.
    std::optional<int> extensionState(const std::string& uuid);

    // --- The screen shield (a lockable shell only); each returns the Eval's error ---
    // Locks at once, as the user's lock or logind's Lock signal does.
    Result<void> lock();
    // Ends the lock (or a blank) as a successful unlock does; no password is asked.
    Result<void> unlock();
    // The session went idle: the screen blanks (and locks only when lockOnIdle).
    Result<void> blank();
    // Someone touched the PC's own keyboard or mouse while the shield was up: a blank ends,
    // a lock stays and shows its curtain.
    Result<void> activityAtThePC();
    // From now on the shell inhibits remote access while the shield is up, as on a display.
    Result<void> allowInhibitingRemoteAccess();
    Result<ShieldState> shieldState();

  private:
    void writeSettings();
    void waitUntilReady();

    std::filesystem::path dir_;
    GnomeShellOptions options_;
    ScopedEnv env_;
    PrivateBus system_;
    PrivateBus session_;
    std::unique_ptr<FakeDisplayManager> displayManager_;  // on system_, before the shell
    std::unique_ptr<BusConnection> bus_;                  // the test's own connection, for Eval
    std::string waylandDisplay_;
    std::optional<ChildService> shell_;
};

}  // namespace qv::test
