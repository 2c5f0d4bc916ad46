// What audio streaming costs and how late it is, against a private PipeWire with a null sink.
//
// Latency: a playback stream plays short clicks into the sink; the agent's audio side (in
// this process: capture, ring, TLS audio channel) and a bare libpulse-simple reader of the
// same monitor with the same fragment and read size see each click. Printed: the time from
// the click's write to the chunk that carries it, at the Mac's end of the channel and at the
// bare reader, p50 and p99; the chunks a client that keeps up lost; and how long a new
// client waits for its first chunk when the capture must open first, and when it is open.
//
// Switching: a tone starts and stops while a Mac listens. The capture sends silence while
// the default sink is not playing; printed are the time from the tone's start to its first
// audible chunk at the Mac and at the bare reader (the difference is what the switch to
// audio costs), and the time from the tone's end until the agent sees the sink stopped.
//
// Cost: the real agent binary in one run, in three windows: idle; while a Mac listens to a
// tone; and while `parec` records the same monitor with the same format and fragment size
// instead (the agent idle again). For each: the agent's CPU time with its reaped children,
// the child processes it starts per second (through a counting `pactl` first on PATH), the
// sound server's CPU time, and the recording streams open on it; then the agent's cost
// against parec's.
//
// Backlog after a stall: a Mac in a second network namespace behind a veth pair reads
// nothing for 3 s and for 8 s, or loses its link for 3 s and for 8 s, then reads as fast as
// it can. Printed for each: the old audio it then gets at once, which it stays behind by
// (a click's lateness in the stream after the outage less its lateness just before), and of
// it what the Mac's own receive buffer held (the rest the PC still held).
//
//   audio_bench [clicks] [switch rounds] [stall rounds]   (defaults 250, one every 50 ms;
//                                                          20; 3)
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "audio/ring_testing.h"
#include "bench/spread.h"
#include "protocol/protocol.h"
#include "tests/audio/audio_fixture.h"
#include "tests/audio/click_timing.h"
#include "tests/audio/mac_link.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/environment.h"
#include "tests/support/private_network.h"
#include "tests/support/sound_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace test = qv::test;

constexpr float kClickLevel = 0.5f;
constexpr float kHeard = 0.1f;
constexpr size_t kFrameBytes = 8;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "audio_bench: %s\n", what.c_str());
    std::exit(1);
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

bool loud(const uint8_t* bytes, size_t length) {
    for (size_t at = 0; at + 4 <= length; at += 4) {
        float sample;
        std::memcpy(&sample, bytes + at, 4);
        if (std::fabs(sample) > kHeard)
            return true;
    }
    return false;
}

// The click times, written by the player and read by both listeners.
class Clicks {
  public:
    void add(Clock::time_point t) {
        std::lock_guard lock(mu_);
        times_.push_back(t);
    }
    // The latest click at or before `t`.
    std::optional<Clock::time_point> before(Clock::time_point t) {
        std::lock_guard lock(mu_);
        auto it = std::upper_bound(times_.begin(), times_.end(), t);
        if (it == times_.begin())
            return std::nullopt;
        return *std::prev(it);
    }

  private:
    std::mutex mu_;
    std::vector<Clock::time_point> times_;
};

// Turns chunk arrivals into click latencies: the first loud chunk after a quiet one.
class ClickDetector {
  public:
    explicit ClickDetector(Clicks& clicks) : clicks_(clicks) {}
    void chunk(const uint8_t* bytes, size_t length, Clock::time_point arrived) {
        const bool heard = loud(bytes, length);
        if (heard && !inClick_) {
            if (auto click = clicks_.before(arrived))
                latencies.push_back(ms(arrived - *click));
        }
        inClick_ = heard;
    }
    std::vector<double> latencies;

  private:
    Clicks& clicks_;
    bool inClick_ = false;
};

pa_sample_spec captureSpec() {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = 48000;
    spec.channels = 2;
    return spec;
}

