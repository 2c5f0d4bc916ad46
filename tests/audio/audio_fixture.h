// Fixtures of the audio tests: a `pactl` stand-in first on PATH, the agent's audio side
// running in the test process on a port of its own, and the Mac's view of the audio channel
// (chunks and what they sound like).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admission/pairing_cool_down.h"
#include "admission/stranger_limit.h"
#include "audio/audio_server.h"
#include "audio/capture.h"
#include "audio/ring.h"
#include "audio/sink.h"
#include "base/error.h"
#include "storage/identity.h"
#include "storage/paired_macs.h"
#include "tests/support/environment.h"
#include "tests/support/mac_client.h"

namespace qv::test {

using Clock = std::chrono::steady_clock;

// A chunk of `length` bytes, every byte `tag`.
inline std::vector<uint8_t> chunk(size_t length, uint8_t tag) {
    return std::vector<uint8_t>(length, tag);
}

// A `pactl` first on PATH (PATH is changed while the object lives). Every run is recorded
// with its arguments and LC_ALL. By default it hands the run to the real pactl; answer()
// makes one subcommand print a fixed text and exit with a fixed status instead, after
// `delay` when given (a sound server that does not answer); translate()
// makes it answer like a German desktop's pactl (words and labels translated) unless LC_ALL
// is C.
class FakePactl {
  public:
    FakePactl(const std::filesystem::path& dir, ScopedEnv& env);
    void answer(const std::string& subcommand, const std::string& output, int status = 0,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    void translate();

    struct Call {
        int64_t ns = 0;                 // when it started (CLOCK_REALTIME)
        std::string lcAll;              // "<unset>" when it had none
        std::vector<std::string> args;  // without the program name
    };
    // Every run so far, in the order they started.
    std::vector<Call> calls() const;
    // The arguments of the runs whose subcommand is `subcommand`, in order.
    std::vector<std::vector<std::string>> callsOf(const std::string& subcommand) const;

  private:
    std::filesystem::path dir_;
};

struct HarnessOptions {
    CaptureOptions capture{std::chrono::milliseconds(300), std::chrono::milliseconds(1000)};
    AudioServerOptions server{};
};

// The agent's audio side in this process: the ring, the sink-state poller, the capture and
// the audio server, accepting on 127.0.0.1 (and ::1) at a free port through the real secure
// accept, with an identity in the test's home and one paired Mac. Everything is stopped and
// joined when the object goes. Make it after the sound server and the PATH it should see.
class AudioHarness {
  public:
    explicit AudioHarness(HarnessOptions options = {});
    ~AudioHarness();
    AudioHarness(const AudioHarness&) = delete;
    AudioHarness& operator=(const AudioHarness&) = delete;

    uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    AudioRing& ring() { return ring_; }
    AudioServer& server() { return *server_; }
    SinkStatePoller& sinkState() { return *poller_; }

  private:
    Identity identity_;
    std::unique_ptr<PairedMacs> pairedMacs_;
    PairingCoolDown coolDown_;
    StrangerLimit strangers_;
    std::string token_;
    AudioRing ring_{kAudioRingBudget};
    std::unique_ptr<SinkStatePoller> poller_;
    std::unique_ptr<PersistentCapture> capture_;
    std::unique_ptr<AudioServer> server_;
    UniqueFd listener_;
    uint16_t port_ = 0;
    std::thread acceptor_;
};

// A Mac on the audio channel that has authenticated and read the header.
struct AudioClient {
    std::unique_ptr<MacClient> mac;
    std::string header;  // the 8 bytes that followed the 'Y'
};
Result<AudioClient> connectAudio(const std::string& host, uint16_t port, const std::string& token);

// The next chunk as one write of the agent brought it.
Result<std::string> readChunk(MacClient& mac);

// The left channel of interleaved 32-bit float stereo bytes.
std::vector<float> leftChannel(const std::string& bytes);
double rms(const std::vector<float>& samples);
// The frequency of a steady tone, from the median period between rising zero crossings.
double toneFrequency(const std::vector<float>& samples);
// The median over whole chunks of each chunk's RMS level (left channel).
double chunkLevel(const std::string& bytes);
bool allZero(const std::string& bytes);

// Reads chunks until one is not silent (skipping the silence before the sink is seen
// playing), then returns the next `count`, which must all be audible (a silent one starts
// the count over); fails when a chunk is not 3280 bytes or time runs out.
Result<std::string> readAudible(MacClient& mac, size_t count,
                                std::chrono::milliseconds timeout = 5s);

}  // namespace qv::test
