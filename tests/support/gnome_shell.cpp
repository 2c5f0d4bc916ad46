#include "tests/support/gnome_shell.h"

#include <cctype>
#include <fstream>
#include <stdexcept>

#include "tests/support/desktop.h"

namespace qv::test {

namespace fs = std::filesystem;

namespace {

// The Wayland socket the shell made in `runtimeDir` ("wayland-0" in a fresh one), once it
// accepts connections; "" until then. The shell picks the first free name by itself: the
// option that names it is not taken for granted on every release.
std::string acceptingWaylandSocket(const fs::path& runtimeDir) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(runtimeDir, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("wayland-", 0) != 0 || name.find('.') != std::string::npos)
            continue;
        if (entry.is_socket(error) && unixSocketAccepts(entry.path()))
            return name;
    }
    return "";
}

// A JavaScript string literal that reads `text` back.
std::string scriptString(const std::string& text) {
    std::string literal = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\')
            literal += '\\';
        literal += c;
    }
    return literal + "'";
}

}  // namespace

GnomeShell::GnomeShell(const fs::path& dir, GnomeShellOptions options)
    : dir_(dir / "shell"),
      options_(std::move(options)),
      system_(dir / "shell-system-bus", "system"),
      session_(dir / "shell-session-bus") {
    // Neither an X display nor an outer Wayland compositor may leak into the shell.
    env_.unset("DISPLAY");
    env_.unset("WAYLAND_DISPLAY");
    fs::create_directories(runtimeDir());
    fs::permissions(runtimeDir(), fs::perms::owner_all);
    for (const char* sub : {"config", "cache", "data"})
        fs::create_directories(dir_ / sub);
    writeSettings();

    auto bus = BusConnection::openAddress(session_.address());
    if (!bus)
        throw std::runtime_error("gnome-shell: session bus: " + bus.error().message());
    bus_ = std::move(bus).value();
    if (options_.lockable)
        displayManager_ = std::make_unique<FakeDisplayManager>();

    // Through env(1), so that these replace the test's own XDG directories for the shell
    // alone; the bus addresses come from the buses' exported variables.
    std::vector<std::string> argv{"env",
                                  "XDG_RUNTIME_DIR=" + runtimeDir().string(),
                                  "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                  "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
                                  "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                  "GSETTINGS_BACKEND=keyfile",
                                  "NO_AT_BRIDGE=1",
                                  "gnome-shell"};
    // The desktop's compositor flags and monitor, as headless Mutter runs with them.
    for (const std::string& flag : desktopWords("compositor.flags"))
        argv.push_back(flag);
    argv.insert(argv.end(), {"--unsafe-mode", "--virtual-monitor",
                             desktopSetting("compositor.virtual-monitor")});
    shell_.emplace(argv, std::vector<std::string>{}, dir_ / "shell.log");
    waitUntilReady();
    if (options_.lockable) {
        // The shell ends its start-up with a notification (a root session gets one): one that
        // comes while the screen is blanked wakes it, as any new notification does, so the
        // shield is ready for tests only after it. Shell 48 also opens the overview at start;
        // the lock screen and the tests want the desktop.
        const bool started = waitFor(
            [&] {
                auto starting = eval("Main.layoutManager._startingUp");
                return starting && *starting == "false";
            },
            options_.readyTimeout);
        if (!started) {
            shell_->stop();
            throw std::runtime_error("gnome-shell did not finish its start-up:\n" + log());
        }
        (void)eval("Main.overview.hide()");
    }
    // The shell inhibits its animations once at start-up when it renders in software.
    if (options_.animations)
        (void)eval("imports.gi.St.Settings.get().uninhibit_animations()");
}

void GnomeShell::stop() {
    if (shell_)
        shell_->stop();
}

GnomeShell::~GnomeShell() {
    // The shell first: the display manager's held calls would fail once it has gone.
    if (shell_)
        shell_->stop();
    displayManager_.reset();
    bus_.reset();
}

