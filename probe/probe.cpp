#include "probe/probe.h"

#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "base/format.h"
#include "client/agent_connection.h"
#include "probe/keymap.h"
#include "probe/pairings.h"
#include "probe/signal_summary.h"
#include "probe/wav_writer.h"
#include "protocol/protocol.h"
#include "tls/crypto.h"

namespace qv::probe {
namespace {

using client::AgentConnection;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a pairing may wait for the answer at the PC: the agent's dialog closes itself
// after two minutes, and the agent gives the whole pairing kPairingTimeout; a little longer,
// so that the agent's answer, not this wait, ends it.
constexpr auto kPairingWait = kPairingTimeout + 5s;
// How long the audio may pause before a recording gives up.
constexpr auto kAudioStall = 5s;
constexpr double kLongestRecordingSeconds = 3600;
// How long typing, moving and clicking wait for the windows to take a new keyboard or
// pointer (see warmUpKeyboard() and warmUpPointer()).
constexpr auto kDeviceSettle = 1s;

// --- The command line ---

struct CommandLine {
    // The first one is HOST in every command of the table.
    std::vector<std::string> positional;
    // Holds only names the command declares. An option given twice keeps its last value.
    std::map<std::string, std::string> options;

    std::optional<std::string> option(const std::string& name) const {
        auto found = options.find(name);
        if (found == options.end())
            return std::nullopt;
        return found->second;
    }
};

// Borrows both members, so it may be used only while runProbe() still holds the parsed line.
struct Context {
    const CommandLine& line;
    std::ostream& out;
};

// The two limits count HOST. parse() enforces them, which is why the command functions index
// `positional` up to the minimum without a check of their own.
struct Command {
    const char* name;
    size_t minPositional;
    size_t maxPositional;
    std::vector<std::string> options;  // each takes a value
    std::function<Result<void>(const Context&)> run;
};

// Options are "--name value" or "--name=value" and may stand anywhere; "--" ends them, so
// that a text that starts with "--" can be typed or sent. A lone "-5" is a number.
Result<CommandLine> parse(const Command& command, const std::vector<std::string>& args) {
    // For example, "pc --seconds=5 -- --hi" gives the positional arguments "pc" and "--hi" and the
    // option seconds = "5".
    CommandLine line;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // rfind() with position 0 matches only at the start of the argument, so dashes further in
        // do not make an option.
        if (optionsEnded || arg.rfind("--", 0) != 0) {
            line.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = arg.substr(2);
        std::optional<std::string> value;
        // The split is at the first '=', so "--out=a=b.wav" names the file "a=b.wav". "--name="
        // gives an empty value, which differs from no value: the next argument is then left alone.
        if (auto equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        bool known = false;
        for (const auto& o : command.options)
            known = known || o == name;
        if (!known)
            return Error("unknown option --" + name + " for " + command.name);
        if (!value) {
            // The following argument is taken as the value whatever it looks like, even if it
            // starts with "--".
            if (i + 1 == args.size())
                return Error("option --" + name + " needs a value");
            value = args[++i];
        }
        line.options[name] = *value;
    }
    if (line.positional.size() < command.minPositional)
        return Error(std::string("missing arguments for ") + command.name + " (see --help)");
    if (line.positional.size() > command.maxPositional)
        return Error(std::string("too many arguments for ") + command.name +
                     " (quote a text with blanks)");
    return line;
}

// strtod() stops at the first character it cannot use, so `end` must be at the terminator: "5s" is
// refused. It also accepts "nan" and "inf", hence the isfinite() test. An empty text needs its own
// test because `end` would already be at its terminator. Zero passes, and each caller decides what
// it means.
Result<double> parseSeconds(const std::string& text, double atMost) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0 || value > atMost) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", atMost);
        return Error("--seconds must be a number of seconds from 0 to " + std::string(limit) +
                     ", not " + quote(text));
    }
    return value;
}

// strtol() reports overflow through errno and does not clear it on success, so errno is zeroed
// first. The range test then makes the narrowing cast exact.
Result<int16_t> parseDistance(const std::string& text, const char* what) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < -32768 || value > 32767) {
        return Error(std::string(what) + " must be a whole number from -32768 to 32767, not " +
                     quote(text));
    }
    return static_cast<int16_t>(value);
}

// --- Reaching the agent ---