// A playback stream into the sink that stays at most 10 ms ahead of it.
pa_simple* openPlayback(const char* name) {
    pa_sample_spec spec = captureSpec();
    pa_buffer_attr attributes{};
    attributes.maxlength = UINT32_MAX;
    attributes.tlength = 3840;
    attributes.prebuf = UINT32_MAX;
    attributes.minreq = UINT32_MAX;
    attributes.fragsize = UINT32_MAX;
    int error = 0;
    pa_simple* out = pa_simple_new(nullptr, "audio_bench", PA_STREAM_PLAYBACK, "testsink", name,
                                   &spec, nullptr, &attributes, &error);
    if (out == nullptr)
        fail(std::string("playback: ") + pa_strerror(error));
    return out;
}

// Plays silence with a 1 ms click every `interval`, `count` times, into the sink.
void playClicks(Clicks& clicks, int count, std::chrono::milliseconds interval,
                std::atomic<bool>& playing) {
    pa_simple* out = openPlayback("clicks");
    int error = 0;
    const size_t blockFrames = 48;  // 1 ms
    std::vector<float> silence(blockFrames * 2, 0.0f), click(blockFrames * 2, kClickLevel);
    const int blocksPerClick = static_cast<int>(interval.count());
    for (int n = -20; n < count && playing; ++n) {  // 20 quiet intervals to settle first
        for (int b = 0; b < blocksPerClick; ++b) {
            const bool isClick = n >= 0 && b == 0;
            const auto& block = isClick ? click : silence;
            if (pa_simple_write(out, block.data(), block.size() * sizeof(float), &error) < 0)
                fail(std::string("playback write: ") + pa_strerror(error));
            if (isClick)
                clicks.add(Clock::now());
        }
    }
    pa_simple_drain(out, &error);
    pa_simple_free(out);
}

// The bare reader: the same stream as the agent's capture, nothing after it; each read goes
// to `listener.chunk`.
template <typename Listener>
void readBare(Listener& listener, std::atomic<bool>& reading) {
    pa_sample_spec spec = captureSpec();
    pa_buffer_attr attributes{};
    attributes.maxlength = UINT32_MAX;
    attributes.fragsize = 3072;
    int error = 0;
    pa_simple* in = pa_simple_new(nullptr, "audio_bench", PA_STREAM_RECORD, "testsink.monitor",
                                  "bare reader", &spec, nullptr, &attributes, &error);
    if (in == nullptr)
        fail(std::string("bare reader: ") + pa_strerror(error));
    std::vector<uint8_t> buffer(3280);
    while (reading) {
        if (pa_simple_read(in, buffer.data(), buffer.size(), &error) < 0)
            fail(std::string("bare read: ") + pa_strerror(error));
        listener.chunk(buffer.data(), buffer.size(), Clock::now());
    }
    pa_simple_free(in);
}

