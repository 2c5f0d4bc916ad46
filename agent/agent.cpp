#include "agent/agent.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#if defined(QV_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

#include "admission/pairing_cool_down.h"
#include "admission/secure_accept.h"
#include "admission/stranger_limit.h"
#include "audio/audio_server.h"
#include "audio/capture.h"
#include "audio/ring.h"
#include "audio/sink.h"
#include "base/bus.h"
#include "base/format.h"
#include "base/listener.h"
#include "base/log.h"
#include "base/process.h"
#include "base/task.h"
#include "clipboard/clipboard.h"
#include "compositor/display.h"
#include "compositor/screen_shield.h"
#include "core/session.h"
#include "discovery/discovery.h"
#include "input/input.h"
#include "protocol/protocol.h"
#include "storage/identity.h"
#include "storage/paired_macs.h"
#include "tray/menu.h"
#include "tray/tray.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr ScreenSize kFallbackScreenSize{1920, 1080};

// Both ports lie in the kernel's range for the local ports of outgoing connections (unless
// the package's reservation is in force), so any program's connection may hold one just as
// the agent starts at login. Such a connection usually ends within seconds: the control
// port, without which the agent is of no use, is waited for that long before start-up
// fails; the audio port for as long as it takes, in the background, since the control
// channel serves without it.
constexpr BindRetry kControlBindRetry{.first = 100ms, .longest = 500ms, .giveUpAfter = 5s};
constexpr BindRetry kAudioBindRetry{.first = 250ms, .longest = 30s, .giveUpAfter = {}};

}  // namespace

struct Agent {
    std::unique_ptr<PairedMacs> pairedMacs;  // loaded by setUpProcess
    // Set by the control sessions, shown by the tray.
    std::shared_ptr<ConnectionStatus> connectionStatus = std::make_shared<ConnectionStatus>();
    // Shared by both ports: a host refused on one is refused on the other, and the
    // connections that have not authenticated count together.
    PairingCoolDown pairingCoolDown;
    StrangerLimit strangers;
    // The capture task writes into it until the process ends.
    AudioRing audioRing{kAudioRingBudget};
    // Set once by runAgent; the exit paths (Quit, a signal) restore its sink, and a forget
    // ends its client.
    std::atomic<AudioServer*> audio{nullptr};
    // Set once by runAgent; a forget ends its session.
    std::atomic<Server*> control{nullptr};
    // Set once by runAgent when the system bus is there; the exit paths withdraw it.
    std::atomic<AvahiAdvertiser*> advertisement{nullptr};
    // Set once by runAgent; the tray shows while the PC is locked or blanked.
    std::atomic<ScreenShield*> screenShield{nullptr};

    // What the exit paths do before the process ends: the sink a listening Mac muted gets
    // its state back, and the service is withdrawn at once rather than when the process's
    // bus connection goes. Nothing for what runAgent has not made yet.
    void prepareExit() {
        if (AudioServer* server = audio.load())
            server->restoreSinkForExit();
        if (AvahiAdvertiser* advertiser = advertisement.load())
            advertiser->close();
    }

    // Forgetting revokes at once: every connection authenticated with a token that was
    // stored is ended (one Mac at a time is connected on each port), so the keyboard, the
    // clipboard and the speakers come back now rather than when the Mac disconnects. The
    // session and the audio client end first, each with its line; then the store forgets,
    // and closes whatever connection it let in meanwhile, which has not reached its session.
    Result<void> forgetAll() {
        if (Server* server = control.load()) {
            if (std::string address = server->endSession(); !address.empty())
                log("session of ", address, " ended: its pairing was forgotten");
        }
        if (AudioServer* server = audio.load()) {
            if (server->endClient())
                log("audio client ended: its pairing was forgotten");
        }
        return pairedMacs->forgetAll();
    }
};

