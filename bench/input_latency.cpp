// How long a mouse report takes from the Mac's write to the compositor's bus.
//
// The agent's real path runs in this process: TLS accept on loopback, the session's read
// loop, and the fire-and-forget NotifyPointerMotionRelative on a private dbus-daemon. The
// receiving end is this program's own bus peer standing in for the compositor, in a child
// process; it stamps each call as GDBus reads it off the socket. Beside it, a bare sender makes the
// same bus call directly, so the figures show what the agent adds to the bus itself.
//
//   input_latency [reports-at-1000/s]      (default 5000)
#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/bus.h"
#include "base/bus_testing.h"
#include "base/task.h"
#include "bench/in_process_agent.h"
#include "bench/spread.h"
#include "core/session.h"
#include "core/session_testing.h"
#include "tests/support/environment.h"
#include "tests/support/mac_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kSessionPath = "/org/gnome/Mutter/RemoteDesktop/Session/1";
constexpr const char* kSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";

// The compositor's stand-in, in a process of its own as the compositor is. Everything
// happens in a GDBus filter, on the thread that reads the socket, so a call is stamped the
// moment it arrives and nothing waits for a main loop. Stamps (the monotonic clock, which
// both processes share) go to memory shared with the benchmark.
class Receiver {
  public:
    explicit Receiver(size_t capacity) : capacity_(capacity) {
        size_t bytes = sizeof(Shared) + capacity * sizeof(std::atomic<int64_t>);
        void* memory =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            std::perror("mmap");
            std::exit(1);
        }
        shared_ = new (memory) Shared;
        stamps_ = reinterpret_cast<std::atomic<int64_t>*>(shared_ + 1);
        child_ = fork();
        if (child_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            serve();
        }
        qv::test::waitFor([&] { return shared_->ready.load(); }, 10s);
    }
    ~Receiver() {
        kill(child_, SIGTERM);
        waitpid(child_, nullptr, 0);
    }

    void reset() {
        for (size_t i = 0; i < capacity_; ++i)
            stamps_[i].store(0);
        shared_->received.store(0);
    }
    size_t received() const { return shared_->received.load(); }
    bool started() const { return shared_->started.load(); }
    std::vector<Clock::time_point> arrivals() const {
        std::vector<Clock::time_point> out(capacity_);
        for (size_t i = 0; i < capacity_; ++i) {
            int64_t ns = stamps_[i].load();
            if (ns != 0)
                out[i] = Clock::time_point(std::chrono::nanoseconds(ns));
        }
        return out;
    }

  private:
    struct Shared {
        std::atomic<bool> ready{false};
        std::atomic<bool> started{false};
        std::atomic<size_t> received{0};
    };

    [[noreturn]] void serve() {
        auto bus = qv::BusConnection::open(qv::BusType::Session);
        if (!bus)
            fail("receiver bus", bus.error());
        g_dbus_connection_add_filter(qv::BusConnectionAccess::raw(**bus), &Receiver::filter, this,
                                     nullptr);
        auto owned = (*bus)->call(
            {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"},
            "RequestName", g_variant_new("(su)", "org.gnome.Mutter.RemoteDesktop", 4u), "(u)");
        if (!owned)
            fail("RequestName", owned.error());
        shared_->ready = true;
        for (;;)
            pause();
    }

    [[noreturn]] static void fail(const char* what, const qv::Error& e) {
        std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
        std::_Exit(1);
    }

    static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message,
                                gboolean incoming, gpointer data) {
        auto* self = static_cast<Receiver*>(data);
        if (!incoming ||
            g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            return message;
        }
        const char* member = g_dbus_message_get_member(message);
        const char* path = g_dbus_message_get_path(message);
        if (g_strcmp0(member, "NotifyPointerMotionRelative") == 0) {
            const auto now = Clock::now().time_since_epoch();
            double dx = 0, dy = 0;
            g_variant_get(g_dbus_message_get_body(message), "(dd)", &dx, &dy);
            // The sequence number travels in the motion: dx low 15 bits, dy the rest.
            size_t seq = (static_cast<size_t>(dx) | (static_cast<size_t>(dy) << 15)) - 1;
            if (seq < self->capacity_) {
                self->stamps_[seq].store(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
            }
            self->shared_->received.fetch_add(1);
            qv::GObjectPtr<GDBusMessage> consumed(message);
            return nullptr;
        }
        GVariant* body = nullptr;
        if (g_strcmp0(member, "CreateSession") == 0) {
            body = g_variant_new("(o)", kSessionPath);
        } else if (g_strcmp0(path, kSessionPath) == 0) {
            if (g_strcmp0(member, "Start") == 0)
                self->shared_->started = true;
        } else {
            return message;  // the bus daemon's own traffic
        }
        qv::GObjectPtr<GDBusMessage> call(message);
        if (!(g_dbus_message_get_flags(call.get()) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
            qv::GObjectPtr<GDBusMessage> reply(g_dbus_message_new_method_reply(call.get()));
            if (body)
                g_dbus_message_set_body(reply.get(), body);
            g_dbus_connection_send_message(connection, reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                           nullptr, nullptr);
        } else if (body) {
            qv::Variant unused(body);  // sinks and frees the floating body no reply carries
        }
        return nullptr;
    }

    size_t capacity_;
    Shared* shared_ = nullptr;
    std::atomic<int64_t>* stamps_ = nullptr;
    pid_t child_ = -1;
};

// The spread of one stretch of reports, in microseconds, and how many never arrived.
struct Figures : qv::bench::Spread {
    size_t lost = 0;
};

Figures figures(const std::vector<Clock::time_point>& sent,
                const std::vector<Clock::time_point>& arrived, size_t from, size_t to) {
    std::vector<double> us;
    size_t lost = 0;
    for (size_t i = from; i < to; ++i) {
        if (arrived[i] == Clock::time_point{}) {
            ++lost;
            continue;
        }
        us.push_back(std::chrono::duration<double, std::micro>(arrived[i] - sent[i]).count());
    }
    Figures f{qv::bench::spreadOf(std::move(us))};
    f.lost = lost;
    return f;
}

// Sends `count` reports through `send` at `rate` per second (0: as fast as possible), and
// waits for them to arrive. Returns the send times.
template <class Send>
std::vector<Clock::time_point> drive(Receiver& receiver, size_t count, double rate, Send send) {
    receiver.reset();
    std::vector<Clock::time_point> sent(count);
    const auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        if (rate > 0) {
            auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(i / rate));
            std::this_thread::sleep_until(due);
        }
        sent[i] = Clock::now();
        send(i);
    }
    qv::test::waitFor([&] { return receiver.received() >= count; }, 10s);
    return sent;
}

