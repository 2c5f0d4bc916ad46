/*
 * Runs a private sound server out of four child daemons and drives it through pactl and pacat. The
 * constructor finds the programs, writes the sink configuration, exports PULSE_SERVER and then
 * starts the daemons in the order of their needs: bus, pipewire, wireplumber, pipewire-pulse.
 * daemons_ keeps that order, and stop and crashPulse rely on it. Queries run pactl afresh and
 * parse its text, so no sink state is cached here.
 */
#include "tests/support/sound_server.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv::test {
namespace fs = std::filesystem;

namespace {

// The search path given to the daemons: env looks the program up in it, so a PATH changed by a
// test does not affect which one starts.
constexpr const char* kDaemonPath = "/usr/sbin:/usr/bin:/sbin:/bin";

}  // namespace

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty())
            continue;
        fs::path candidate = fs::path(dir) / name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return "";
}

void writeTone(const fs::path& file, double hz, double seconds, float amplitude) {
    // Half a second gives 24000 frames, so 48000 samples for two channels and 192000 bytes; a
    // fraction of a frame is cut off.
    const auto frames = static_cast<size_t>(seconds * 48000);
    std::vector<float> samples(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const auto value = static_cast<float>(
            amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000));
        samples[2 * i] = value;
        samples[2 * i + 1] = value;
    }
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

SoundServer::SoundServer(const fs::path& dir, SoundServerOptions options)
    : dir_(dir / "sound"),
      options_(std::move(options)),
      pulseServer_("unix:" + (dir_ / "run" / "pulse" / "native").string()),
      env_(findProgram("env")),
      pactl_(findProgram("pactl")),
      pacat_(findProgram("pacat")) {
    if (env_.empty() || pactl_.empty() || pacat_.empty())
        throw std::runtime_error("sound server: env, pactl or pacat not found on PATH");
    for (const char* sub : {"run", "home", "state", "config/pipewire/pipewire.conf.d"})
        fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    writeConfig();
    exported_.set("PULSE_SERVER", pulseServer_);
    start();
}

SoundServer::~SoundServer() {
    stop();
}

void SoundServer::writeConfig() {
    std::ofstream conf(dir_ / "config" / "pipewire" / "pipewire.conf.d" / "10-test-sinks.conf");
    conf << "context.objects = [\n";
    int priority = std::stoi(desktopSetting("sink.priority"));
    for (const std::string& sink : options_.sinks) {
        // The first sink has the highest priority, so WirePlumber makes it the default.
        conf << desktopFile("null-sink.conf",
                            {{"NAME", sink}, {"PRIORITY", std::to_string(priority--)}});
    }
    conf << "]\n";
}

// env replaces itself with the program, so the process id held in daemons_ is the daemon's own,
// which crashPulse needs for its kill.
void SoundServer::launch(std::vector<std::string> program, const std::string& logName) {
    const fs::path run = dir_ / "run";
    // No DISPLAY (no X11 bell module), no inherited bus, nothing of the test's environment.
    std::vector<std::string> argv{
        env_,
        "-i",
        std::string("PATH=") + kDaemonPath,
        "LC_ALL=C",
        "HOME=" + (dir_ / "home").string(),
        "XDG_RUNTIME_DIR=" + run.string(),
        "PIPEWIRE_RUNTIME_DIR=" + run.string(),
        "PULSE_RUNTIME_PATH=" + (run / "pulse").string(),
        "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
        "XDG_STATE_HOME=" + (dir_ / "state").string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (run / "bus").string(),
    };
    argv.insert(argv.end(), program.begin(), program.end());
    daemons_.push_back(std::make_unique<ChildService>(argv, std::vector<std::string>{},
                                                      dir_ / (logName + ".log")));
}

