#include "tests/support/headless_mutter.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/bus.h"

namespace qv::test {

namespace fs = std::filesystem;

namespace {

// A failed bus call counts as "no owner", so the polling in waitUntilReady() just tries again.
bool nameHasOwner(BusConnection& bus, const char* name) {
    auto reply = bus.call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"},
                          "NameHasOwner", g_variant_new("(s)", name), "(b)");
    if (!reply)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply->get(), "(b)", &owned);
    return owned;
}

// The argument vector that runs `argv` with `assignments` in its environment. Through
// env(1), not ChildService's extra environment: an inherited variable of the same name (the
// test's own XDG_RUNTIME_DIR) would win over an added one in getenv.
std::vector<std::string> withEnvironment(const std::vector<std::string>& assignments,
                                         const std::vector<std::string>& argv) {
    // The assignments must precede the command: env takes the first word without "=" as the
    // program to run, as in "env NO_AT_BRIDGE=1 mutter --headless".
    std::vector<std::string> result{"env"};
    result.insert(result.end(), assignments.begin(), assignments.end());
    result.insert(result.end(), argv.begin(), argv.end());
    return result;
}

bool wholeNumber(double value) {
    return std::floor(value) == value;
}

std::string number(double value) {
    // Stream formatting drops trailing zeros: 2.0 becomes "2" and 1.25 stays "1.25", where
    // std::to_string would give "2.000000".
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

HeadlessMutter::HeadlessMutter(const fs::path& dir, HeadlessMutterOptions options)
    : dir_(dir / "mutter"), options_(std::move(options)), bus_(dir / "mutter-bus") {
    // Neither an X display nor an outer Wayland compositor may leak into the compositor.
    env_.unset("DISPLAY");
    env_.unset("WAYLAND_DISPLAY");
    fs::create_directories(dir_ / "xdg");
    // The XDG base directory rules require a runtime directory that its owner alone can access.
    fs::permissions(dir_ / "xdg", fs::perms::owner_all);
    fs::create_directories(dir_ / "cache");
    fs::create_directories(dir_ / "data");
    writeSettings();

    launch();
}

void HeadlessMutter::launch() {
    std::vector<std::string> argv{"mutter"};
    for (const std::string& flag : desktopWords("compositor.flags"))
        argv.push_back(flag);
    argv.push_back("--wayland-display=" + options_.waylandDisplay);
    for (const VirtualMonitor& m : options_.monitors) {
        argv.push_back("--virtual-monitor");
        std::string mode = std::to_string(m.width) + "x" + std::to_string(m.height);
        if (m.refreshRate > 0)
            mode += "@" + number(m.refreshRate);
        argv.push_back(mode);
    }
    std::vector<std::string> env{
        "XDG_RUNTIME_DIR=" + (dir_ / "xdg").string(),
        "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
        "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
        "XDG_DATA_HOME=" + (dir_ / "data").string(),
        "GSETTINGS_BACKEND=keyfile",
        "NO_AT_BRIDGE=1",
    };
    mutter_.reset();
    mutter_.emplace(withEnvironment(env, argv), std::vector<std::string>{}, dir_ / "mutter.log");
    waitUntilReady();
}

void HeadlessMutter::crash() {
    if (!mutter_)
        return;
    ::kill(mutter_->pid(), SIGKILL);
    // The old process has to be gone before restart() launches the next one; otherwise its bus
    // names could still be owned and make the new compositor look ready too early.
    mutter_->waitExit(10s);
    mutter_.reset();
}

void HeadlessMutter::restart() {
    crash();
    launch();
}

HeadlessMutter::~HeadlessMutter() {
    // Empty after crash(), when there is no process left to stop.
    if (mutter_)
        mutter_->stop();
}

void HeadlessMutter::writeSettings() {
    bool fractional = false;
    bool needLayout = false;
    bool anyPrimary = false;
    for (size_t i = 0; i < options_.monitors.size(); ++i) {
        const VirtualMonitor& m = options_.monitors[i];
        if (m.scale != 1.0)
            needLayout = true;
        if (!wholeNumber(m.scale))
            fractional = true;
        if (m.primary) {
            anyPrimary = true;
            if (i != 0)
                needLayout = true;
        }
    }
    fs::create_directories(dir_ / "config" / "glib-2.0" / "settings");
    {
        std::ofstream keyfile(dir_ / "config" / "glib-2.0" / "settings" / "keyfile");
        keyfile << "[org/gnome/mutter]\n";
        if (fractional)
            keyfile << "experimental-features=['scale-monitor-framebuffer']\n";
        keyfile << desktopFile("compositor.keyfile");
    }
    if (!needLayout)
        return;

    // The compositor takes a stored layout for exactly these monitors; positions are in
    // logical pixels with fractional scaling and in physical pixels without.
    std::ostringstream xml;
    xml << "<monitors version=\"2\">\n  <configuration>\n";
    int x = 0;
    for (size_t i = 0; i < options_.monitors.size(); ++i) {
        const VirtualMonitor& m = options_.monitors[i];
        const bool primary = anyPrimary ? m.primary : i == 0;
        char serial[32];
        std::snprintf(serial, sizeof serial, "0x%02zx", i);
        xml << "    <logicalmonitor><x>" << x << "</x><y>0</y><scale>" << number(m.scale)
            << "</scale><primary>" << (primary ? "yes" : "no") << "</primary>\n"
            << "      <monitor><monitorspec><connector>Meta-" << i
            << "</connector><vendor>MetaVendor</vendor><product>MetaVirtualMonitor</product>"
            << "<serial>" << serial << "</serial></monitorspec>\n"
            << "        <mode><width>" << m.width << "</width><height>" << m.height
            << "</height><rate>" << (m.refreshRate > 0 ? number(m.refreshRate) : "60.000")
            << "</rate></mode></monitor></logicalmonitor>\n";
        x += fractional ? static_cast<int>(std::lround(m.width / m.scale)) : m.width;
    }
    xml << "  </configuration>\n</monitors>\n";
    std::ofstream(dir_ / "config" / "monitors.xml") << xml.str();
}

void HeadlessMutter::waitUntilReady() {
    auto bus = BusConnection::openAddress(bus_.address());
    if (!bus)
        throw std::runtime_error("headless mutter: bus: " + bus.error().message());
    const fs::path socket = dir_ / "xdg" / options_.waylandDisplay;
    bool died = false;
    bool ready = waitFor(
        [&] {
            // Returning true ends the wait at once when mutter exits, rather than after the whole
            // readyTimeout; `died` then tells this apart from being ready.
            if (!mutter_->running()) {
                died = true;
                return true;
            }
            return unixSocketAccepts(socket) &&
                   nameHasOwner(**bus, "org.gnome.Mutter.RemoteDesktop") &&
                   nameHasOwner(**bus, "org.gnome.Mutter.DisplayConfig");
        },
        options_.readyTimeout);
    if (!ready || died) {
        // When this throws out of the constructor the destructor doesn't run, so the process is
        // stopped here.
        mutter_->stop();
        throw std::runtime_error(std::string("headless mutter ") +
                                 (died ? "exited" : "was not ready in time") + ":\n" + log());
    }
}

// The display name and the runtime directory only work as a pair: a client joins them into the
// path of the socket that waitUntilReady() probes.
std::vector<std::string> HeadlessMutter::clientEnvironment() const {
    return {
        "WAYLAND_DISPLAY=" + options_.waylandDisplay,    "XDG_RUNTIME_DIR=" + runtimeDir().string(),
        "DBUS_SESSION_BUS_ADDRESS=" + busAddress(),      "GDK_BACKEND=wayland",
        "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
    };
}

WaylandClient::WaylandClient(const std::vector<std::string>& clientEnvironment,
                             const fs::path& logFile)
    : logFile_(logFile) {
    // wev writes through stdio; line buffering makes each event readable as it happens.
    client_.emplace(withEnvironment(clientEnvironment, {"stdbuf", "-oL", "wev"}),
                    std::vector<std::string>{}, logFile_);
}

WaylandClient::~WaylandClient() {
    if (client_)
        client_->stop();
}

bool WaylandClient::waitForWindow(std::chrono::milliseconds timeout) {
    // Searches the whole log, so a configure event that came before this call counts too.
    // waitForKeyboardFocus() works the same way.
    return waitFor([&] { return log().find("xdg_surface] configure:") != std::string::npos; },
                   timeout);
}

bool WaylandClient::waitForKeyboardFocus(std::chrono::milliseconds timeout) {
    return waitFor([&] { return log().find("wl_keyboard] enter:") != std::string::npos; }, timeout);
}

std::vector<WaylandClient::KeyEvent> WaylandClient::keyEvents() const {
    // An event reads "[NN: wl_keyboard] key: serial: S; time: T; key: K; state: 1 (pressed)",
    // followed by a line "sym: X (N), utf8: 'T'".
    const std::vector<std::string> all = splitLines(log());
    std::set<std::string> seen;
    std::vector<KeyEvent> events;
    // Stops one short of the end because each event needs the line after it; a key line that is
    // still last is picked up by a later call, once its symbol line is there.
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        const std::string& line = all[i];
        const size_t serialAt = line.find("wl_keyboard] key: serial: ");
        const size_t keyAt = line.find("; key: ");
        const size_t stateAt = line.find("; state: ");
        if (serialAt == std::string::npos || keyAt == std::string::npos ||
            stateAt == std::string::npos) {
            continue;
        }
        const size_t serialFrom = serialAt + std::strlen("wl_keyboard] key: serial: ");
        const std::string serial = line.substr(serialFrom, line.find(';', serialFrom) - serialFrom);
        // A press and its release carry different serials, so both are kept; only the same event
        // printed again for another keyboard object is dropped.
        if (!seen.insert(serial).second)
            continue;
        KeyEvent event;
        // The 7 skips "; key: ", and stoul stops at the next semicolon: "; key: 38; state" gives
        // 38, hence code 30, the A key.
        event.code = static_cast<uint32_t>(std::stoul(line.substr(keyAt + 7))) - 8;
        event.pressed = line.compare(stateAt + 9, 1, "1") == 0;
        const std::string& symbol = all[i + 1];
        const size_t open = symbol.find("utf8: '");
        const size_t close = symbol.rfind('\'');
        // The opening quote is at open + 6, so a closing one must lie beyond it. Searching for it
        // from the right keeps a typed apostrophe: utf8: ''' yields a single quote, and utf8: ''
        // yields an empty text. Releases get no text, so typedText() counts each key once.
        if (event.pressed && open != std::string::npos && close > open + 6) {
            event.text = symbol.substr(open + 7, close - (open + 7));
        }
        events.push_back(event);
    }
    return events;
}

std::string WaylandClient::typedText() const {
    std::string text;
    for (const KeyEvent& event : keyEvents())
        text += event.text;
    return text;
}

WaylandClient::FocusChanges WaylandClient::focusChanges() const {
    FocusChanges changes;
    for (const std::string& line : splitLines(log())) {
        if (line.find("wl_keyboard] enter: serial: ") != std::string::npos)
            ++changes.enters;
        else if (line.find("wl_keyboard] leave: serial: ") != std::string::npos)
            ++changes.leaves;
    }
    return changes;
}

std::vector<uint32_t> WaylandClient::keysDown() const {
    std::vector<uint32_t> down;
    for (const KeyEvent& event : keyEvents()) {
        auto held = std::find(down.begin(), down.end(), event.code);
        if (event.pressed && held == down.end())
            down.push_back(event.code);
        else if (!event.pressed && held != down.end())
            down.erase(held);
    }
    return down;
}

bool WaylandClient::waitForText(const std::string& text, std::chrono::milliseconds timeout) {
    // Compares with everything typed since the client started: after "ab" and then "c", the text
    // to wait for is "abc".
    return waitFor([&] { return typedText() == text; }, timeout);
}

}  // namespace qv::test