std::string hexOf(const Sha256& digest) {
    // Pairings are stored in this form and compared as text, so saving and checking must both go
    // through here.
    return hexString(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Serves both a host without a stored pairing and an agent that rejects the token, as the remedy
// is the same.
std::string notPaired(const std::string& host) {
    return "not paired: run quorvane-probe pair " + host;
}

std::string agentAt(const std::string& host, uint16_t port) {
    return "the agent at " + host + " (port " + std::to_string(port) + ")";
}

// A TLS connection to one of the agent's ports, with the two ways of failing told apart.
Result<std::unique_ptr<AgentConnection>> reach(const std::string& host, uint16_t port) {
    auto connection = AgentConnection::connect(host, port);
    if (connection)
        return std::move(connection).value();
    const Error& error = connection.error();
    // A handshake error means that something answered at that address, so the message questions
    // what it is rather than whether it can be reached.
    if (error.is(ErrorKind::Handshake)) {
        return Error(agentAt(host, port) + " did not complete a TLS 1.3 handshake (" +
                     error.message() + "): is it a Quorvane agent?");
    }
    return Error("cannot reach " + agentAt(host, port) + ": " + error.root().message());
}

// An authenticated connection on `port`, with the pairing stored for `host`. The token is
// sent only to the certificate that was there when pairing.
Result<std::unique_ptr<AgentConnection>> openChannel(const std::string& host, uint16_t port) {
    auto store = PairingStore::load();
    if (!store)
        return store.error();
    auto pairing = store->find(host);
    if (!pairing)
        return Error(notPaired(host));
    auto connection = reach(host, port);
    if (!connection)
        return connection.error();
    auto& agent = *connection;
    if (hexOf(agent->fingerprint()) != pairing->fingerprint) {
        return Error(agentAt(host, port) +
                     " presents another certificate than when it was paired (fingerprint " +
                     hexOf(agent->fingerprint()).substr(0, 16) + ", paired with " +
                     pairing->fingerprint.substr(0, 16) +
                     "): refusing to connect; if the agent was reinstalled, run "
                     "quorvane-probe pair " +
                     host + " again");
    }
    auto reply = agent->authenticate(pairing->token);
    if (!reply)
        return Error::wrap(agentAt(host, port) + " gave no answer to the token", reply.error());
    if (*reply == kReplyRefused)
        return Error(notPaired(host));
    if (*reply != kReplyAccepted)
        return Error(agentAt(host, port) + " answered the token with byte 0x" + hex02(*reply));
    return std::move(connection).value();
}

// An authenticated control session whose screen-size message has arrived.
Result<std::unique_ptr<AgentConnection>> openSession(const std::string& host,
                                                     ScreenSize* size = nullptr) {
    auto session = openChannel(host, kControlPort);
    if (!session)
        return session.error();
    auto screen = (*session)->readScreenSize();
    if (!screen)
        return Error::wrap("reading the screen size", screen.error());
    if (size != nullptr)
        *size = *screen;
    return std::move(session).value();
}

// Ends a session once the agent has read everything sent on it.
Result<void> endSession(AgentConnection& session) {
    // type, move and click print their success line only after this wait, so the line is not shown
    // for reports that were merely queued.
    if (auto finished = session.finish(); !finished)
        return Error::wrap("the agent did not end the session", finished.error());
    return {};
}

std::string defaultName() {
    // The buffer starts zeroed and the call is told of one byte less, so the name is terminated
    // even if it had to be cut.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return "quorvane-probe";
    return std::string("quorvane-probe on ") + host;
}

// --- The commands ---

Result<void> pair(const Context& c) {
    const std::string& host = c.line.positional[0];
    const std::string name = c.line.option("name").value_or(defaultName());
    if (name.empty() || name.size() > kMaxShortStringBytes)
        return Error("--name must be 1 to " + std::to_string(kMaxShortStringBytes) + " bytes long");
    auto store = PairingStore::load();
    if (!store)
        return store.error();

    std::array<uint8_t, 32> nonce{};
    static_assert(nonce.size() >= kMinNonceBytes, "the agent ignores a shorter nonce");
    if (auto filled = systemRandom(nonce); !filled)
        return filled.error();
    const std::string_view nonceText(reinterpret_cast<const char*>(nonce.data()), nonce.size());

    auto connection = reach(host, kControlPort);
    if (!connection)
        return connection.error();
    auto& agent = *connection;
    agent->setTimeout(kPairingWait);
    const std::string code = agent->pairingCode(nonceText);
    c.out << "pairing code: " << code.substr(0, 3) << ' ' << code.substr(3) << '\n'
          << "Allow the pairing on the PC if it shows the same code (it waits two minutes)."
          << std::endl;
    auto reply = agent->pair(name, nonceText);
    if (!reply) {
        if (reply.error().is(ErrorKind::EndOfStream)) {
            return Error(agentAt(host, kControlPort) + " closed the connection without an answer");
        }
        return Error::wrap("waiting for the answer from the PC", reply.error());
    }
    if (reply->reply == kReplyRefused) {
        return Error(
            "pairing refused: the PC did not allow it (Don't Allow, no answer within two "
            "minutes, another pairing was being asked, or this machine was refused lately and "
            "must wait before asking again)");
    }
    if (reply->reply != kReplyPaired || reply->token.empty())
        return Error(agentAt(host, kControlPort) + " answered the pairing with byte 0x" +
                     hex02(reply->reply));
    if (auto saved = store->save(host, {reply->token, hexOf(agent->fingerprint()), name}); !saved)
        return saved.error();
    c.out << "paired with " << host << " as " << quote(name) << "; saved in " << store->path()
          << '\n';
    return {};
}

Result<void> info(const Context& c) {
    ScreenSize size;
    auto session = openSession(c.line.positional[0], &size);
    if (!session)
        return session.error();
    c.out << "agent identity: " << hexOf((*session)->fingerprint()).substr(0, 16) << '\n'
          << "screen size: " << size.width << 'x' << size.height << '\n';
    return endSession(**session);
}

// `send` selects the keyboard or the mouse method, so one loop serves both. The session is ended
// after the last report, and the caller can send nothing more on it.
Result<void> sendReports(AgentConnection& session, const std::vector<client::Report>& reports,
                         Result<void> (AgentConnection::*send)(const client::Report&)) {
    for (const auto& report : reports) {
        if (auto sent = (session.*send)(report); !sent)
            return Error::wrap("sending", sent.error());
    }
    return endSession(session);
}

// Every session gets a virtual keyboard of its own from the compositor, made by its first
// key event. On a seat with no other keyboard (a headless or remote desktop) the windows
// learn of it a moment later, and keys sent before then reach no window: so a lone Shift
// goes first, and the text after a pause.
Result<void> warmUpKeyboard(AgentConnection& session) {
    // The first report presses Shift and the empty one releases it. Without the release, Shift
    // would still be held when the text begins.
    for (const auto& report : {client::keyboardReport(kLeftShift), client::keyboardReport(0)}) {
        if (auto sent = session.sendKeyboard(report); !sent)
            return Error::wrap("sending", sent.error());
    }
    std::this_thread::sleep_for(kDeviceSettle);
    return {};
}

// The same holds for the pointer, and more: the session's first pointer event only makes its
// virtual pointer, and until a motion of that pointer arrives after it exists, no window has
// the pointer, so a click reaches none. A pixel to one side goes first; after a pause, the
// pixel back gives the window under the pointer the focus, and the real events follow. The
// pointer ends where it was (but at the screen's right edge, where the first pixel is lost,
// one pixel to the left): the agent forwards no empty motion.
Result<void> warmUpPointer(AgentConnection& session) {
    if (auto sent = session.sendMouse(client::mouseReport(0, 1, 0)); !sent)
        return Error::wrap("sending", sent.error());
    std::this_thread::sleep_for(kDeviceSettle);
    if (auto sent = session.sendMouse(client::mouseReport(0, -1, 0)); !sent)
        return Error::wrap("sending", sent.error());
    return {};
}

Result<void> type(const Context& c) {
    const std::string& text = c.line.positional[1];
    // The whole text is translated before connecting, so a character without a key fails the
    // command before anything is typed.
    auto reports = typingReports(text);
    if (!reports)
        return reports.error();
    auto session = openSession(c.line.positional[0]);
    if (!session)
        return session.error();
    if (auto warm = warmUpKeyboard(**session); !warm)
        return warm;
    if (auto sent = sendReports(**session, *reports, &AgentConnection::sendKeyboard); !sent)
        return sent;
    // size() counts bytes, which equals characters for the ASCII text that the help describes.
    c.out << "typed " << text.size() << (text.size() == 1 ? " character\n" : " characters\n");
    return {};
}

Result<void> move(const Context& c) {
    // Both distances are parsed before the session is opened, so a bad DY cannot leave the pointer
    // moved by DX alone.
    auto dx = parseDistance(c.line.positional[1], "DX");
    if (!dx)
        return dx.error();
    auto dy = parseDistance(c.line.positional[2], "DY");
    if (!dy)
        return dy.error();
    auto session = openSession(c.line.positional[0]);
    if (!session)
        return session.error();
    if (auto warm = warmUpPointer(**session); !warm)
        return warm;
    // The warm-up went one pixel out and one back, so the net movement is DX, DY.
    if (auto sent =
            sendReports(**session, {client::mouseReport(0, *dx, *dy)}, &AgentConnection::sendMouse);
        !sent) {
        return sent;
    }
    c.out << "moved the pointer by " << *dx << ", " << *dy << '\n';
    return {};
}

Result<void> click(const Context& c) {
    const std::string button = c.line.positional.size() > 1 ? c.line.positional[1] : "left";
    // Each button has a bit of its own in the report's button byte.
    const std::map<std::string, uint8_t> bits = {{"left", 0x01}, {"right", 0x02}, {"middle", 0x04}};
    auto bit = bits.find(button);
    if (bit == bits.end())
        return Error("the button must be left, right or middle, not " + quote(button));
    auto session = openSession(c.line.positional[0]);
    if (!session)
        return session.error();
    if (auto warm = warmUpPointer(**session); !warm)
        return warm;
    // A click is two reports: one with the button's bit set, and one with no bits, which releases
    // it. Without the second the button would remain pressed.
    if (auto sent =
            sendReports(**session, {client::mouseReport(bit->second), client::mouseReport(0)},
                        &AgentConnection::sendMouse);
        !sent) {
        return sent;
    }
    c.out << "clicked the " << button << " button\n";
    return {};
}

// Reads the clipboard texts the agent sends until `deadline` (none: until the session
// ends), handing each to `copied`.
Result<void> readCopies(AgentConnection& session, std::optional<Clock::time_point> deadline,
                        const std::function<void(const std::string&)>& copied) {
    // Success means the deadline passed. Without a deadline the loop can end only through an
    // error, since a timeout merely starts another wait.
    for (;;) {
        // The remaining time is worked out anew on each pass. With a fixed timeout, every text
        // that arrived would push the end further away. The cast drops fractions, so less than a
        // millisecond left counts as none.
        auto left =
            deadline
                ? std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now())
                : std::chrono::milliseconds(std::chrono::hours(24));
        if (left <= 0ms)
            return {};
        session.setTimeout(left);
        auto text = session.readClipboard();
        if (text) {
            copied(*text);
            continue;
        }
        if (text.error().is(ErrorKind::TimedOut))
            continue;  // the deadline, or a day of silence: look at the clock again
        if (text.error().is(ErrorKind::EndOfStream)) {
            return Error("the agent ended the session (did another Mac or probe connect to it?)");
        }
        return Error::wrap("reading from the agent", text.error());
    }
}

Result<void> clipSend(const Context& c) {
    const std::string& text = c.line.positional[1];
    double hold = 10;
    if (auto seconds = c.line.option("seconds")) {
        auto parsed = parseSeconds(*seconds, 3600);
        if (!parsed)
            return parsed.error();
        hold = *parsed;
    }
    if (text.size() > kMaxClipboardBytes) {
        return Error("the text is " + std::to_string(text.size()) + " bytes long; at most " +
                     std::to_string(kMaxClipboardBytes) + " fit in a clipboard message");
    }
    auto session = openSession(c.line.positional[0]);
    if (!session)
        return session.error();
    // Applications paste only on a seat that has a keyboard (see warmUpKeyboard()).
    if (auto warm = warmUpKeyboard(**session); !warm)
        return warm;
    if (auto sent = (*session)->sendClipboard(text); !sent)
        return Error::wrap("sending", sent.error());
    c.out << "sent " << text.size() << " bytes to the PC's clipboard";
    if (hold > 0)
        c.out << "; the PC can paste them for " << hold << " s, while this session lasts";
    c.out << std::endl;
    auto until = Clock::now() +
                 std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(hold));
    if (auto held = readCopies(**session, until, [](const std::string&) {}); !held)
        return held;
    (*session)->setTimeout(10s);
    return endSession(**session);
}

