/*
 * Runs avahi-daemon and avahi-browse as child processes and turns the browser's text into records
 * that tests can compare. The daemon's constructor builds in a fixed order, network namespace,
 * then bus, then configuration and daemon, because each step needs the one before it; teardown
 * goes the other way. The browser joins the same namespace and bus, and its waits poll its growing
 * log, splitting each line at semicolons and unescaping names before comparing them.
 */
#include "tests/support/avahi.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/bus.h"
#include "tests/support/desktop.h"

namespace qv::test {
namespace fs = std::filesystem;

namespace {

// The daemon's fixed paths live under /run: a tmpfs of its own there (in a mount namespace
// of its own) keeps them apart from the host's and from other tests' daemons. The shell
// only mounts and then becomes the daemon; the configuration file comes as an argument.
constexpr const char* kPrivateRunThenDaemon =
    "mount -t tmpfs -o mode=0755 qv-avahi-run /run && mkdir /run/avahi-daemon && "
    "exec avahi-daemon --file=\"$1\" --no-drop-root --no-chroot --debug";

// An unset PATH falls back to the usual system folders, and empty entries are skipped rather than
// taken as the current folder.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

void runOrThrow(const std::vector<std::string>& argv) {
    auto r = runCommand(argv, {}, 10s);
    if (r.exitStatus != 0) {
        std::string text;
        for (auto& a : argv)
            text += a + " ";
        throw std::runtime_error(text + "failed (" + std::to_string(r.exitStatus) + "): " + r.err);
    }
}

// A tuple of `fields` fields separated by ';', the last one taking the rest of the line.
std::vector<std::string> splitFields(const std::string& line, size_t fields) {
    // Stops one short of `fields`, so that the remainder, semicolons included, becomes the last
    // field: "+;lo;IPv4;a;b" with 3 fields gives "+", "lo" and "IPv4;a;b". A line with fewer
    // separators gives a shorter vector, which callers must check before indexing.
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() + 1 < fields) {
        size_t end = line.find(';', start);
        if (end == std::string::npos)
            break;
        out.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    out.push_back(line.substr(start));
    return out;
}

// The TXT field of a resolved line: strings in double quotes separated by blanks, with
// the same escapes as names.
std::vector<std::string> parseTxt(const std::string& field) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < field.size()) {
        if (field[i] != '"') {
            ++i;
            continue;
        }
        std::string raw;
        // A backslash is copied together with the character after it, so an escaped quote does not
        // end the string. The escapes stay in `raw` until the whole string is known: "a\"b" is
        // collected as a\"b and then unescaped to a"b.
        for (++i; i < field.size() && field[i] != '"'; ++i) {
            if (field[i] == '\\' && i + 1 < field.size())
                raw += field[i++];
            raw += field[i];
        }
        // Steps over the closing quote. For an unterminated string this goes one past the end,
        // which the outer loop's bound still catches.
        ++i;
        out.push_back(unescapeAvahi(raw));
    }
    return out;
}

}  // namespace

std::string unescapeAvahi(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        // The three-digit form is tried before the single-character one, since "\032" would
        // otherwise come out as "032". Here it gives byte 32, a blank; the index moves on by 3 and
        // the loop's own step passes the last digit.
        if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else {
            out += text[++i];
        }
    }
    return out;
}

std::string AvahiDaemon::unavailable() {
    if (geteuid() != 0)
        return "a private Avahi daemon needs a network namespace of its own, which `ip netns` "
               "makes only as root";
    // The first missing program is the one reported, so installing it may bring up the next.
    for (const char* program : {"ip", "unshare", "dbus-daemon", "avahi-daemon", "avahi-browse"}) {
        if (!onPath(program))
            return std::string(program) + " is not installed";
    }
    return "";
}

AvahiDaemon::AvahiDaemon(const fs::path& dir, const std::string& hostName) {
    // The process id separates test processes that run side by side, the counter the daemons made
    // within one process.
    static std::atomic<int> made = 0;
    netns_ = "qv-avahi-" + std::to_string(getpid()) + "-" + std::to_string(made++);
    fs::create_directories(dir);
    // A namespace of this name can only be left over from a process that had this pid and
    // was killed before it could clean up.
    if (runCommand({"ip", "netns", "add", netns_}, {}, 10s).exitStatus != 0) {
        (void)runCommand({"ip", "netns", "del", netns_}, {}, 10s);
        // If the first attempt failed for some reason other than a leftover, this second one fails
        // too and its error text reaches the test.
        runOrThrow({"ip", "netns", "add", netns_});
    }
    // A constructor that throws gets no destructor call, so what has been started by then is
    // undone by hand here.
    try {
        // Loopback is down in a new network namespace, and it is the only interface the daemon
        // will have.
        runOrThrow({"ip", "-n", netns_, "link", "set", "lo", "up"});
        bus_.emplace(dir, "system");

        config_ = dir / "avahi-daemon.conf";
        daemonLog_ = dir / "avahi-daemon.log";
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the daemon reads the file.
        std::ofstream(config_) << desktopFile("avahi-daemon.conf", {{"HOST_NAME", hostName}});
        startDaemon();
    } catch (...) {
        daemon_.reset();
        bus_.reset();
        removeNamespace();
        throw;
    }
}

