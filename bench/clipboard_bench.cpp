// A mebibyte of clipboard text each way through the real compositor, beside the same
// mebibyte moved over a TLS connection of the agent's kind with nothing else in the way.
//
// The agent's path runs in this process: the secure accept on loopback, the session
// manager and the clipboard bridge on a private headless compositor (mutter). On the PC
// side real Wayland clients copy (wl-copy) and paste (wl-paste). A bus connection of the
// benchmark's own watches the compositor's owner-change signals, which mark when the Mac's
// text has become the PC's selection and when a PC copy has been made.
//
//   Mac -> PC: from the Mac's first byte to the paste completing (wl-paste has all the
//              text and has ended), split at the compositor's owner change.
//   PC -> Mac: from the compositor announcing the copy to the Mac holding the whole
//              message (and from starting wl-copy, for reference).
//   Beside them: wl-paste of a local wl-copy (what a paste costs on this PC alone), and the
//   bare TLS transfer of the same message in each direction.
//
//   clipboard_bench [rounds]      (default 5; the median and the best of the rounds)
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/bus.h"
#include "base/bus_testing.h"
#include "base/listener.h"
#include "base/task.h"
#include "bench/in_process_agent.h"
#include "bench/spread.h"
#include "core/session.h"
#include "core/session_testing.h"
#include "storage/identity.h"
#include "tests/support/environment.h"
#include "tests/support/headless_mutter.h"
#include "tests/support/mac_client.h"
#include "tests/support/messages.h"
#include "tests/support/session_clipboard.h"
#include "tests/support/wayland_clipboard.h"
#include "tls/tls_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMebibyte = 1048576;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "clipboard_bench: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// A mebibyte of text that differs from round to round.
std::string text(char tag) {
    std::string t;
    for (int line = 0; t.size() < kMebibyte; ++line)
        t += std::string(1, tag) + " line " + std::to_string(line) + " of the clipboard\n";
    t.resize(kMebibyte);
    return t;
}

std::string clipboardMessage(const std::string& text) {
    std::string m = "c";
    for (int shift = 24; shift >= 0; shift -= 8)
        m += static_cast<char>(text.size() >> shift);
    return m + text;
}

// Stamps every SelectionOwnerChanged of the compositor's sessions as it comes off the bus,
// on GDBus's worker thread.
class OwnerChanges {
  public:
    OwnerChanges() {
        auto bus = qv::BusConnection::open(qv::BusType::Session);
        if (!bus)
            fail("watch bus: " + bus.error().message());
        bus_ = std::move(bus).value();
        auto matched = bus_->call(
            {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"}, "AddMatch",
            g_variant_new("(s)",
                          "type='signal',interface='org.gnome.Mutter.RemoteDesktop."
                          "Session',member='SelectionOwnerChanged'"),
            nullptr);
        if (!matched)
            fail("AddMatch: " + matched.error().message());
        g_dbus_connection_add_filter(qv::BusConnectionAccess::raw(*bus_), &OwnerChanges::filter,
                                     this, nullptr);
    }

    // The time of the next owner change (of the session's own text or not, as asked) after
    // `since`.
    std::optional<Clock::time_point> waitFor(bool sessionIsOwner, Clock::time_point since) {
        std::unique_lock lock(mu_);
        std::optional<Clock::time_point> found;
        changed_.wait_for(lock, 20s, [&] {
            for (const auto& [at, own] : stamps_) {
                if (at >= since && own == sessionIsOwner) {
                    found = at;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

  private:
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL ||
            g_strcmp0(g_dbus_message_get_member(message), "SelectionOwnerChanged") != 0) {
            return message;
        }
        const auto now = Clock::now();
        bool own = false;
        if (GVariant* body = g_dbus_message_get_body(message)) {
            qv::Variant options(g_variant_get_child_value(body, 0));
            qv::Variant value(
                g_variant_lookup_value(options.get(), "session-is-owner", G_VARIANT_TYPE_BOOLEAN));
            own = value && g_variant_get_boolean(value.get());
        }
        auto* self = static_cast<OwnerChanges*>(data);
        std::lock_guard lock(self->mu_);
        self->stamps_.emplace_back(now, own);
        self->changed_.notify_all();
        return message;
    }

    std::unique_ptr<qv::BusConnection> bus_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::pair<Clock::time_point, bool>> stamps_;
};

// The compositor's relay of a copy alone: a SelectionRead on a session of the benchmark's
// own, read to end of file. Milliseconds, or a negative number when it failed.
double compositorRead(qv::RemoteDesktop& rd, size_t expected) {
    const auto start = Clock::now();
    auto reply = rd.bus().callWithFds(rd.session(), "SelectionRead",
                                      g_variant_new("(s)", "text/plain;charset=utf-8"), "(h)");
    if (!reply || reply->fds.empty())
        return -1;
    const int fd = reply->fds[0].get();
    size_t total = 0;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            total += static_cast<size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN || errno == EINTR) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 5000);
        } else {
            return -1;
        }
    }
    return total == expected ? ms(Clock::now() - start) : -1;
}