namespace {

// The accepting thread's part of a connection on either port: it enters the count of
// strangers before it costs a task (the count waits while dropped ones end), so a flood is
// bounded however many addresses it comes from. The secure accept itself runs on the task.
std::pair<std::string, SecureAccept> admit(UniqueFd socket, const Identity& identity,
                                           Agent& agent) {
    auto stranger =
        std::make_shared<StrangerLimit::Stranger>(agent.strangers.admit(std::move(socket)));
    std::string peer = stranger->peer;
    return {std::move(peer), [stranger, &identity, &agent] {
                return acceptSecure(std::move(*stranger), identity, *agent.pairedMacs,
                                    agent.pairingCoolDown);
            }};
}

// The audio channel: port 53842 of every address, each connection then served by `audio`.
// While another socket holds the port it waits for it, on this task; then accepts for ever.
// Returns only when the port cannot be opened for another reason.
void runAudioChannel(AudioServer& audio, const Identity& identity, Agent& agent) {
    auto listener = listenTcpWhenFree(kAudioPort, kAudioBindRetry, [](const Error&) {
        log("audio port ", kAudioPort, " is in use: trying again until it is free");
    });
    if (!listener) {
        log("audio listen failed (continuing without audio): ", listener.error());
        return;
    }
    log("Quorvane agent audio listening on ", kAudioPort);
    acceptConnections(listener->get(), AudioServerOptions{}.accept(), [&](UniqueFd socket) {
        auto [peer, secureAccept] = admit(std::move(socket), identity, agent);
        audio.serveConnection(peer, std::move(secureAccept));
    });
}

// An interrupt or termination signal (a logout sends one) first puts back the mute state of
// a listening Mac's sink, then ends the process as the signal would have. The signals are
// blocked in every thread and taken here, on a thread of their own, where restoring may
// run child processes, which a signal handler could not.
void endOnSignal(sigset_t signals, Agent& agent) {
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
    const char* name = sigdescr_np(signal);
    log("exiting on signal: ", name != nullptr ? name : std::to_string(signal));
    agent.prepareExit();
    // Quit deletes the icon file on the toolkit's thread; this way out never gets there.
    Tray::removeIconFilesForExit();
#if defined(QV_ADDRESS_SANITIZER)
    // Ending by the signal skips the exit-time leak check of a sanitizer build; it runs
    // here instead (when leak detection is on), and a leak ends the process with its status.
    __lsan_do_leak_check();
#endif
    // The re-raised signal skips the exit handlers, the log's flush among them.
    (void)flushLog();
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);  // not reached: the default action ends the process
}

void handleTerminationSignals(Agent& agent) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Before any other thread exists, so that every thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (auto started = startTask([signals, &agent] { endOnSignal(signals, agent); }); !started) {
        // Without the thread the signals keep their default effect.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        log("signal handling not started: ", started.error());
    }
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