AvahiDaemon::~AvahiDaemon() {
    daemon_.reset();
    bus_.reset();
    removeNamespace();
}

void AvahiDaemon::stopDaemon() {
    daemon_.reset();
}

void AvahiDaemon::startDaemon() {
    daemon_.reset();
    // The second "sh" becomes the script's $0, which makes the configuration path its $1.
    daemon_.emplace(inNamespace({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                 kPrivateRunThenDaemon, "sh", config_.string()}),
                    std::vector<std::string>{}, daemonLog_);

    // Running (AVAHI_SERVER_RUNNING, 2) once its host name is established.
    auto conn = BusConnection::openAddress(bus_->address());
    if (!conn)
        throw std::runtime_error("avahi test bus: " + conn.error().message());
    const BusObject server{"org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server"};
    bool running = waitFor(
        [&] {
            // A daemon that has died ends the wait at once instead of using up the 15 seconds; the
            // check after the wait tells this case from success.
            if (!daemon_->running())
                return true;
            // Until the daemon is on the bus this call fails, `value` stays 0 and the poll goes
            // on.
            auto state = (*conn)->call(server, "GetState", nullptr, "(i)", 1000);
            gint32 value = 0;
            if (state)
                g_variant_get(state->get(), "(i)", &value);
            return value == 2;
        },
        15s);
    if (!running || !daemon_->running())
        throw std::runtime_error("avahi-daemon did not start: " + daemon_->log());
}

// The result is ignored because this runs in the destructor and while another exception is being
// passed on.
void AvahiDaemon::removeNamespace() {
    (void)runCommand({"ip", "netns", "del", netns_}, {}, 10s);
}

std::vector<std::string> AvahiDaemon::inNamespace(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", netns_});
    return argv;
}

// With --no-db-lookup the type is printed as the raw "_name._tcp" rather than as a descriptive
// text.
AvahiBrowser::AvahiBrowser(const AvahiDaemon& daemon, const std::string& type,
                           const fs::path& logFile)
    : browser_(
          daemon.inNamespace({"avahi-browse", "--resolve", "--parsable", "--no-db-lookup", type}),
          {"DBUS_SYSTEM_BUS_ADDRESS=" + daemon.busAddress()}, logFile) {}

std::optional<BrowsedService> AvahiBrowser::waitResolved(const std::string& name,
                                                         std::chrono::milliseconds timeout) {
    std::optional<BrowsedService> found;
    waitFor(
        [&] {
            // Each poll reads the log from its start, so a service that resolved before the call
            // is found too. Only "=" lines carry the host, address, port and TXT fields; the "+"
            // and "-" lines are passed over.
            for (const auto& line : splitLines(browser_.log())) {
                auto f = splitFields(line, 10);
                if (f.size() != 10 || f[0] != "=" || unescapeAvahi(f[3]) != name)
                    continue;
                found = BrowsedService{f[1], f[2], unescapeAvahi(f[3]),     f[4],          f[5],
                                       f[6], f[7], std::atoi(f[8].c_str()), parseTxt(f[9])};
                return true;
            }
            return false;
        },
        timeout);
    return found;
}

bool AvahiBrowser::waitRemoved(const std::string& name, std::chrono::milliseconds timeout) {
    return waitFor(
        [&] {
            // Starts afresh on every poll, as the whole log is scanned again. A "-" line counts
            // only after a "=" line for the same name. Six fields are enough here, since just the
            // event and the name are read.
            bool resolved = false;
            for (const auto& line : splitLines(browser_.log())) {
                auto f = splitFields(line, 6);
                if (f.size() < 4 || unescapeAvahi(f[3]) != name)
                    continue;
                if (f[0] == "=")
                    resolved = true;
                else if (f[0] == "-" && resolved)
                    return true;
            }
            return false;
        },
        timeout);
}

}  // namespace qv::test