uint16_t portOf(int listener) {
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin6_port);
}

void print(const char* label, const qv::bench::Spread& s) {
    std::printf("  %-52s median %8.1f ms   best %8.1f ms\n", label, s.p50, s.best);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    qv::test::TempHome home;
    qv::test::HeadlessMutter mutter(home.path());
    OwnerChanges owners;

    // The agent's side, in process, and its paired Mac.
    auto mac = qv::bench::connectInProcessMac(
        qv::Server::create(qv::fixedScreenSize(1920, 1080),
                           std::make_shared<qv::ConnectionStatus>(), qv::test::sessionClipboard()));
    if (!mac)
        fail(mac.error().message());
    (*mac)->setTimeout(20s);
    // The first key gives the seat its keyboard, which wl-clipboard needs; the first message
    // is read once the bridge is enabled, and the first second after that is waited out.
    (void)(*mac)->sendKeyboard(qv::test::keyReport(0x02));
    (void)(*mac)->sendKeyboard(qv::test::keyReport(0x00));
    if (!qv::test::waitForSeatKeyboard(mutter, 10s))
        fail("no keyboard on the seat");
    const auto warmUp = Clock::now();
    (void)(*mac)->sendClipboard("warm-up");
    if (!owners.waitFor(true, warmUp))
        fail("the Mac's text never became the selection");
    std::this_thread::sleep_for(1200ms);

    // A session of the benchmark's own, to time the compositor's relay of a copy alone.
    auto own = qv::RemoteDesktop::open();
    if (!own)
        fail("own session: " + own.error().message());
    if (auto enabled =
            (*own)->bus().call((*own)->session(), "EnableClipboard",
                               g_variant_new("(@a{sv})", g_variant_new("a{sv}", nullptr)), nullptr);
        !enabled) {
        fail("EnableClipboard: " + enabled.error().message());
    }

    std::vector<double> macToSelection, selectionToPaste, macToPaste, localPaste, relay;
    std::vector<double> copyToMac, wlCopyToMac;
    std::vector<std::unique_ptr<qv::test::WaylandCopy>> copies;
    for (int round = 0; round < rounds; ++round) {
        // Mac -> PC.
        const std::string fromMac = text(static_cast<char>('a' + round));
        const auto sent = Clock::now();
        if (!(*mac)->sendClipboard(fromMac))
            fail("send");
        auto selected = owners.waitFor(true, sent);
        if (!selected)
            fail("the Mac's mebibyte never became the selection");
        auto pasted = qv::test::waylandPaste(mutter);
        const auto done = Clock::now();
        if (pasted.out != fromMac)
            fail("the paste differs from the Mac's text (" + std::to_string(pasted.out.size()) +
                 " bytes)");
        macToSelection.push_back(ms(*selected - sent));
        selectionToPaste.push_back(ms(done - *selected));
        macToPaste.push_back(ms(done - sent));

        // PC -> Mac. The previous copy stands until this one has replaced it (a copy that
        // ends while it is the selection is taken over by the compositor, which counts as
        // a new copy).
        const std::string fromPc = text(static_cast<char>('A' + round));
        const auto started = Clock::now();
        copies.push_back(std::make_unique<qv::test::WaylandCopy>(
            mutter, QV_COPY_SOURCE, home.path() / ("copy" + std::to_string(round)), fromPc));
        auto received = (*mac)->readClipboard();
        const auto arrived = Clock::now();
        if (!received || *received != fromPc)
            fail("the Mac did not receive the copy");
        auto copied = owners.waitFor(false, started);
        if (!copied)
            fail("no owner change for the copy");
        copyToMac.push_back(ms(arrived - *copied));
        wlCopyToMac.push_back(ms(arrived - started));
        if (copies.size() > 1)
            copies.erase(copies.begin());

        // The compositor's relay of the same copy, alone.
        const double relayed = compositorRead(**own, fromPc.size());
        if (relayed < 0)
            fail("the compositor's relay of the copy failed");
        relay.push_back(relayed);

        // A paste of the local copy alone.
        const auto pasteStart = Clock::now();
        auto local = qv::test::waylandPaste(mutter);
        localPaste.push_back(ms(Clock::now() - pasteStart));
        if (local.out != fromPc)
            fail("the local paste differs");
    }

    // The bare transfer: the same message over a TLS connection of the agent's kind, with
    // the agent's identity.
    auto identity = qv::loadOrCreateIdentity();
    if (!identity)
        fail("identity: " + identity.error().message());
    auto bareListener = qv::listenTcp(0);
    if (!bareListener)
        fail("listen: " + bareListener.error().message());
    std::shared_ptr<qv::TlsStream> agentEnd;
    std::thread accepting([&] {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int fd = accept(bareListener->get(), reinterpret_cast<sockaddr*>(&peer), &length);
        auto wrapped = qv::TlsStream::wrap(qv::UniqueFd(fd), identity->tlsConfig(),
                                           qv::TlsStream::Role::Server);
        if (wrapped && (*wrapped)->handshake())
            agentEnd = *wrapped;
    });
    auto bareMac = qv::test::MacClient::connect("127.0.0.1", portOf(bareListener->get()));
    accepting.join();
    if (!bareMac || !agentEnd)
        fail("bare TLS connection");
    std::vector<double> bareIn, bareOut;
    for (int round = 0; round < rounds; ++round) {
        const std::string message = clipboardMessage(text(static_cast<char>('a' + round)));
        std::string got(message.size(), '\0');
        const auto start = Clock::now();
        std::thread reader([&] {
            (void)qv::readExact(*agentEnd,
                                std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
        });
        (void)(*bareMac)->send(message);
        reader.join();
        bareIn.push_back(ms(Clock::now() - start));
        if (got != message)
            fail("bare transfer in differs");

        const auto outStart = Clock::now();
        std::thread writer([&] {
            (void)agentEnd->write(
                std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
        });
        auto back = (*bareMac)->readClipboard();
        writer.join();
        bareOut.push_back(ms(Clock::now() - outStart));
        if (!back || back->size() != kMebibyte)
            fail("bare transfer out differs");
    }

    std::printf(
        "Clipboard, 1 MiB of text each way, real compositor (mutter headless), %d rounds, "
        "%u cores\n",
        rounds, std::thread::hardware_concurrency());
    std::printf("\nMac -> PC:\n");
    const qv::bench::Spread in = qv::bench::spreadOf(macToPaste);
    print("Mac's write -> paste complete (wl-paste ended)", in);
    print("  of which: Mac's write -> PC selection set", qv::bench::spreadOf(macToSelection));
    print("  of which: selection set -> paste complete", qv::bench::spreadOf(selectionToPaste));
    print("wl-paste of a local copy, for reference", qv::bench::spreadOf(localPaste));
    const qv::bench::Spread bareInSummary = qv::bench::spreadOf(bareIn);
    print("bare TLS transfer, Mac -> agent", bareInSummary);
    std::printf("  ratio (median) paste complete / bare: %.1f; selection set / bare: %.1f\n",
                in.p50 / bareInSummary.p50,
                qv::bench::spreadOf(macToSelection).p50 / bareInSummary.p50);

    std::printf("\nPC -> Mac:\n");
    const qv::bench::Spread out = qv::bench::spreadOf(copyToMac);
    print("PC copy (owner change) -> Mac has the whole message", out);
    print("wl-copy started -> Mac has the whole message", qv::bench::spreadOf(wlCopyToMac));
    print("the compositor's relay of the copy alone, for reference", qv::bench::spreadOf(relay));
    const qv::bench::Spread bareOutSummary = qv::bench::spreadOf(bareOut);
    print("bare TLS transfer, agent -> Mac", bareOutSummary);
    std::printf("  ratio (median) copy to Mac / bare: %.1f\n", out.p50 / bareOutSummary.p50);
    std::printf("\nTarget: each direction within 3 times the bare transfer.\n");
    std::fflush(stdout);
    std::_Exit(0);  // the accept loop and the session run for ever, as in the agent
}
