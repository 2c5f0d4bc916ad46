// The command line, in the process: every mistake is one line on standard error and exit
// status 1, found before anything is sent anywhere.
#include <gtest/gtest.h>

#include <sstream>

#include "probe/probe.h"
#include "tests/support/environment.h"

namespace qv::probe {
namespace {

// What a caller of the program would see: the exit status and the two output streams, kept apart
// so a test can tell which one a text went to.
struct Outcome {
    int status;
    std::string out, err;
};
// Calls the probe's entry point directly, with string streams in place of the real ones. The
// arguments start at the command, without a program name; an empty list therefore means that no
// command was given.
Outcome run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int status = runProbe(args, out, err);
    return {status, out.str(), err.str()};
}

TEST(ProbeCommandLine, MistakesAreOneLineOnStandardError) {
    test::TempHome home;  // no pairings: whatever gets past the checks stops at "not paired"
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Several rows sit just past a limit: 32768 for a coordinate, 256 bytes for a name, 3601
    // seconds for a recording. "--name" and "--name=" differ, the first having no value and the
    // second an empty one. The limits depend on the command: clip-watch allows 86400 seconds, and
    // 0 is refused by record but accepted by clip-send. "-5" has to be read as a number, not as an
    // option. The last group expects "not paired", which shows that the arguments themselves were
    // accepted.
    const Case cases[] = {
        {{}, "no command given (see quorvane-probe --help)"},
        {{"frob", "pc"}, "unknown command \"frob\" (see quorvane-probe --help)"},
        {{"info"}, "missing arguments for info (see --help)"},
        {{"info", "pc", "extra"}, "too many arguments for info (quote a text with blanks)"},
        {{"type", "pc", "two", "words"}, "too many arguments for type (quote a text with blanks)"},
        {{"info", "pc", "--seconds", "3"}, "unknown option --seconds for info"},
        {{"pair", "pc", "--name"}, "option --name needs a value"},
        {{"pair", "pc", "--name="}, "--name must be 1 to 255 bytes long"},
        {{"pair", "pc", "--name", std::string(256, 'n')}, "--name must be 1 to 255 bytes long"},
        {{"move", "pc", "x", "1"}, "DX must be a whole number from -32768 to 32767, not \"x\""},
        {{"move", "pc", "1", "32768"},
         "DY must be a whole number from -32768 to 32767, not \"32768\""},
        {{"move", "pc", "1.5", "1"}, "DX must be a whole number from -32768 to 32767, not \"1.5\""},
        {{"click", "pc", "side"}, "the button must be left, right or middle, not \"side\""},
        {{"type", "pc", "\u00fc"},
         "cannot type \"\u00fc\" (U+00FC): only US-layout letters, digits, space, tab, line "
         "breaks and ASCII punctuation"},
        {{"clip-watch", "pc", "--seconds", "soon"},
         "--seconds must be a number of seconds from 0 to 86400, not \"soon\""},
        {{"clip-send", "pc", "x", "--seconds=-1"},
         "--seconds must be a number of seconds from 0 to 3600, not \"-1\""},
        {{"record", "pc", "--out", "x.wav"}, "record needs --seconds N and --out FILE.wav"},
        {{"record", "pc", "--seconds", "2"}, "record needs --seconds N and --out FILE.wav"},
        {{"record", "pc", "--seconds", "0", "--out", "x.wav"}, "--seconds must be more than 0"},
        {{"record", "pc", "--seconds", "3601", "--out", "x.wav"},
         "--seconds must be a number of seconds from 0 to 3600, not \"3601\""},
        {{"record", "pc", "--seconds", "nan", "--out", "x.wav"},
         "--seconds must be a number of seconds from 0 to 3600, not \"nan\""},
        // Past the checks: options anywhere, "--" before a text that looks like one.
        {{"info", "pc"}, "not paired: run quorvane-probe pair pc"},
        {{"move", "pc", "-5", "7"}, "not paired: run quorvane-probe pair pc"},
        {{"type", "pc", "--", "--not-an-option"}, "not paired: run quorvane-probe pair pc"},
        {{"record", "--out=x.wav", "pc", "--seconds", "1.5"},
         "not paired: run quorvane-probe pair pc"},
        {{"clip-send", "pc", "", "--seconds", "0"}, "not paired: run quorvane-probe pair pc"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) {
            shown += ' ';
            // Cut to 20 bytes so that the 256-byte name does not flood the failure message;
            // shorter arguments, the empty one included, come through whole.
            shown += a.substr(0, 20);
        }
        SCOPED_TRACE(shown);
        auto outcome = run(c.args);
        EXPECT_EQ(outcome.status, 1);
        // The full text is compared, prefix and final line break included, so a second line or an
        // appended usage text would fail.
        EXPECT_EQ(outcome.err, "quorvane-probe: " + c.err + "\n");
        EXPECT_EQ(outcome.out, "");
    }
    // Looked at once after the loop, so it covers the rows that got as far as the pairing lookup
    // as well as those refused earlier.
    EXPECT_FALSE(std::filesystem::exists(home.configDir() / "quorvane-probe"))
        << "nothing is written on the way";
}

// Works in two steps: all three spellings must print exactly what usage() returns, with status 0
// and nothing on standard error, and then usage() itself is searched for each command. Neither
// step alone would show that the help a user sees is complete.
TEST(ProbeCommandLine, HelpNamesEveryCommand) {
    for (const char* flag : {"--help", "-h", "help"}) {
        auto outcome = run({flag});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.out, usage());
    }
    for (const char* command :
         {"pair HOST [--name NAME]", "info HOST", "type HOST TEXT", "move HOST DX DY",
          "click HOST [left|right|middle]", "clip-send HOST TEXT [--seconds N]",
          "clip-watch HOST [--seconds N]", "record HOST --seconds N --out FILE.wav"}) {
        // The two leading blanks tie the match to the indented command list, so a mention
        // elsewhere in running text after a single blank does not count.
        EXPECT_NE(usage().find("  " + std::string(command)), std::string::npos) << command;
    }
}

}  // namespace
}  // namespace qv::probe
