#include "tests/audio/audio_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "admission/secure_accept.h"
#include "base/listener.h"
#include "tests/support/sound_server.h"

namespace qv::test {
namespace fs = std::filesystem;

FakePactl::FakePactl(const fs::path& dir, ScopedEnv& env) : dir_(dir / "fake-pactl") {
    // Looked up before PATH changes; afterwards the search could find the script itself, which
    // would then exec itself without end.
    const std::string real = findProgram("pactl");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "calls");
    fs::create_directories(dir_ / "answers");
    const fs::path script = dir_ / "bin" / "pactl";
    // Each run writes its record under a temporary name and renames it to .call when complete, so
    // calls() never reads half a record. mktemp keeps runs at the same time apart. Arguments end
    // in a zero byte, so spaces and newlines in them survive. A .status file is what marks a
    // subcommand as answered; without one the run goes on to the real pactl.
    std::ofstream(script) << R"SH(#!/bin/bash
dir=')SH" << dir_.string() << R"SH('
real=')SH" << real << R"SH('
call=$(mktemp "$dir/calls/call.XXXXXX")
{ date +%s%N; printf '%s\n' "${LC_ALL-<unset>}"; printf '%s\0' "$@"; } > "$call.tmp"
mv "$call.tmp" "$call.call"
rm -f "$call"
if [ -f "$dir/answers/$1.status" ]; then
    [ -f "$dir/answers/$1.delay" ] && sleep "$(cat "$dir/answers/$1.delay")"
    cat "$dir/answers/$1.out"
    exit "$(cat "$dir/answers/$1.status")"
fi
if [ -e "$dir/translate" ] && [ "${LC_ALL-}" != C ]; then
    "$real" "$@" | sed -e 's/\byes\b/ja/g; s/\bno\b/nein/g; s/State:/Zustand:/; s/Mute:/Stummschaltung:/'
    exit "${PIPESTATUS[0]}"
fi
exec "$real" "$@"
)SH";
    fs::permissions(script, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env.set("PATH", (dir_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
}

void FakePactl::answer(const std::string& subcommand, const std::string& output, int status,
                       std::chrono::milliseconds delay) {
    // Written before the status file, because the script takes the status file as the sign that
    // there is an answer to print.
    std::ofstream(dir_ / "answers" / (subcommand + ".out")) << output;
    std::ofstream(dir_ / "answers" / (subcommand + ".status")) << status;
    const fs::path delayFile = dir_ / "answers" / (subcommand + ".delay");
    if (delay.count() > 0) {
        // sleep counts in seconds, so 3600 ms is written as 3.6.
        std::ofstream(delayFile) << delay.count() / 1000.0;
    } else {
        // Clears the delay of an earlier answer; removing a file that does not exist is no error.
        fs::remove(delayFile);
    }
}

void FakePactl::translate() {
    std::ofstream(dir_ / "translate") << "";
}

std::vector<FakePactl::Call> FakePactl::calls() const {
    std::vector<Call> result;
    for (const auto& entry : fs::directory_iterator(dir_ / "calls")) {
        // Passes over the empty mktemp files and the .tmp records still being written.
        if (entry.path().extension() != ".call")
            continue;
        const std::string raw = readFile(entry.path());
        const size_t first = raw.find('\n');
        const size_t second = raw.find('\n', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        Call call;
        call.ns = std::stoll(raw.substr(0, first));
        call.lcAll = raw.substr(first + 1, second - first - 1);
        // Each argument runs up to its zero byte: "set-sink-mute", "testsink" and "1", each
        // followed by one, give three entries. An empty argument is kept as an empty string.
        for (size_t start = second + 1; start < raw.size();) {
            const size_t end = raw.find('\0', start);
            call.args.push_back(raw.substr(start, end - start));
            start = end + 1;
        }
        result.push_back(std::move(call));
    }
    // A directory is listed in no particular order, so the start times restore the sequence.
    std::sort(result.begin(), result.end(),
              [](const Call& a, const Call& b) { return a.ns < b.ns; });
    return result;
}

std::vector<std::vector<std::string>> FakePactl::callsOf(const std::string& subcommand) const {
    std::vector<std::vector<std::string>> result;
    for (const Call& call : calls()) {
        if (!call.args.empty() && call.args[0] == subcommand)
            result.push_back(call.args);
    }
    return result;
}

AudioHarness::AudioHarness(HarnessOptions options) {
    auto loaded = loadOrCreateIdentity();
    if (!loaded)
        throw std::runtime_error("identity: " + loaded.error().message());
    identity_ = std::move(loaded).value();
    pairedMacs_ = loadPairedMacs();
    auto token = pairedMacs_->add("Test Mac");
    if (!token)
        throw std::runtime_error("pairing: " + token.error().message());
    token_ = *token;

    // The order matters: the capture takes a reference to the poller, and the server takes
    // references to both.
    poller_ = startSinkStatePoller();
    capture_ = startPersistentCapture(ring_, *poller_, options.capture);
    server_ = std::make_unique<AudioServer>(ring_, *capture_, *poller_);

    // Port 0 lets the system choose a free port, which getsockname then reports.
    auto listener = listenTcp(0);
    if (!listener)
        throw std::runtime_error("listen: " + listener.error().message());
    listener_ = std::move(*listener);
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin6_port);
    // Started last, when everything its callback uses exists. If a step above throws, there is
    // also no running thread yet, whose destruction unjoined would end the process.
    acceptor_ = std::thread([this, accept = options.server.accept()] {
        // As the agent wires it: each connection is admitted on the accepting thread and
        // goes through the real secure accept on its task.
        acceptConnections(listener_.get(), accept, [this](UniqueFd socket) {
            auto stranger =
                std::make_shared<StrangerLimit::Stranger>(strangers_.admit(std::move(socket)));
            server_->serveConnection(stranger->peer, [this, stranger] {
                return acceptSecure(std::move(*stranger), identity_, *pairedMacs_, coolDown_);
            });
        });
    });
}

// Tears down in the reverse order of construction. The accepting thread is joined first because
// its callback uses the server; the server goes before the capture and the poller it refers to,
// and the capture before the poller.
AudioHarness::~AudioHarness() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // ends the accept loop
    acceptor_.join();
    server_.reset();
    capture_.reset();
    poller_.reset();
}

Result<AudioClient> connectAudio(const std::string& host, uint16_t port, const std::string& token) {
    auto mac = connectAuthenticated(host, port, token);
    if (!mac)
        return mac.error();
    auto header = (*mac)->read(8);
    if (!header)
        return Error::wrap("header", header.error());
    return AudioClient{std::move(mac).value(), *header};
}

Result<std::string> readChunk(MacClient& mac) {
    return mac.readRecord();
}

// A frame is 8 bytes, the left float first, so a 3280-byte chunk gives 410 samples and an
// incomplete last frame is dropped. The copy avoids reading floats from a char buffer that may not
// be aligned for them.
std::vector<float> leftChannel(const std::string& bytes) {
    std::vector<float> samples(bytes.size() / 8);
    for (size_t i = 0; i < samples.size(); ++i)
        std::memcpy(&samples[i], bytes.data() + 8 * i, sizeof(float));
    return samples;
}

double rms(const std::vector<float>& samples) {
    double sum = 0;
    for (float s : samples)
        sum += double{s} * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

double toneFrequency(const std::vector<float>& samples) {
    // The median period between rising zero crossings: a playback underrun in the sound
    // server (a short gap in what is played) moves a few periods, not the median.
    std::vector<double> periods;
    // Negative means no crossing has been seen yet; a real one is at 0 or later.
    double lastCrossing = -1;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            // Where between the two samples the wave crosses zero.
            const double at = static_cast<double>(i - 1) +
                              samples[i - 1] / (double{samples[i - 1]} - double{samples[i]});
            if (lastCrossing >= 0)
                periods.push_back(at - lastCrossing);
            lastCrossing = at;
        }
    }
    if (periods.empty())
        return 0;
    std::nth_element(periods.begin(), periods.begin() + static_cast<long>(periods.size() / 2),
                     periods.end());
    // Periods are in samples at 48000 a second, so a median of 48 means 1000 Hz.
    return 48000.0 / periods[periods.size() / 2];
}