void latency(int clickCount) {
    test::TempHome home;
    test::SoundServer sound(home.path());
    test::CapturedLog logs;  // also keeps the agent's log lines of this part off the terminal
    test::AudioHarness harness;

    // How long a new client waits for its first chunk, with the capture closed and open.
    std::vector<double> closedWaits, openWaits;
    for (int i = 0; i < 10; ++i) {
        const bool closed = sound.recordingStreams().empty();
        const auto start = Clock::now();
        auto client = test::connectAudio("127.0.0.1", harness.port(), harness.token());
        if (!client.ok())
            fail("connect: " + client.error().message());
        if (!test::readChunk(*client->mac).ok())
            fail("no first chunk");
        (closed ? closedWaits : openWaits).push_back(ms(Clock::now() - start));
        client->mac.reset();
        if (i % 2 == 0) {  // let the capture close before the next one
            test::waitFor([&] { return sound.recordingStreams().empty(); }, 5s);
        } else {
            std::this_thread::sleep_for(50ms);
        }
    }

    Clicks clicks;
    ClickDetector agentSide(clicks), bareSide(clicks);
    auto client = test::connectAudio("127.0.0.1", harness.port(), harness.token());
    if (!client.ok())
        fail("connect: " + client.error().message());
    std::atomic<bool> running{true};
    std::thread bare([&] { readBare(bareSide, running); });
    // Chunks lost by this client: how many the ring took between its first and its last read,
    // against how many it read in that time (one may be in flight at the end).
    int64_t writtenAtFirst = 0, writtenAtLast = 0;
    int64_t received = 0;
    std::thread mac([&] {
        bool first = true;
        while (running) {
            auto chunk = test::readChunk(*client->mac);
            if (!chunk.ok())
                fail("audio client: " + chunk.error().message());
            const auto arrived = Clock::now();
            if (first) {
                writtenAtFirst = qv::AudioRingAccess::snapshot(harness.ring()).written();
                first = false;
            } else {
                ++received;
                writtenAtLast = qv::AudioRingAccess::snapshot(harness.ring()).written();
            }
            agentSide.chunk(reinterpret_cast<const uint8_t*>(chunk->data()), chunk->size(),
                            arrived);
        }
    });
    playClicks(clicks, clickCount, 50ms, running);
    std::this_thread::sleep_for(200ms);
    running = false;
    mac.join();
    bare.join();
    const int64_t written = writtenAtLast - writtenAtFirst;

    const qv::bench::Spread agent = qv::bench::spreadOf(agentSide.latencies),
                            direct = qv::bench::spreadOf(bareSide.latencies);
    std::printf("Latency, click written into the sink -> the chunk that carries it (%d clicks)\n",
                clickCount);
    std::printf("  %-32s p50 %6.1f ms   p99 %6.1f ms   max %6.1f ms   clicks seen %zu\n",
                "agent, at the Mac's end (TLS)", agent.p50, agent.p99, agent.max, agent.count);
    std::printf("  %-32s p50 %6.1f ms   p99 %6.1f ms   max %6.1f ms   clicks seen %zu\n",
                "bare libpulse-simple reader", direct.p50, direct.p99, direct.max, direct.count);
    std::printf("  agent / bare: p50 %.2f, p99 %.2f (target <= 1.2)\n",
                direct.p50 > 0 ? agent.p50 / direct.p50 : 0.0,
                direct.p99 > 0 ? agent.p99 / direct.p99 : 0.0);
    std::printf(
        "  chunks captured %lld, received by the client %lld, lost %lld (one may be in "
        "flight)\n",
        static_cast<long long>(written), static_cast<long long>(received),
        static_cast<long long>(std::max<int64_t>(0, written - received)));
    const qv::bench::Spread closedFirst = qv::bench::spreadOf(closedWaits),
                            openFirst = qv::bench::spreadOf(openWaits);
    std::printf("First chunk for a new client, from connect (TLS and authentication included)\n");
    std::printf("  %-32s p50 %6.1f ms   max %6.1f ms   (%zu connects)\n", "capture opened for it",
                closedFirst.p50, closedFirst.max, closedFirst.count);
    std::printf("  %-32s p50 %6.1f ms   max %6.1f ms   (%zu connects)\n", "capture still open",
                openFirst.p50, openFirst.max, openFirst.count);
}

// CPU time of a process in seconds: its own, and with its reaped children.
// The moments at which a listener's chunks turn from quiet to audible.
class Onsets {
  public:
    void chunk(const uint8_t* bytes, size_t length, Clock::time_point arrived) {
        const bool heard = loud(bytes, length);
        if (heard && !inSound_) {
            std::lock_guard lock(mu_);
            onsets_.push_back(arrived);
        }
        inSound_ = heard;
    }
    // The first onset at or after `t`.
    std::optional<Clock::time_point> firstFrom(Clock::time_point t) {
        std::lock_guard lock(mu_);
        auto it = std::lower_bound(onsets_.begin(), onsets_.end(), t);
        if (it == onsets_.end())
            return std::nullopt;
        return *it;
    }

  private:
    std::mutex mu_;
    std::vector<Clock::time_point> onsets_;
    bool inSound_ = false;  // the listener's own thread only
};