void SoundServer::start() {
    // After crashPulse three daemons are still held, so this returns at once; restartPulse is the
    // call that brings the fourth back.
    if (!daemons_.empty())
        return;
    const fs::path run = dir_ / "run";
    const std::string busAddress = "unix:path=" + (run / "bus").string();
    // WirePlumber exits without a session bus.
    launch({"dbus-daemon", "--session", "--address=" + busAddress, "--nofork", "--nopidfile"},
           "dbus");
    if (!waitFor([&] { return unixSocketAccepts(run / "bus"); }, options_.readyTimeout))
        throw std::runtime_error("sound server: no session bus:\n" + logs());
    launch({"pipewire"}, "pipewire");
    if (!waitFor([&] { return unixSocketAccepts(run / "pipewire-0"); }, options_.readyTimeout))
        throw std::runtime_error("sound server: pipewire did not start:\n" + logs());
    // These two get no wait of their own: waitUntilReady asks for the default sink, which needs
    // pipewire-pulse to answer and WirePlumber to have chosen.
    launch({"wireplumber"}, "wireplumber");
    launch({"pipewire-pulse"}, "pipewire-pulse");
    waitUntilReady();
}

// With fewer than four daemons held, the last one is not pipewire-pulse, so a second crash in a
// row, or one after stop, kills nothing.
void SoundServer::crashPulse() {
    // pipewire-pulse is the last daemon started.
    if (daemons_.size() < 4)
        return;
    ::kill(daemons_.back()->pid(), SIGKILL);
    daemons_.back()->waitExit(10s);
    daemons_.pop_back();
}

void SoundServer::restartPulse() {
    crashPulse();
    launch({"pipewire-pulse"}, "pipewire-pulse");
    waitUntilReady();
}

// Polls until the first configured sink is the default and the others are listed too.
// options_.sinks must hold at least one name, since front() of an empty vector is undefined.
void SoundServer::waitUntilReady() {
    const std::string& wanted = options_.sinks.front();
    bool died = false;
    bool ready = waitFor(
        [&] {
            for (auto& daemon : daemons_) {
                if (!daemon->running()) {
                    // Returning true ends the wait early, as a daemon that has exited will not
                    // come back; died then tells this case from success.
                    died = true;
                    return true;
                }
            }
            if (defaultSink() != wanted)
                return false;
            const std::string sinks = pactl({"list", "short", "sinks"}).out;
            for (const std::string& sink : options_.sinks) {
                // The tabs around the name make it match a whole column, so "test" is not found in
                // the row of "test2".
                if (sinks.find("\t" + sink + "\t") == std::string::npos)
                    return false;
            }
            return true;
        },
        options_.readyTimeout);
    if (!ready || died) {
        std::string text = logs();
        // Stopped here because a constructor that throws does not run the destructor of its own
        // object.
        stop();
        throw std::runtime_error(std::string("sound server ") +
                                 (died ? "daemon exited" : "not ready in time") + ":\n" + text);
    }
}

// Takes the daemons from the back one by one, as a vector promises no order when it destroys its
// elements by itself. A repeated call finds nothing to do, so the destructor may follow a test's
// own stop.
void SoundServer::stop() {
    while (!daemons_.empty()) {
        daemons_.back().reset();  // ChildService stops by its process id
        daemons_.pop_back();
    }
}

bool SoundServer::running() {
    if (daemons_.empty())
        return false;
    // A pipewire-pulse ended by crashPulse is no longer held, so the other three alone still count
    // as running.
    for (auto& daemon : daemons_) {
        if (!daemon->running())
            return false;
    }
    return true;
}

CommandResult SoundServer::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{pactl_};
    argv.insert(argv.end(), args.begin(), args.end());
    // The C locale keeps the output in English, which the parsing in muted and sinkState depends
    // on.
    return runCommand(argv, {"PULSE_SERVER=" + pulseServer_, "LC_ALL=C"}, 10s);
}

bool SoundServer::muted(const std::string& sink) const {
    return pactl({"get-sink-mute", sink}).out.find("yes") != std::string::npos;
}