double chunkLevel(const std::string& bytes) {
    std::vector<double> levels;
    // Only whole chunks count; a shorter tail is ignored, and input below one chunk gives 0.
    for (size_t at = 0; at + kCaptureChunkBytes <= bytes.size(); at += kCaptureChunkBytes)
        levels.push_back(rms(leftChannel(bytes.substr(at, kCaptureChunkBytes))));
    if (levels.empty())
        return 0;
    std::nth_element(levels.begin(), levels.begin() + static_cast<long>(levels.size() / 2),
                     levels.end());
    return levels[levels.size() / 2];
}

bool allZero(const std::string& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// The deadline is looked at only between reads, so a read that blocks can run past it.
Result<std::string> readAudible(MacClient& mac, size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string audio;
    bool heard = false;  // the first audible chunk may begin with silence; it is not kept
    size_t taken = 0;
    while (taken < count) {
        if (Clock::now() > deadline)
            return Error("no steady audible audio in time");
        auto chunk = readChunk(mac);
        if (!chunk)
            return chunk.error();
        // Checked before the silence test, because allZero is true for an empty chunk, which would
        // otherwise pass as silence.
        if (chunk->size() != kCaptureChunkBytes) {
            std::string text = "a write of ";
            text += std::to_string(chunk->size());
            return Error(text + " bytes");
        }
        if (allZero(*chunk)) {
            // Silence again (the sink was seen idle for a moment): start over.
            heard = false;
            // Drops what was collected, so the result is one unbroken stretch. With a count of 2,
            // the chunks loud, loud, silent, loud, loud, loud return the last two: the loud chunk
            // after the silence is skipped too.
            audio.clear();
            taken = 0;
            continue;
        }
        if (!heard) {
            heard = true;
            continue;
        }
        audio += *chunk;
        ++taken;
    }
    return audio;
}

}  // namespace qv::test