Result<void> clipWatch(const Context& c) {
    // Empty and zero differ here: without the option the watch has no deadline, while "--seconds
    // 0" ends it immediately.
    std::optional<double> seconds;
    if (auto text = c.line.option("seconds")) {
        auto parsed = parseSeconds(*text, 86400);
        if (!parsed)
            return parsed.error();
        seconds = *parsed;
    }
    auto session = openSession(c.line.positional[0]);
    if (!session)
        return session.error();
    // Applications copy only on a seat that has a keyboard (see warmUpKeyboard()). Should
    // the agent end the session meanwhile, reading below tells what it sent and why it ended.
    (void)warmUpKeyboard(**session);
    // The clock starts after connecting and warming up, so neither shortens the time asked for.
    std::optional<Clock::time_point> until;
    if (seconds) {
        until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(*seconds));
    }
    // Quoting keeps a text with line breaks on one line, and the flush lets a program reading
    // through a pipe see each copy as it happens.
    auto watched = readCopies(**session, until,
                              [&](const std::string& text) { c.out << quote(text) << std::endl; });
    if (!watched)
        return watched;
    (*session)->setTimeout(10s);
    return endSession(**session);
}

// Shifts put the bytes together in the same way whatever the host's own byte order. For example,
// 00 00 80 3F becomes 0x3F800000, which is 1.0.
float floatFromLittleEndian(const uint8_t* bytes) {
    uint32_t bits = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                    uint32_t{bytes[3]} << 24;
    return std::bit_cast<float>(bits);
}

