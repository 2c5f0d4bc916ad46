// The real compositor for tests: `mutter --headless --wayland --no-x11` with virtual
// monitors on a private session bus of its own, and a real Wayland client (`wev`) that
// shows what reaches an application window.
//
// HeadlessMutter starts a private dbus-daemon (test::PrivateBus, whose address it exports
// as DBUS_SESSION_BUS_ADDRESS while it lives), then mutter with private XDG runtime,
// config, cache and data directories under `dir`, GSettings in a keyfile there,
// NO_AT_BRIDGE=1 and neither DISPLAY nor WAYLAND_DISPLAY inherited. It is ready when the
// Wayland socket accepts and both "org.gnome.Mutter.RemoteDesktop" and
// "org.gnome.Mutter.DisplayConfig" have an owner. It is stopped by its own process id.
//
// Facts about this compositor that tests must respect:
//   - a remote-desktop session belongs to the bus connection that created it, and ends
//     when that connection closes;
//   - the headless seat has no keyboard or pointer until the first event of each kind;
//     the first key event creates the virtual keyboard and gives the focused window the
//     keyboard, but is itself lost, so a test sends a harmless key (Shift pressed and
//     released) and waits for WaylandClient::waitForKeyboardFocus before the input it
//     means to check; when a session stops, its keyboard leaves the seat, and a seat left
//     with none takes the focus from the window;
//   - relative motion is clamped to the monitors.
//
// Thread contract: construct, use and destroy on one thread (the test's).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/desktop.h"
#include "tests/support/environment.h"

namespace qv::test {

// The desktop's monitor (compositor.virtual-monitor) unless a test says otherwise.
struct VirtualMonitor {
    int width = desktopSize("compositor.virtual-monitor").width;
    int height = desktopSize("compositor.virtual-monitor").height;
    double scale = 1.0;
    bool primary = false;  // when none is marked, the first monitor is primary
    // Frames per second; 0 leaves the compositor's own (60). The compositor paces its
    // frames, and with them when input reaches clients, by this rate.
    double refreshRate = 0;
};

struct HeadlessMutterOptions {
    // One --virtual-monitor each, laid out left to right. A scale other than 1 or a
    // primary monitor other than the first is set through a monitors.xml; a scale that is
    // not a whole number turns on fractional scaling.
    std::vector<VirtualMonitor> monitors{VirtualMonitor{}};
    std::string waylandDisplay = desktopSetting("compositor.wayland-display");
    std::chrono::milliseconds readyTimeout{20000};
};

class HeadlessMutter {
  public:
    // Starts and waits until ready; throws std::runtime_error (with mutter's log) otherwise.
    explicit HeadlessMutter(const std::filesystem::path& dir, HeadlessMutterOptions options = {});
    // Stops mutter by its process id, then the bus.
    ~HeadlessMutter();

    // Ends mutter at once with SIGKILL by its process id, as a crash would; the bus stays.
    void crash();
    // A new mutter on the same bus and Wayland display (after a crash, or ending the running
    // one first), waited for as at construction.
    void restart();
    HeadlessMutter(const HeadlessMutter&) = delete;
    HeadlessMutter& operator=(const HeadlessMutter&) = delete;

    const std::string& busAddress() const { return bus_.address(); }
    const std::string& waylandDisplay() const { return options_.waylandDisplay; }
    std::filesystem::path runtimeDir() const { return dir_ / "xdg"; }
    pid_t pid() const { return mutter_ ? mutter_->pid() : -1; }
    bool running() { return mutter_ && mutter_->running(); }
    std::string log() const { return readFile(dir_ / "mutter.log"); }

    // What a Wayland client of this compositor needs in its environment.
    std::vector<std::string> clientEnvironment() const;

  private:
    void launch();
    void writeSettings();
    void waitUntilReady();

    std::filesystem::path dir_;
    HeadlessMutterOptions options_;
    ScopedEnv env_;
    PrivateBus bus_;
    std::optional<ChildService> mutter_;
};

// `wev` on a HeadlessMutter, or on any compositor whose client environment is given (a
// GnomeShell's), its output line-buffered into a log that the methods read. Key presses are told
// apart by their serial: wev binds a new wl_keyboard whenever the seat's capabilities change, so
// one key may be printed once per keyboard object.
class WaylandClient {
  public:
    WaylandClient(const HeadlessMutter& compositor, const std::filesystem::path& logFile)
        : WaylandClient(compositor.clientEnvironment(), logFile) {}
    // `clientEnvironment`: WAYLAND_DISPLAY, XDG_RUNTIME_DIR and whatever else the compositor's
    // clients need ("NAME=value" each).
    WaylandClient(const std::vector<std::string>& clientEnvironment,
                  const std::filesystem::path& logFile);
    ~WaylandClient();
    WaylandClient(const WaylandClient&) = delete;
    WaylandClient& operator=(const WaylandClient&) = delete;

    // The window has been configured (mapped) by the compositor.
    bool waitForWindow(std::chrono::milliseconds timeout);
    // The window has the keyboard focus.
    bool waitForKeyboardFocus(std::chrono::milliseconds timeout);
    struct KeyEvent {
        uint32_t code = 0;  // Linux key code (wev prints it plus 8, as X keycodes go)
        bool pressed = false;
        std::string text;  // what the client's keymap makes of a press ("" for Shift)
        bool operator==(const KeyEvent&) const = default;
    };
    // Every key event that reached the window, in order, each once.
    std::vector<KeyEvent> keyEvents() const;
    // The text of the key presses, in order.
    std::string typedText() const;
    bool waitForText(const std::string& text, std::chrono::milliseconds timeout);

    // How often the window gained (enter) and lost (leave) the keyboard focus so far, over
    // every keyboard object the client has bound.
    struct FocusChanges {
        int enters = 0;
        int leaves = 0;
        bool operator==(const FocusChanges&) const = default;
    };
    FocusChanges focusChanges() const;
    // The Linux key codes pressed in the window and not released since, in press order.
    std::vector<uint32_t> keysDown() const;

    std::string log() const { return readFile(logFile_); }

  private:
    std::filesystem::path logFile_;
    std::optional<ChildService> client_;
};

}  // namespace qv::test
