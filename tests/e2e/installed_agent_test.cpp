// The programs as a package installs them (`cmake --install` into a scratch DESTDIR with the
// package's prefix), on a headless desktop of the test's own: real headless Mutter with a
// Wayland window, PipeWire with a null sink, Xvfb, a status-notifier watcher. The installed
// quorvane-probe plays the Mac against the installed quorvane-agent, started from its
// autostart entry as a GNOME session starts it: pairing through the
// dialog (a stand-in zenity first on PATH answers Allow), both ports, typing, the clipboard
// both ways, audio, the tray's status line, and a restart that keeps identity and pairings.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "tests/admission/fixtures.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/environment.h"
#include "tests/support/headless_mutter.h"
#include "tests/support/sound_server.h"
#include "tests/support/status_notifier_watcher.h"
#include "tests/support/wayland_clipboard.h"
#include "tests/support/xvfb.h"
#include "tests/tray/tray_menu_client.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHost = "127.0.0.1";

// Installs the build as a package would (prefix /usr) under `destdir`.
void install(const fs::path& destdir) {
    auto r = test::runCommand({QV_CMAKE_COMMAND, "--install", QV_BUILD_DIR, "--prefix", "/usr"},
                              {"DESTDIR=" + destdir.string()}, 120s);
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
}

// The command a GNOME session runs at log-in for an installed autostart entry, read as the
// session reads it: the entry must be meant for GNOME and enabled, and its program is found
// on the PATH. Empty (with a failure recorded) when the entry would start nothing.
std::vector<std::string> autostartCommand(const fs::path& entry) {
    g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info == nullptr) {
        ADD_FAILURE() << entry << " is not a desktop entry whose program is on the PATH";
        return {};
    }
    EXPECT_TRUE(g_desktop_app_info_get_show_in(info, "GNOME"));
    EXPECT_TRUE(g_desktop_app_info_get_boolean(info, "X-GNOME-Autostart-enabled"));
    EXPECT_FALSE(g_desktop_app_info_get_is_hidden(info));
    const char* commandLine = g_app_info_get_commandline(G_APP_INFO(info));
    int argc = 0;
    g_auto(GStrv) argv = nullptr;
    if (commandLine == nullptr || !g_shell_parse_argv(commandLine, &argc, &argv, nullptr)) {
        ADD_FAILURE() << entry << " has no command line";
        return {};
    }
    std::vector<std::string> command(argv, argv + argc);
    g_autofree char* program = g_find_program_in_path(argv[0]);
    if (program == nullptr) {
        ADD_FAILURE() << argv[0] << " is not on the PATH";
        return {};
    }
    command[0] = program;
    return command;
}

// The installed agent, its log in a file of its own for each run.
class InstalledAgent {
  public:
    InstalledAgent(const std::vector<std::string>& command, const fs::path& log,
                   const fs::path& tmp)
        : agent_(command, {"TMPDIR=" + tmp.string()}, log) {}

    std::vector<std::string> messages() const { return test::logMessages(agent_.log()); }
    std::vector<std::string> withPrefix(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& m : messages()) {
            if (m.rfind(prefix, 0) == 0)
                out.push_back(m.substr(prefix.size()));
        }
        return out;
    }
    bool waitForPrefix(const std::string& prefix, size_t times = 1) {
        return test::waitFor([&] { return withPrefix(prefix).size() >= times; }, 30s);
    }
    std::string log() const { return agent_.log(); }
    int stop() { return agent_.stop(); }

  private:
    test::ChildService agent_;
};

// What a recorded WAV (32-bit float, stereo, as the probe writes it) holds in its left
// channel: the level and the frequency of the part that is not silent. The frequency comes
// from the periods between upward zero crossings (placed between samples), leaving out
// periods far from the typical one: a busy machine may drop a chunk of audio, and the
// period across such a gap says nothing about the tone.
struct Heard {
    double rms = 0;
    double hz = 0;
};
std::optional<Heard> analyse(const fs::path& wav) {
    const std::string bytes = test::readFile(wav);
    const size_t data = bytes.find("data");
    if (bytes.compare(0, 4, "RIFF") != 0 || data == std::string::npos || data + 8 > bytes.size())
        return std::nullopt;
    std::vector<float> left;
    for (size_t at = data + 8; at + 8 <= bytes.size(); at += 8) {
        float sample = 0;
        std::memcpy(&sample, bytes.data() + at, sizeof sample);
        left.push_back(sample);
    }
    size_t first = 0, last = left.size();
    while (first < last && std::fabs(left[first]) < 1e-3f)
        ++first;
    while (last > first && std::fabs(left[last - 1]) < 1e-3f)
        --last;
    if (last - first < 4800)  // under a tenth of a second
        return std::nullopt;
    double sum = 0;
    std::vector<double> ups;  // in samples, between the two samples around the crossing
    for (size_t i = first; i < last; ++i) {
        sum += double(left[i]) * left[i];
        if (i > first && left[i - 1] < 0 && left[i] >= 0) {
            const double below = left[i - 1], above = left[i];
            ups.push_back(double(i - 1) + (-below) / (above - below));
        }
    }
    Heard heard;
    heard.rms = std::sqrt(sum / double(last - first));
    std::vector<double> periods;
    for (size_t i = 1; i < ups.size(); ++i)
        periods.push_back(ups[i] - ups[i - 1]);
    if (periods.empty())
        return heard;
    std::vector<double> sorted = periods;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double typical = sorted[sorted.size() / 2];
    double kept = 0;
    size_t count = 0;
    for (double period : periods) {
        if (period > 0.75 * typical && period < 1.25 * typical) {
            kept += period;
            ++count;
        }
    }
    heard.hz = 48000.0 * double(count) / kept;
    return heard;
}

