#include "agent/agent.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "base/bus.h"
#include "base/format.h"
#include "base/listener.h"
#include "base/log.h"
#include "base/task.h"
#include "clipboard/clipboard.h"
#include "core/session.h"
#include "display/display.h"
#include "input/input.h"
#include "trust/identity.h"
#include "trust/paired_macs.h"
#include "trust/secure_accept.h"

namespace qv {
namespace {

constexpr uint16_t kControlPort = 53841;
constexpr ScreenSize kFallbackScreenSize{1920, 1080};

// Process-wide state, made by setUpProcess before the mode is chosen.
std::unique_ptr<PairedMacs> pairedMacs;

// Written once by runAgent before the first connection task starts; read-only after.
const Identity* identity = nullptr;

// A connection task: the secure accept, then the take-over for an authenticated Mac.
void serveConnection(UniqueFd socket, const std::shared_ptr<Server>& server) {
    auto connection = acceptSecure(std::move(socket), *identity, *pairedMacs);
    if (connection)
        server->takeOver(std::move(connection));
}

// The session manager's side of a clipboard bridge.
class SessionClipboard final : public ClipboardBridge {
  public:
    explicit SessionClipboard(std::unique_ptr<Clipboard> clipboard)
        : clipboard_(std::move(clipboard)) {}
    void setText(std::string text) override { clipboard_->setText(std::move(text)); }
    void close() override { clipboard_->close(); }

  private:
    std::unique_ptr<Clipboard> clipboard_;
};

Result<std::unique_ptr<ClipboardBridge>> enableSessionClipboard(std::shared_ptr<RemoteDesktop> rd,
                                                                OnCopied onCopied) {
    auto enabled = enableClipboard(std::move(rd), std::move(onCopied));
    if (!enabled)
        return enabled.error();
    return std::unique_ptr<ClipboardBridge>(
        std::make_unique<SessionClipboard>(std::move(enabled).value()));
}

}  // namespace

void setUpProcess() {
    // TLS writes use MSG_NOSIGNAL, but any other write on a socket or pipe whose reader is
    // gone must come back as an error too, never end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Every connection holds a descriptor from accept until its secure accept ends, up to
    // ten seconds for one that never speaks; the usual soft limit of 1024 would let a burst
    // of silent connections lock out the Mac. Use what the hard limit allows.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    pairedMacs = loadPairedMacs();
    (void)hidUsageToKeycode();
}

int runDisplayDiagnostic() {
    auto bus = BusConnection::open(BusType::Session);
    if (!bus) {
        std::printf("connect error: %s\n", bus.error().message().c_str());
        std::fflush(stdout);
        return 1;
    }
    auto size = currentScreenSize(**bus);
    ScreenSize shown = size ? *size : ScreenSize{};
    std::printf("width: %d height: %d err: %s\n", shown.width, shown.height,
                errorText(size).c_str());
    std::fflush(stdout);
    return 0;
}

void runAgentAndWait() {
    std::thread agent(runAgent);
    agent.join();
}

void runAgent() {
    auto bus = BusConnection::open(BusType::Session);
    if (!bus)
        fatal("connect session bus: ", bus.error());

    auto measured = currentScreenSize(**bus);
    ScreenSize size = measured ? *measured : ScreenSize{};
    if (!measured || size.width < 1 || size.height < 1) {
        log("currentScreenSize failed (", errorText(measured), "), falling back to 1920x1080");
        size = kFallbackScreenSize;
    }
    log("screen size: ", size.width, "x", size.height);

    auto loaded = loadOrCreateIdentity();
    if (!loaded)
        fatal("identity: ", loaded.error());
    static const Identity agentIdentity = std::move(loaded).value();
    identity = &agentIdentity;
    log("identity ", identity->shortID());

    auto listener = listenTcp(kControlPort);
    if (!listener)
        fatal("listen: ", listener.error());
    log("Quorvane agent listening on ", kControlPort);

    auto server = Server::create(size.width, size.height, enableSessionClipboard);
    acceptForever(listener->get(), [&server](UniqueFd socket) {
        const int fd = socket.get();
        auto owned = std::make_shared<UniqueFd>(std::move(socket));
        auto started = startTask([owned, server] { serveConnection(std::move(*owned), server); });
        // Without a task the connection is dropped (its socket closes with `owned`); the
        // agent goes on accepting.
        if (!started)
            log("connection from ", peerAddressOf(fd), " dropped: ", started.error());
    });
}

}  // namespace qv