// Report `seq` moves by (seq + 1) split over dx and dy, so that no report is without motion
// (a report that changes nothing sends nothing).
std::array<uint8_t, 7> motionReport(size_t seq) {
    ++seq;
    uint16_t dx = seq & 0x7FFF, dy = static_cast<uint16_t>(seq >> 15);
    return {0,
            static_cast<uint8_t>(dx >> 8),
            static_cast<uint8_t>(dx),
            static_cast<uint8_t>(dy >> 8),
            static_cast<uint8_t>(dy),
            0,
            0};
}

void print(const char* label, const Figures& f) {
    std::printf("  %-34s p50 %8.1f us   p99 %8.1f us   max %8.1f us   lost %zu\n", label, f.p50,
                f.p99, f.max, f.lost);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t gamingReports = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
    qv::test::TempHome home;
    qv::test::PrivateBus bus(home.path());
    Receiver receiver(1 << 21);

    // The agent's side, in process, and its paired Mac.
    auto mac = qv::bench::connectInProcessMac(qv::Server::create(
        qv::fixedScreenSize(1920, 1080), std::make_shared<qv::ConnectionStatus>()));
    if (!mac)
        return std::fprintf(stderr, "%s\n", mac.error().message().c_str()), 1;
    if (!qv::test::waitFor([&] { return receiver.started(); }, 10s)) {
        return std::fprintf(stderr, "the session never started\n"), 1;
    }

    auto bare = qv::BusConnection::open(qv::BusType::Session);
    if (!bare)
        return 1;
    const qv::BusObject session{"org.gnome.Mutter.RemoteDesktop", kSessionPath, kSessionInterface};
    auto sendBare = [&](size_t seq) {
        ++seq;
        (*bare)->send(session, "NotifyPointerMotionRelative",
                      g_variant_new("(dd)", double(seq & 0x7FFF), double(seq >> 15)));
    };
    auto sendAgent = [&](size_t seq) { (void)(*mac)->sendMouse(motionReport(seq)); };

    std::printf("Mouse report to compositor bus, loopback, %u cores\n",
                std::thread::hardware_concurrency());
    // Warm both paths first (first-touch page faults, TLS and GDBus buffers).
    drive(receiver, 1000, 5000, sendAgent);
    drive(receiver, 1000, 5000, sendBare);
    std::printf("\nAt 1000 reports/s (%zu reports):\n", gamingReports);
    auto sentAgent = drive(receiver, gamingReports, 1000, sendAgent);
    Figures agent = figures(sentAgent, receiver.arrivals(), 0, gamingReports);
    auto sentBare = drive(receiver, gamingReports, 1000, sendBare);
    Figures direct = figures(sentBare, receiver.arrivals(), 0, gamingReports);
    print("agent (TLS + session + bus)", agent);
    print("bare bus sender", direct);
    std::printf("  agent p50 / bare p50 = %.2f\n", direct.p50 > 0 ? agent.p50 / direct.p50 : 0.0);
    std::printf("  agent p99 / bare p99 = %.2f\n", direct.p99 > 0 ? agent.p99 / direct.p99 : 0.0);

    // Rising rates, one second each. Sustained: everything arrives at the offered rate and
    // the latency at the end of the second is not growing past that at its start.
    auto sweep = [&](const char* label, auto send) {
        std::printf("\nSustained rate, %s (one second per step):\n", label);
        double best = 0;
        for (double rate : {5000.0, 10000.0, 20000.0, 40000.0, 80000.0}) {
            const size_t count = static_cast<size_t>(rate);
            auto sent = drive(receiver, count, rate, send);
            const auto arrived = receiver.arrivals();
            Figures first = figures(sent, arrived, 0, count / 10);
            Figures last = figures(sent, arrived, count - count / 10, count);
            Figures all = figures(sent, arrived, 0, count);
            Clock::time_point lastArrival{};
            for (size_t i = 0; i < count; ++i)
                lastArrival = std::max(lastArrival, arrived[i]);
            double seconds = std::chrono::duration<double>(lastArrival - sent[0]).count();
            bool kept = all.lost == 0 && last.p50 < 2 * first.p50 + 1000;
            std::printf(
                "  %6.0f/s offered: received %6.0f/s, p50 first %5.0f us / last %6.0f us, "
                "p99 %6.0f us, lost %zu -> %s\n",
                rate, (count - all.lost) / seconds, first.p50, last.p50, all.p99, all.lost,
                kept ? "kept up" : "fell behind");
            if (!kept)
                break;
            best = rate;
        }
        std::printf("  highest sustained rate: %.0f reports/s\n", best);
    };
    sweep("agent", sendAgent);
    sweep("bare bus sender", sendBare);
    std::fflush(stdout);
    std::_Exit(0);  // the accept loop and the session run for ever, as in the agent
}