class InstalledPrograms : public testing::Test {
  protected:
    test::CommandResult probe(const std::vector<std::string>& args) {
        std::vector<std::string> argv{(usrBin / "quorvane-probe").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::runCommand(argv, {}, 60s);
    }
    // A probe command that runs in the background (a session held open), its output in a log.
    std::unique_ptr<test::ChildService> probeInBackground(const std::vector<std::string>& args,
                                                          const std::string& name) {
        std::vector<std::string> argv{(usrBin / "quorvane-probe").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<test::ChildService>(argv, std::vector<std::string>{},
                                                    home.path() / (name + ".log"));
    }
    // Started as the desktop session starts it at log-in, from the installed autostart entry.
    std::unique_ptr<InstalledAgent> startAgent() {
        const auto command = autostartCommand(home.path() / "installed" / "etc" / "xdg" /
                                              "autostart" / "quorvane-agent.desktop");
        if (command.empty())
            return nullptr;
        EXPECT_EQ(command[0], (usrBin / "quorvane-agent").string());
        auto agent = std::make_unique<InstalledAgent>(
            command, home.path() / ("agent" + std::to_string(++runs) + ".log"), home.path());
        EXPECT_TRUE(agent->waitForPrefix("Quorvane agent listening on 53841")) << agent->log();
        return agent;
    }
    bool pastes(const std::string& text) {
        return test::waitFor([&] { return test::waylandPaste(*mutter).out == text; }, 10s);
    }

    test::TempHome home;
    fs::path usrBin = home.path() / "installed" / "usr" / "bin";
    test::FakeZenity zenity{home.path() / "zenity", home.env()};
    std::optional<test::HeadlessMutter> mutter;
    int runs = 0;
};

TEST_F(InstalledPrograms, TheProbeUsesEveryPartOfTheInstalledAgentAndItsPairingOutlivesARestart) {
    install(home.path() / "installed");
    ASSERT_TRUE(fs::exists(usrBin / "quorvane-agent"));
    ASSERT_TRUE(fs::exists(usrBin / "quorvane-probe"));
    // The session's PATH finds the package's programs.
    const char* path = getenv("PATH");
    home.env().set("PATH", usrBin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));

    mutter.emplace(home.path() / "mutter");
    test::SoundServer sound(home.path() / "sound");
    test::Xvfb display(home.path() / "x");
    test::StatusNotifierWatcher watcher;
    test::WaylandClient window(*mutter, home.path() / "wev.log");
    ASSERT_TRUE(window.waitForWindow(10s)) << window.log();
    auto agent = startAgent();
    ASSERT_NE(agent, nullptr);
    const auto identity = agent->withPrefix("identity ");
    ASSERT_EQ(identity.size(), 1u) << agent->log();

    // Pairing: the dialog showed the code the probe printed, and was answered Allow.
    auto paired = probe({"pair", kHost, "--name", "E2E Probe"});
    ASSERT_EQ(paired.exitStatus, 0) << paired.out << paired.err << agent->log();
    std::smatch code;
    ASSERT_TRUE(std::regex_search(paired.out, code, std::regex(R"(pairing code: (\d{3} \d{3})\n)")))
        << paired.out;
    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_GE(calls[0].args.size(), 3u);
    EXPECT_NE(calls[0].args[2].find("<big><b>" + code[1].str() + "</b></big>"), std::string::npos)
        << calls[0].args[2];

    // The control port: authenticated, the identity and the virtual monitor's size.
    const std::string infoOut = "agent identity: " + identity[0] + "\nscreen size: 1920x1080\n";
    auto info = probe({"info", kHost});
    EXPECT_EQ(info.exitStatus, 0) << info.err;
    EXPECT_EQ(info.out, infoOut);

    // A sentence into the Wayland window, intact.
    const std::string sentence = "Installed: Hello, World! 1+1=2; \"ok\" ~ [x]";
    auto typed = probe({"type", kHost, sentence});
    EXPECT_EQ(typed.exitStatus, 0) << typed.err;
    EXPECT_TRUE(window.waitForText(sentence, 10s)) << window.typedText();

    // Text from the Mac is pasted on the PC while its session lasts (the probe's first key
    // gives the seat, whose keyboard went with the last session, a keyboard again);
    // meanwhile the tray names the Mac's address.
    auto item = watcher.waitForRegistration();
    ASSERT_TRUE(item.has_value()) << agent->log();
    auto panel = test::TrayMenuClient::connect(*item);
    ASSERT_TRUE(panel.ok()) << panel.error();
    const size_t connectedBefore = agent->withPrefix("client connected: ").size();
    auto sender = probeInBackground({"clip-send", kHost, "from the Mac", "--seconds", "5"}, "send");
    ASSERT_TRUE(agent->waitForPrefix("client connected: ", connectedBefore + 1)) << agent->log();
    const std::string address = agent->withPrefix("client connected: ").back();
    EXPECT_EQ(address.rfind(kHost + ":", 0), 0u) << address;
    EXPECT_TRUE((*panel)->waitForLabel(0, "Connected: " + address)) << (*panel)->labelAt(0);
    EXPECT_TRUE(pastes("from the Mac")) << agent->log();
    ASSERT_TRUE(sender->waitExit(15s).has_value());
    EXPECT_NE(sender->log().find("sent 12 bytes to the PC's clipboard"), std::string::npos)
        << sender->log();

    // Text copied on the PC reaches the watching probe. What the clipboard held before the
    // session began is not sent, so the copy comes once the session has settled.
    auto watcherProbe = probeInBackground({"clip-watch", kHost, "--seconds", "6"}, "watch");
    ASSERT_TRUE(agent->waitForPrefix("client connected: ", connectedBefore + 2)) << agent->log();
    std::this_thread::sleep_for(1200ms);
    test::ChildService copy(
        [&] {
            std::vector<std::string> argv{"env"};
            for (const auto& e : mutter->clientEnvironment())
                argv.push_back(e);
            for (const char* a : {"wl-copy", "--foreground", "copied on the PC"})
                argv.push_back(a);
            return argv;
        }(),
        {}, home.path() / "wl-copy.log");
    EXPECT_TRUE(test::waitFor(
        [&] { return watcherProbe->log().find(quote("copied on the PC")) != std::string::npos; },
        10s))
        << watcherProbe->log() << agent->log();
    copy.stop();
    ASSERT_TRUE(watcherProbe->waitExit(15s).has_value());

    // The audio port: a tone played into the sink is in the recording.
    const fs::path tone = home.path() / "tone.raw";
    test::writeTone(tone, 660, 6, 0.5f);
    auto player = sound.play(tone, "testsink");
    const fs::path wav = home.path() / "heard.wav";
    auto recorded = probe({"record", kHost, "--seconds", "1.5", "--out", wav.string()});
    player.reset();
    ASSERT_EQ(recorded.exitStatus, 0) << recorded.err << agent->log();
    auto heard = analyse(wav);
    ASSERT_TRUE(heard.has_value()) << recorded.out;
    EXPECT_NEAR(heard->hz, 660.0, 3.0) << recorded.out;
    EXPECT_NEAR(heard->rms, 0.5 / std::sqrt(2.0), 0.1) << recorded.out;
    // And the probe says so. Its figure is the peak of the whole recording's spectrum, which
    // chunks dropped at a steady pace (a busy machine's) split into side bands a few hertz
    // either side of the tone (seen: 655.2 Hz under ThreadSanitizer on two loaded cores);
    // the reading above, which leaves such gaps out, is the exact one.
    std::smatch said;
    ASSERT_TRUE(
        std::regex_search(recorded.out, said, std::regex(R"(main frequency: ([0-9.]+) Hz)")))
        << recorded.out;
    EXPECT_NEAR(std::stod(said[1]), 660.0, 8.0) << recorded.out;

    // A restart: the same identity, and the pairing still holds, with no new dialog.
    // Ended by SIGTERM, as a logout ends it, once it has put the sink back as it was.
    const int status = agent->stop();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << agent->log();
    EXPECT_FALSE(sound.muted("testsink"));
    agent = startAgent();
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->withPrefix("identity "), identity) << agent->log();
    auto again = probe({"info", kHost});
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_EQ(again.out, infoOut);
    EXPECT_EQ(zenity.calls().size(), 1u);
    EXPECT_TRUE(agent->withPrefix("refused unpaired Mac").empty()) << agent->log();
}

}  // namespace
}  // namespace qv