Agent& setUpProcess() {
    // GLib's warnings, the toolkit's among them, come out as whole lines of the agent's log.
    takeOverGLibMessages();
    // The tray is an icon and a menu: the toolkit's GL support, which loads the whole driver
    // stack when it opens a display (tens of MiB resident), is never used. Set while no other
    // thread reads the environment; the dialog program inherits it and needs no GL either.
    ::setenv("GDK_GL", "disable", 1);
    // Never freed: tasks use it until the process ends.
    auto* agent = new Agent();
    handleTerminationSignals(*agent);
    // TLS writes use MSG_NOSIGNAL, but any other write on a socket or pipe whose reader is
    // gone must come back as an error too, never end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Every connection holds a descriptor from accept until its secure accept ends, up to
    // ten seconds for one that never speaks; the usual soft limit of 1024 would let a burst
    // of silent connections lock out the Mac.
    raiseOpenFileLimit();
    agent->pairedMacs = loadPairedMacs();
    (void)hidUsageToKeycode();
    return *agent;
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

void startAgentAndRunTray(Agent& agent) {
    if (auto started = startTask([&agent] { runAgent(agent); }); !started)
        fatal("agent task: ", started.error());
    TrayMenuActions actions{
        .connectionStatus = [&agent] { return agent.connectionStatus->get(); },
        .screenShieldUp =
            [&agent] {
                const ScreenShield* shield = agent.screenShield.load();
                return shield != nullptr && shield->active();
            },
        .pairedNames = [&agent] { return agent.pairedMacs->names(); },
        .forgetAll = [&agent] { return agent.forgetAll(); },
        .beforeQuit = [&agent] { agent.prepareExit(); },
    };
    if (auto ran = runTrayMenu(std::move(actions)); !ran)
        fatal("tray: ", ran.error());
}

void runAgent(Agent& agent) {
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
    // This function never returns: the identity lives as long as the tasks that read it.
    const Identity identity = std::move(loaded).value();
    log("identity ", identity.shortID());

    auto listener = listenTcpWhenFree(kControlPort, kControlBindRetry, [](const Error&) {
        log("control port ", kControlPort, " is in use: trying again for ",
            std::chrono::duration_cast<std::chrono::seconds>(*kControlBindRetry.giveUpAfter)
                .count(),
            " s");
    });
    if (!listener)
        fatal("listen: ", listener.error());
    log("Quorvane agent listening on ", kControlPort);

    // Optional: a failure is only logged, and the advertisement follows the daemon from now
    // on (restarts, a name taken). Kept for the life of the process; the exit paths withdraw
    // it at once.
    if (auto advertised = keepAdvertised(defaultInstanceName(), kControlPort, identity.shortID());
        !advertised) {
        log("mDNS advertise failed (continuing without it): ", advertised.error());
    } else {
        agent.advertisement.store(std::move(advertised).value().release());
    }

    // Audio: the sink-state poller's first poll, the capture (its stream opens when a Mac
    // listens) and the audio channel. They serve until the process ends and are never
    // destroyed, since that would wait for their tasks.
    SinkStatePoller* poller = startSinkStatePoller().release();
    PersistentCapture* capture = startPersistentCapture(agent.audioRing, *poller).release();
    // The audio port's connections go through the same secure accept as the control port's.
    auto* audio = new AudioServer(agent.audioRing, *capture, *poller);
    agent.audio.store(audio);
    if (auto started =
            startTask([audio, &identity, &agent] { runAudioChannel(*audio, identity, agent); });
        !started) {
        log("audio listen failed (continuing without audio): ", started.error());
    }

    // The screen shield (a lock or an idle blank) keeps the Mac's input out while it is up;
    // the sessions follow it. Like the server, it lives as long as the process.
    ScreenShieldAccess shieldAccess;
    ScreenShield* shield = nullptr;
    if (auto watched = ScreenShield::watch(); !watched) {
        log("screen shield not followed: ", watched.error());
    } else {
        shield = std::move(watched).value().release();
        shieldAccess.isUp = [shield] { return shield->refresh(); };
        shieldAccess.wake = [shield] { (void)shield->wake(); };
    }

    // Read again for each session; the start-up size is the first last good one.
    SessionScreenSize screen(**bus, size);
    auto server = Server::create(
        [&screen] {
            const ScreenSize now = screen.read();
            return std::pair(now.width, now.height);
        },
        agent.connectionStatus, enableSessionClipboard, std::move(shieldAccess));
    agent.control.store(server.get());  // the server lives as long as the process
    if (shield != nullptr) {
        shield->onChange([server = server.get()](bool up) { server->screenShieldChanged(up); });
        agent.screenShield.store(shield);
    }
    acceptForever(listener->get(), [&identity, &agent, &server](UniqueFd socket) {
        auto [peer, secureAccept] = admit(std::move(socket), identity, agent);
        auto started = startTask([secureAccept = std::move(secureAccept), server] {
            if (auto connection = secureAccept())
                server->takeOver(std::move(connection));
        });
        // Without a task the connection is dropped (its socket closes with the accept); the
        // agent goes on accepting.
        if (!started)
            log("connection from ", peer, " dropped: ", started.error());
    });
}

}  // namespace qv