// Plays `length` of a tone into the sink and returns when its stream has drained and gone.
// `started` is when its first block was written.
void playTone(std::chrono::milliseconds length, Clock::time_point& started) {
    pa_simple* out = openPlayback("tone");
    int error = 0;
    const size_t blockFrames = 48;  // 1 ms
    std::vector<float> block(blockFrames * 2);
    int64_t frame = 0;
    for (int64_t n = 0; n < length.count(); ++n) {
        for (size_t i = 0; i < blockFrames; ++i, ++frame) {
            const float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * frame / 48000.0));
            block[2 * i] = block[2 * i + 1] = v;
        }
        if (pa_simple_write(out, block.data(), block.size() * sizeof(float), &error) < 0)
            fail(std::string("playback write: ") + pa_strerror(error));
        if (n == 0)
            started = Clock::now();
    }
    pa_simple_drain(out, &error);
    pa_simple_free(out);
}

void switching(int rounds) {
    test::TempHome home;
    test::SoundServer sound(home.path());
    test::CapturedLog logs;
    test::AudioHarness harness;
    qv::SinkStatePoller& sinkState = harness.sinkState();

    Onsets atMac, atBare;
    auto client = test::connectAudio("127.0.0.1", harness.port(), harness.token());
    if (!client.ok())
        fail("connect: " + client.error().message());
    std::atomic<bool> running{true};
    std::thread mac([&] {
        while (running) {
            auto chunk = test::readChunk(*client->mac);
            if (!chunk.ok())
                fail("audio client: " + chunk.error().message());
            atMac.chunk(reinterpret_cast<const uint8_t*>(chunk->data()), chunk->size(),
                        Clock::now());
        }
    });
    std::thread bare([&] { readBare(atBare, running); });

    std::vector<double> toMac, toBare, switchCost, stopSeen;
    for (int round = 0; round < rounds; ++round) {
        if (!test::waitFor([&] { return !sinkState.sinkIsRunning(); }, 10s))
            fail("the sink never read as stopped");
        // Past the second of polls after any event: the tone's own event must do.
        std::this_thread::sleep_for(1500ms);
        Clock::time_point started;
        playTone(400ms, started);
        const auto ended = Clock::now();
        if (test::waitFor([&] { return !sinkState.sinkIsRunning(); }, 5s))
            stopSeen.push_back(ms(Clock::now() - ended));
        const auto heardAtMac = atMac.firstFrom(started), heardBare = atBare.firstFrom(started);
        if (heardAtMac && heardBare && *heardAtMac < ended && *heardBare < ended) {
            toMac.push_back(ms(*heardAtMac - started));
            toBare.push_back(ms(*heardBare - started));
            switchCost.push_back(ms(*heardAtMac - *heardBare));
        }
    }
    running = false;
    mac.join();
    bare.join();

    const auto atMacSpread = qv::bench::spreadOf(toMac), bareSpread = qv::bench::spreadOf(toBare),
               cost = qv::bench::spreadOf(switchCost), stop = qv::bench::spreadOf(stopSeen);
    std::printf("Switching between silence and audio (%d tones of 400 ms)\n", rounds);
    std::printf("  %-40s p50 %6.1f ms   max %6.1f ms   (%zu tones)\n",
                "tone start -> audible at the Mac", atMacSpread.p50, atMacSpread.max,
                atMacSpread.count);
    std::printf("  %-40s p50 %6.1f ms   max %6.1f ms   (%zu tones)\n",
                "tone start -> audible at a bare reader", bareSpread.p50, bareSpread.max,
                bareSpread.count);
    std::printf("  %-40s p50 %6.1f ms   max %6.1f ms\n", "of it the switch (Mac - bare)", cost.p50,
                cost.max);
    std::printf("  %-40s p50 %6.1f ms   max %6.1f ms   (%zu tones)\n",
                "tone end -> the agent sees it stopped", stop.p50, stop.max, stop.count);
}

