// A real Avahi daemon for discovery tests, private to one test: a network namespace of its
// own with only the loopback interface up, a private dbus-daemon of type "system"
// (test::PrivateBus, whose address is exported as DBUS_SYSTEM_BUS_ADDRESS while the
// daemon object lives) and avahi-daemon inside the namespace, with a tmpfs of its own on
// /run, since its pid file and socket paths under /run/avahi-daemon are fixed. Everything
// is started from the test, stopped by its own process id, and the namespace is deleted.
//
// The namespace needs root (`ip netns`); AvahiDaemon::unavailable() says why a test must be
// skipped elsewhere. The bus is a path socket, which every network namespace reaches: the
// agent and the test talk to the daemon from their own namespaces, and the daemon announces
// and answers on its namespace's loopback interface.
//
// Facts about the daemon that tests must respect:
//   - an entry group belongs to the bus connection that made it, and goes with it;
//   - it refuses an empty or over-63-byte service name (InvalidServiceNameError), a type
//     without "_" (InvalidServiceTypeError), an empty or over-255-byte TXT string
//     (InvalidRecordError) and a live duplicate (CollisionError);
//   - a committed service is announced only after about a second of probing.
//
// Thread contract: construct, use and destroy on one thread (the test's).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/environment.h"

namespace qv::test {

class AvahiDaemon {
  public:
    // Why this machine cannot run the daemon for a test ("" when it can): `ip netns` needs
    // root, and the programs must be installed.
    static std::string unavailable();

    // Makes the namespace, starts the bus and the daemon with files under `dir`, and waits
    // until the daemon reports itself running. `hostName` is the daemon's own host name.
    // Throws std::runtime_error (with the daemon's log) when it cannot.
    explicit AvahiDaemon(const std::filesystem::path& dir,
                         const std::string& hostName = "quorvane-test");
    // Stops the daemon and the bus by their process ids and deletes the namespace.
    ~AvahiDaemon();
    AvahiDaemon(const AvahiDaemon&) = delete;
    AvahiDaemon& operator=(const AvahiDaemon&) = delete;

    const std::string& netns() const { return netns_; }
    const std::string& busAddress() const { return bus_->address(); }
    pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }
    std::string log() const { return daemon_ ? daemon_->log() : ""; }

    // `argv` run inside the namespace: "ip netns exec NAME argv...". ip and the programs it
    // starts exec in place, so a ChildService of it has the program's own process id.
    std::vector<std::string> inNamespace(std::vector<std::string> argv) const;

    // Stops the daemon by its process id (the bus and the namespace stay), as an upgrade or
    // a crash would; startDaemon starts it again and waits until it reports itself running
    // (throws std::runtime_error as the constructor does).
    void stopDaemon();
    void startDaemon();

  private:
    void removeNamespace();

    std::filesystem::path config_;
    std::filesystem::path daemonLog_;
    std::string netns_;
    std::optional<PrivateBus> bus_;
    std::optional<ChildService> daemon_;
};

// One service as `avahi-browse -rp` resolves it, with the name and TXT strings unescaped.
struct BrowsedService {
    std::string interface;
    std::string protocol;
    std::string name;
    std::string type;
    std::string domain;
    std::string host;
    std::string address;
    int port = 0;
    std::vector<std::string> txt;  // in the order avahi-browse prints them (reversed)
};

// `avahi-browse -rp TYPE` kept running inside the daemon's namespace, on its bus, for the
// life of the object: it reports services as they appear, resolve and go.
class AvahiBrowser {
  public:
    AvahiBrowser(const AvahiDaemon& daemon, const std::string& type,
                 const std::filesystem::path& logFile);

    // The first resolution of the service named `name`; nullopt when none came in time.
    std::optional<BrowsedService> waitResolved(const std::string& name,
                                               std::chrono::milliseconds timeout = 10s);
    // Waits until the service named `name` has been reported removed after it resolved.
    bool waitRemoved(const std::string& name, std::chrono::milliseconds timeout = 10s);
    // What avahi-browse printed so far.
    std::string output() const { return browser_.log(); }

  private:
    ChildService browser_;
};

// avahi-browse's parsable form of one name, unescaped: "\." and "\\" stand for the
// character, "\DDD" for the byte with that decimal value.
std::string unescapeAvahi(const std::string& text);

}  // namespace qv::test