// Sets the mute and reads it back; only when it did not take is the sink run once and the mute set
// again. Throws when pactl fails or the state still differs after 5 s.
void SoundServer::setMuted(const std::string& sink, bool muted) const {
    auto set = [&] {
        auto r = pactl({"set-sink-mute", sink, muted ? "1" : "0"});
        if (r.exitStatus != 0)
            throw std::runtime_error("pactl set-sink-mute failed: " + r.err);
    };
    set();
    if (this->muted(sink) == muted)
        return;
    // PipeWire 1.4 keeps a mute for a sink that has never run until it runs, though pactl
    // reports success; once it has run, its mute holds also while it is suspended. A short
    // recording of its monitor runs it.
    ChildService recording(
        {pacat_, "--record", "--raw", "--device=" + sink + ".monitor", "/dev/null"},
        {"PULSE_SERVER=" + pulseServer_}, dir_ / (sink + "-run-once.log"));
    if (!waitFor([&] { return sinkState(sink) != "SUSPENDED"; }, 5s))
        throw std::runtime_error("sound server: " + sink + " did not run:\n" + recording.log());
    set();
    // The recording lives to the end of the function, so it covers both the second attempt and
    // this check.
    if (!waitFor([&] { return this->muted(sink) == muted; }, 5s))
        throw std::runtime_error("sound server: " + sink + " keeps its mute state");
}

std::string SoundServer::defaultSink() const {
    std::string name = pactl({"get-default-sink"}).out;
    // pactl ends the name with a newline, which would break the comparison with a configured name.
    // The cast is needed because isspace is undefined for negative char values.
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
        name.pop_back();
    return name;
}

void SoundServer::setDefaultSink(const std::string& sink) const {
    auto r = pactl({"set-default-sink", sink});
    if (r.exitStatus != 0)
        throw std::runtime_error("pactl set-default-sink failed: " + r.err);
}

std::string SoundServer::sinkState(const std::string& sink) const {
    // The listing in the C locale: a tab-indented "State: X" line before "Name: Y" per block.
    std::istringstream lines(pactl({"list", "sinks"}).out);
    // Holds the latest "State:" seen, which belongs to the block whose "Name:" comes next.
    std::string state;
    for (std::string line; std::getline(lines, line);) {
        line.erase(0, line.find_first_not_of(" \t"));
        if (line.rfind("State: ", 0) == 0)
            state = line.substr(7);
        if (line == "Name: " + sink)
            return state;
    }
    return "";
}

std::vector<std::string> SoundServer::recordingStreams() const {
    std::vector<std::string> names;
    std::istringstream lines(pactl({"list", "source-outputs"}).out);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("media.name = \"");
        if (at == std::string::npos)
            continue;
        // 14 is the length of the searched text with its opening quote. For media.name = "Music"
        // at position 0, the name starts at 14 and the last quote is at 19, which leaves 5
        // letters; quotes inside a name are kept.
        const size_t from = at + 14;
        names.push_back(line.substr(from, line.rfind('"') - from));
    }
    return names;
}

std::unique_ptr<ChildService> SoundServer::play(const fs::path& rawFile,
                                                const std::string& sink) const {
    return std::make_unique<ChildService>(
        std::vector<std::string>{pacat_, "--playback", "--raw", "--format=float32le",
                                 "--rate=48000", "--channels=2", "--latency-msec=100",
                                 "--device=" + sink, rawFile.string()},
        std::vector<std::string>{"PULSE_SERVER=" + pulseServer_},
        rawFile.parent_path() / (rawFile.stem().string() + "-" + sink + "-pacat.log"));
}

std::vector<pid_t> SoundServer::pids() {
    std::vector<pid_t> result;
    for (auto& daemon : daemons_)
        result.push_back(daemon->pid());
    return result;
}

std::string SoundServer::logs() const {
    std::string text;
    // These must be the log names given to launch, which adds ".log" to each.
    for (const char* name : {"dbus", "pipewire", "wireplumber", "pipewire-pulse"}) {
        text += std::string("--- ") + name + "\n" + readFile(dir_ / (std::string(name) + ".log"));
    }
    return text;
}

}  // namespace qv::test