void backlog(int rounds) {
    test::TempHome home;
    test::SoundServer sound(home.path());
    test::CapturedLog logs;
    test::ClickPlayer player("testsink");
    test::MacLink link;
    test::AudioHarness harness;
    qv::Result<test::AudioClient> client = qv::Error("not connected");
    link.onMac([&] {
        client = test::connectAudio(test::MacLink::kPcAddress, harness.port(), harness.token());
    });
    if (!client.ok())
        fail("connect: " + client.error().message());
    client->mac->setTimeout(30s);

    struct Case {
        const char* what;
        test::Outage outage;
    };
    const Case cases[] = {
        {"the Mac reads nothing for 3 s", {false, 3s}},
        {"the Mac reads nothing for 8 s", {false, 8s}},
        {"its link drops for 3 s", {true, 3s}},
        {"its link drops for 8 s", {true, 8s}},
    };
    std::printf(
        "Old audio a Mac gets at once after an outage, then stays behind by (%d rounds; "
        "a Mac in its own network behind a veth pair, receive buffer at most 128 KiB)\n",
        rounds);
    for (const Case& c : cases) {
        std::vector<double> old, held, keptUp;
        for (int round = 0; round < rounds; ++round) {
            auto measured = test::backlogAfter(*client->mac, player, link, c.outage);
            if (!measured.ok())
                fail(std::string(c.what) + ": " + measured.error().message());
            old.push_back(1000 * measured->old);
            held.push_back(1000 * measured->heldByMac);
            keptUp.push_back(1000 * measured->keptUp);
        }
        const auto o = qv::bench::spreadOf(old), h = qv::bench::spreadOf(held),
                   k = qv::bench::spreadOf(keptUp);
        std::printf(
            "  %-30s p50 %6.1f ms   max %6.1f ms   of it in the Mac's buffer p50 %6.1f ms"
            "   (a click %.1f ms late keeping up)\n",
            c.what, o.p50, o.max, h.p50, k.p50);
    }
}

struct CpuTime {
    double self = 0;
    double children = 0;
};
CpuTime cpuTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field;)
        f.push_back(field);
    // After the command: state is field 3; utime 14, stime 15, cutime 16, cstime 17.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    auto value = [&](int field) { return std::stod(f.at(static_cast<size_t>(field - 3))) / tick; };
    return {value(14) + value(15), value(16) + value(17)};
}

struct Window {
    double agentCore = 0;     // share of one core, with its reaped children
    double childCore = 0;     // of which its children
    double childrenPerS = 0;  // child processes the agent started
    double recorderCore = 0;  // the bare recorder, when one runs
    double soundCore = 0;
    size_t recordingStreams = 0;
};