std::string decibelText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f dBFS", value);
    return text;
}

Result<void> record(const Context& c) {
    auto secondsText = c.line.option("seconds");
    auto path = c.line.option("out");
    if (!secondsText || !path)
        return Error("record needs --seconds N and --out FILE.wav");
    auto seconds = parseSeconds(*secondsText, kLongestRecordingSeconds);
    if (!seconds)
        return seconds.error();
    const auto wanted = static_cast<uint64_t>(std::llround(*seconds * kAudioSampleRate));
    if (wanted == 0)
        return Error("--seconds must be more than 0");

    const std::string& host = c.line.positional[0];
    auto stream = openChannel(host, kAudioPort);
    if (!stream)
        return stream.error();
    auto& agent = *stream;
    auto header = agent->read(kAudioHeader.size());
    if (!header)
        return Error::wrap("reading the audio header", header.error());
    if (*header != std::string(kAudioHeader.begin(), kAudioHeader.end())) {
        std::string bytes;
        for (char b : *header)
            bytes += (bytes.empty() ? "" : " ") + hex02(static_cast<uint8_t>(b));
        return Error("unexpected audio header " + bytes + " (expected 48 kHz stereo float)");
    }

    auto wav = WavWriter::create(*path, kAudioSampleRate, kAudioChannels);
    if (!wav)
        return wav.error();
    SignalAnalyser analyser(kAudioSampleRate, kAudioChannels);
    agent->setTimeout(kAudioStall);
    std::string pending;
    uint64_t frames = 0;
    std::optional<Error> stopped;
    while (frames < wanted) {
        auto record = agent->readRecord();
        if (!record) {
            char when[32];
            std::snprintf(when, sizeof when, "%.2f s",
                          static_cast<double>(frames) / kAudioSampleRate);
            if (record.error().is(ErrorKind::TimedOut)) {
                stopped = Error("no audio came for " + std::to_string(kAudioStall.count()) +
                                " seconds after " + std::string(when) +
                                " (is the agent's sound capture running?)");
            } else if (record.error().is(ErrorKind::EndOfStream)) {
                stopped = Error("the agent ended the audio stream after " + std::string(when) +
                                " (did another Mac or probe start listening?)");
            } else {
                stopped = Error::wrap("reading the audio stream", record.error());
            }
            break;
        }
        pending += *record;
        uint64_t take = std::min<uint64_t>(pending.size() / kAudioFrameBytes, wanted - frames);
        const auto* bytes = reinterpret_cast<const uint8_t*>(pending.data());
        if (auto written = wav->append(std::span(bytes, take * kAudioFrameBytes)); !written)
            return written;
        std::vector<float> samples(take * kAudioChannels);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = floatFromLittleEndian(bytes + 4 * i);
        analyser.add(samples);
        frames += take;
        pending.erase(0, take * kAudioFrameBytes);
    }
    if (auto finished = wav->finish(); !finished)
        return finished;

    if (frames == 0 && stopped)
        return *stopped;
    SignalSummary summary = analyser.summary();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.2f",
                  static_cast<double>(frames) / kAudioSampleRate);
    c.out << "recorded " << duration << " s to " << *path << " (" << kAudioSampleRate << " Hz, "
          << int{kAudioChannels} << " channels, " << int{kAudioBitsPerSample} << "-bit float)\n";
    if (summary.rmsDbfs) {
        c.out << "level: " << decibelText(*summary.rmsDbfs) << " RMS, "
              << decibelText(*summary.peakDbfs) << " peak\n";
    } else {
        c.out << "level: silence (every sample is zero)\n";
    }
    if (summary.mainFrequencyHz) {
        char hz[32];
        std::snprintf(hz, sizeof hz, "%.1f Hz", *summary.mainFrequencyHz);
        c.out << "main frequency: " << hz << '\n';
    } else {
        c.out << "main frequency: none\n";
    }
    if (stopped)
        return *stopped;
    return {};
}

