// The real sound server for tests, as GNOME on Debian 12 runs it: PipeWire with WirePlumber
// and pipewire-pulse, on a private session bus of its own, with null sinks made by a
// pipewire.conf.d fragment. Such a sink behaves like a sound card: muting it leaves its
// monitor carrying the audio (a sink loaded through pactl, or a plain PulseAudio daemon's,
// silences its monitor when muted and would hide whether captured audio reaches a client).
//
// Every daemon starts under `env -i` with private runtime, config, state and home
// directories under `dir` and LC_ALL=C, and is stopped by its own process id (clients of
// PipeWire first). While the object lives, PULSE_SERVER in the test process names its
// socket, so libpulse and pactl in the test process and in its children use it.
//
// Facts tests rely on: `pactl list sinks` prints "State:" before "Name:"; a sink is
// SUSPENDED when idle, RUNNING about 0.1 s after something plays into it, IDLE after it
// stops; a monitor capture alone leaves it IDLE.
//
// Thread contract: construct, use and destroy on one thread (the test's).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/desktop.h"
#include "tests/support/environment.h"

namespace qv::test {

struct SoundServerOptions {
    // Null sinks (the desktop's null-sink.conf), 48 kHz stereo; the first is the default
    // sink. The desktop's sink.name unless a test says otherwise.
    std::vector<std::string> sinks{desktopSetting("sink.name")};
    std::chrono::milliseconds readyTimeout{20000};
};

class SoundServer {
  public:
    // Starts and waits until the default sink is the first sink; throws std::runtime_error
    // with the daemons' logs otherwise.
    explicit SoundServer(const std::filesystem::path& dir, SoundServerOptions options = {});
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // Stops every daemon by its process id, as a crash or a logout would end them.
    void stop();
    // Starts a fresh set of daemons on the same socket and waits until ready.
    void start();
    bool running();

    // The PulseAudio server alone (pipewire-pulse): killed by its process id with SIGKILL,
    // as a crash ends it, while PipeWire and WirePlumber run on; then a new one on the same
    // socket, waited for until it serves the default sink again.
    void crashPulse();
    void restartPulse();

    // "unix:<dir>/run/pulse/native".
    const std::string& pulseServer() const { return pulseServer_; }

    // `pactl ARGS...` against this server in the C locale (the absolute path found at
    // construction, so tests may change PATH afterwards).
    CommandResult pactl(const std::vector<std::string>& args) const;
    bool muted(const std::string& sink) const;
    void setMuted(const std::string& sink, bool muted) const;
    std::string defaultSink() const;
    void setDefaultSink(const std::string& sink) const;
    // "State:" of the sink in `pactl list sinks`.
    std::string sinkState(const std::string& sink) const;
    // The media names of the open recording streams (source outputs).
    std::vector<std::string> recordingStreams() const;

    // Plays a raw file (32-bit float little-endian, 48 kHz, stereo) into `sink` with pacat;
    // the player is stopped by its process id when the returned object goes.
    std::unique_ptr<ChildService> play(const std::filesystem::path& rawFile,
                                       const std::string& sink) const;

    // The process ids of the daemons, for measuring their cost.
    std::vector<pid_t> pids();
    std::string logs() const;

  private:
    void launch(std::vector<std::string> program, const std::string& logName);
    void writeConfig();
    void waitUntilReady();

    std::filesystem::path dir_;
    SoundServerOptions options_;
    std::string pulseServer_;
    std::string env_;  // absolute paths of the programs, found when constructed
    std::string pactl_;
    std::string pacat_;
    ScopedEnv exported_;
    // Stopped in reverse order: pipewire-pulse, wireplumber, pipewire, the bus.
    std::vector<std::unique_ptr<ChildService>> daemons_;
};

// Writes `seconds` of a sine tone of `hz` with `amplitude` (both channels alike), in the
// capture's format: 32-bit float little-endian, 48 kHz, stereo.
void writeTone(const std::filesystem::path& file, double hz, double seconds, float amplitude);

// The absolute path of a program on PATH ("" when missing).
std::string findProgram(const std::string& name);

}  // namespace qv::test