// Runs the agent binary and measures it idle, while a Mac listens, and idle again while
// parec records the same monitor, `seconds` each, with a tone playing in the last two.
void cost(double seconds) {
    test::TempHome home;
    test::PrivateBus bus(home.path());
    test::SoundServer sound(home.path());
    test::writePairing(home.configDir());
    // A pactl first on PATH that counts its runs and becomes the real one. Its shell costs
    // something only when the agent runs pactl, which is what is counted.
    const std::filesystem::path counter = home.path() / "pactl-runs";
    std::filesystem::create_directories(home.path() / "bin");
    std::ofstream(home.path() / "bin" / "pactl")
        << "#!/bin/sh\necho >> '" << counter.string() << "'\nexec '" << test::findProgram("pactl")
        << "' \"$@\"\n";
    std::filesystem::permissions(home.path() / "bin" / "pactl", std::filesystem::perms::owner_all);
    const std::string searchPath = (home.path() / "bin").string() + ":" + std::getenv("PATH");
    home.env().set("PATH", searchPath);
    std::ofstream(counter, std::ios::trunc);
    auto runs = [&] {
        std::string text = test::readFile(counter);
        return static_cast<double>(std::count(text.begin(), text.end(), '\n'));
    };
    test::writeTone(home.path() / "tone.raw", 440, 3 * seconds + 10, 0.3f);
    test::RunningAgent agent(home.path());
    if (!agent.waitForMessage("Quorvane agent audio listening on 53842", 20s))
        fail("agent did not start:\n" + agent.log());
    std::this_thread::sleep_for(1s);

    auto measure = [&](pid_t recorder) {
        Window window;
        const auto soundPids = sound.pids();
        auto soundCpu = [&] {
            double total = 0;
            for (pid_t p : soundPids)
                total += cpuTime(p).self;
            return total;
        };
        const double soundBefore = soundCpu();
        const CpuTime before = cpuTime(agent.pid());
        const double recorderBefore = recorder > 0 ? cpuTime(recorder).self : 0;
        const double runsBefore = runs();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const CpuTime after = cpuTime(agent.pid());
        window.agentCore =
            ((after.self + after.children) - (before.self + before.children)) / elapsed;
        window.childCore = (after.children - before.children) / elapsed;
        window.childrenPerS = (runs() - runsBefore) / elapsed;
        window.recorderCore =
            recorder > 0 ? (cpuTime(recorder).self - recorderBefore) / elapsed : 0;
        window.soundCore = (soundCpu() - soundBefore) / elapsed;
        window.recordingStreams = sound.recordingStreams().size();
        return window;
    };

    const Window idle = measure(0);

    auto player = sound.play(home.path() / "tone.raw", "testsink");
    Window streaming;
    {
        auto client = test::connectAudio("127.0.0.1", qv::kAudioPort, test::kPairedToken);
        if (!client.ok())
            fail("audio client: " + client.error().message());
        std::atomic<bool> reading{true};
        std::thread mac([&] {
            while (reading && test::readChunk(*client->mac).ok()) {
            }
        });
        // Past the polls that follow the client's start (its mute is an event): steady state.
        std::this_thread::sleep_for(2s);
        streaming = measure(0);
        reading = false;
        mac.join();
    }
    // The agent's capture closes a while after its last client; the recorder's window
    // starts once it has.
    if (!test::waitFor([&] { return sound.recordingStreams().empty(); }, 10s))
        fail("the agent's capture did not close");

    const std::string fragment = std::to_string(qv::kCaptureFragmentBytes);
    test::ChildService recorder(
        {test::findProgram("parec"), "--device=testsink.monitor", "--format=float32le",
         "--channels=2", "--rate=48000", "--latency=" + fragment, "--raw"},
        {}, "/dev/null", home.path() / "parec.err");
    std::this_thread::sleep_for(500ms);
    const Window bare = measure(recorder.pid());

    std::printf("Cost, the agent binary and parec in one run, %.0f s per window, %% of one core\n",
                seconds);
    std::printf("  %-24s %-12s %-14s %-12s %-10s %-13s %s\n", "window", "agent, all",
                "of it children", "children/s", "parec", "sound server", "recording streams");
    auto row = [](const char* name, const Window& w) {
        std::printf(
            "  %-24s %6.2f %%     %6.2f %%       %6.2f       %6.2f %%   %6.2f %%"
            "       %zu\n",
            name, 100 * w.agentCore, 100 * w.childCore, w.childrenPerS, 100 * w.recorderCore,
            100 * w.soundCore, w.recordingStreams);
    };
    row("agent idle", idle);
    row("a Mac listens", streaming);
    row("parec records instead", bare);
    const double ratio = bare.recorderCore > 0 ? streaming.agentCore / bare.recorderCore : 0;
    std::printf("  agent while a Mac listens / parec: %.2f (target <= 3)\n", ratio);
    std::printf("  sound server, agent's window - parec's: %+.2f points (target <= +1)\n",
                100 * (streaming.soundCore - bare.soundCore));
    std::printf(
        "  (parec: --format=float32le --channels=2 --rate=48000 --latency=%s, the "
        "capture's fragment size)\n",
        fragment.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (auto entered = test::enterPrivateNetwork(); !entered)
        fail("private network: " + entered.error().message());
    std::signal(SIGPIPE, SIG_IGN);
    const int clicks = argc > 1 ? std::atoi(argv[1]) : 250;
    const int switchRounds = argc > 2 ? std::atoi(argv[2]) : 20;
    const int stallRounds = argc > 3 ? std::atoi(argv[3]) : 3;
    std::printf(
        "Audio streaming, private PipeWire + WirePlumber + pipewire-pulse, null sink, "
        "%u cores\n\n",
        std::thread::hardware_concurrency());
    latency(clicks);
    std::printf("\n");
    switching(switchRounds);
    std::printf("\n");
    backlog(stallRounds);
    std::printf("\n");
    cost(10);
    return 0;
}