void GnomeShell::writeSettings() {
    fs::create_directories(dir_ / "config" / "glib-2.0" / "settings");
    std::ofstream keyfile(dir_ / "config" / "glib-2.0" / "settings" / "keyfile");
    keyfile << "[org/gnome/shell]\n";
    if (!options_.extensions.empty()) {
        keyfile << "enabled-extensions=[";
        for (size_t i = 0; i < options_.extensions.size(); ++i)
            keyfile << (i ? ", " : "") << scriptString(options_.extensions[i]);
        keyfile << "]\n";
    }
    keyfile << "disable-user-extensions=false\n"
            << "[org/gnome/desktop/interface]\nenable-animations="
            << (options_.animations ? "true" : "false") << "\n"
            << "[org/gnome/desktop/screensaver]\nlock-enabled="
            << (options_.lockOnIdle ? "true" : "false") << "\n";
}

void GnomeShell::waitUntilReady() {
    bool died = false;
    const bool ready = waitFor(
        [&] {
            if (!shell_->running()) {
                died = true;
                return true;
            }
            if (waylandDisplay_.empty())
                waylandDisplay_ = acceptingWaylandSocket(runtimeDir());
            if (waylandDisplay_.empty())
                return false;
            auto answer = eval("1");
            return answer && *answer == "1";
        },
        options_.readyTimeout);
    if (!ready || died) {
        shell_->stop();
        throw std::runtime_error(std::string("gnome-shell ") +
                                 (died ? "exited" : "was not ready in time") + ":\n" + log());
    }
}

std::vector<std::string> GnomeShell::clientEnvironment() const {
    return {
        "WAYLAND_DISPLAY=" + waylandDisplay_,
        "XDG_RUNTIME_DIR=" + runtimeDir().string(),
        "DBUS_SESSION_BUS_ADDRESS=" + busAddress(),
    };
}

Result<std::string> GnomeShell::eval(const std::string& script) {
    // Bounded, so that a shell that hangs fails the waits instead of blocking them.
    auto reply = bus_->call({"org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell"}, "Eval",
                            g_variant_new("(s)", script.c_str()), "(bs)", 10000);
    if (!reply)
        return Error::wrap("Eval", reply.error());
    gboolean success = FALSE;
    const char* value = nullptr;
    g_variant_get(reply->get(), "(b&s)", &success, &value);
    if (!success)
        return Error(std::string("Eval: ") + value);
    return std::string(value);
}

std::optional<int> GnomeShell::extensionState(const std::string& uuid) {
    auto state = eval("Main.extensionManager.lookup(" + scriptString(uuid) + ")?.state ?? null");
    if (!state || state->empty() || !std::isdigit(static_cast<unsigned char>(state->front())))
        return std::nullopt;
    return std::stoi(*state);
}

namespace {

Result<void> discard(Result<std::string> evaluated) {
    if (!evaluated)
        return evaluated.error();
    return {};
}

}  // namespace

Result<void> GnomeShell::lock() {
    return discard(eval("Main.screenShield.lock(false)"));
}

Result<void> GnomeShell::unlock() {
    return discard(eval("Main.screenShield.deactivate(false)"));
}

Result<void> GnomeShell::blank() {
    // What gnome-session's IDLE presence status leads to.
    return discard(eval("Main.screenShield._onStatusChanged(3)"));
}

Result<void> GnomeShell::activityAtThePC() {
    return discard(eval("Main.screenShield._onUserBecameActive()"));
}

Result<void> GnomeShell::allowInhibitingRemoteAccess() {
    return discard(eval("global.backend.is_headless = () => false"));
}

Result<ShieldState> GnomeShell::shieldState() {
    auto state = eval(
        "[Main.screenShield.locked, Main.screenShield.active, Main.sessionMode.currentMode]"
        ".join(' ')");
    if (!state)
        return state.error();
    // A JSON string: "true false unlock-dialog".
    std::string text = *state;
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return Error("shield state: " + text);
    text = text.substr(1, text.size() - 2);
    const size_t first = text.find(' ');
    const size_t second = text.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return Error("shield state: " + text);
    ShieldState shield;
    shield.locked = text.substr(0, first) == "true";
    shield.active = text.substr(first + 1, second - first - 1) == "true";
    shield.mode = text.substr(second + 1);
    return shield;
}

}  // namespace qv::test