// The numbers are the fewest and most positional arguments, HOST included. A new command needs an
// entry here and, separately, its lines in usage(). The table is built on first use and shared
// afterwards.
const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
        {"pair", 1, 1, {"name"}, pair},
        {"info", 1, 1, {}, info},
        {"type", 2, 2, {}, type},
        {"move", 3, 3, {}, move},
        {"click", 1, 2, {}, click},
        {"clip-send", 2, 2, {"seconds"}, clipSend},
        {"clip-watch", 1, 1, {"seconds"}, clipWatch},
        {"record", 1, 1, {"seconds", "out"}, record},
    };
    return all;
}

}  // namespace

std::string usage() {
    return R"(Usage: quorvane-probe COMMAND HOST [ARGUMENTS]

Checks a Quorvane agent from any Linux machine by speaking to it as a Mac does.

  pair HOST [--name NAME]        ask to pair: prints the code to compare with the PC's
                                 dialog, then saves the token and the agent's certificate
  info HOST                      print the agent's identity and screen size
  type HOST TEXT                 type TEXT (US layout: letters, digits, space, tab, line
                                 breaks, ASCII punctuation)
  move HOST DX DY                move the pointer by DX, DY pixels
  click HOST [left|right|middle] click a mouse button (left when none is named)
  clip-send HOST TEXT [--seconds N]
                                 put TEXT on the PC's clipboard; the PC serves it while the
                                 session lasts, N seconds (10 when not given)
  clip-watch HOST [--seconds N]  print each text copied on the PC, one per line, quoted,
                                 for N seconds (until interrupted when not given)
  record HOST --seconds N --out FILE.wav
                                 record N seconds of the PC's sound into a 48 kHz stereo
                                 32-bit float WAV file, then print its level and main
                                 frequency

Every command but pair and record takes over the agent's control session, ending a
Mac's; record takes over its audio stream. Pairings are kept per HOST, as written, in
$XDG_CONFIG_HOME/quorvane-probe/pairings.json; a command refuses an agent whose
certificate changed since pairing. Exit status: 0 on success, 1 on failure, with one
line on standard error.
)";
}

int runProbe(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    auto fail = [&](const Error& error) {
        err << "quorvane-probe: " << error.message() << std::endl;
        return 1;
    };
    if (args.empty())
        return fail(Error("no command given (see quorvane-probe --help)"));
    // Help is recognised only as the first word; after a command name, "--help" is an unknown
    // option.
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        out << usage();
        return 0;
    }
    for (const auto& command : commands()) {
        if (args[0] != command.name)
            continue;
        auto line = parse(command, std::vector<std::string>(args.begin() + 1, args.end()));
        if (!line)
            return fail(line.error());
        // `run` gets a reference to `line`, which lives until the end of this pass. Commands run
        // to completion here, so it outlasts them.
        if (auto done = command.run(Context{*line, out}); !done)
            return fail(done.error());
        return 0;
    }
    return fail(Error("unknown command " + quote(args[0]) + " (see quorvane-probe --help)"));
}

}  // namespace qv::probe
