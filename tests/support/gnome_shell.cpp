#include "tests/support/gnome_shell.h"

#include <cctype>
#include <fstream>
#include <stdexcept>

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

    // Through env(1), so that these replace the test's own XDG directories for the shell
    // alone; the bus addresses come from the buses' exported variables.
    shell_.emplace(
        std::vector<std::string>{
            "env",
            "XDG_RUNTIME_DIR=" + runtimeDir().string(),
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
            "XDG_DATA_HOME=" + (dir_ / "data").string(),
            "GSETTINGS_BACKEND=keyfile",
            "NO_AT_BRIDGE=1",
            "gnome-shell",
            "--headless",
            "--wayland",
            "--no-x11",
            "--unsafe-mode",
            "--virtual-monitor",
            "1920x1080",
        },
        std::vector<std::string>{}, dir_ / "shell.log");
    waitUntilReady();
}

GnomeShell::~GnomeShell() {
    if (shell_)
        shell_->stop();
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
            << "[org/gnome/desktop/interface]\nenable-animations=false\n";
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

}  // namespace qv::test
