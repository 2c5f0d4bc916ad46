/*
 * Runs askUser against a fake zenity that records each call's arguments and LC_ALL and ends as the
 * test tells it to. Expected command lines are spelled out here rather than taken from
 * dialogArguments, and the name's text is also decoded the way the dialog would, so escaping is
 * checked from both ends. The fixture's temporary home, log capture and fake program serve all
 * tests but the last, which drives the real zenity on a virtual X display with key presses.
 */
#include "admission/dialog.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "admission/dialog_testing.h"
#include "base/glib_ptr.h"
#include "tests/admission/fixtures.h"
#include "tests/support/captured_log.h"
#include "tests/support/environment.h"
#include "tests/support/xvfb.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CapturedLog;
using test::FakeZenity;
using test::TempHome;

// Holds no backslash, ampersand or angle bracket, so the same string fits both the raw argument
// and the decoded text.
const std::string kIntro =
    " wants to use its keyboard and mouse on this PC.\n\nAllow only if the Mac shows this "
    "code:\n\n";

// The name must come already escaped and the code already split in two groups. The program's own
// name is left out, so an entry here sits one place later in dialogArguments.
std::vector<std::string> expectedArguments(const std::string& escapedName,
                                           const std::string& groups) {
    return {"--question",
            "--title=Quorvane",
            "--text=\u201c" + escapedName + "\u201d" + kIntro + "<big><b>" + groups + "</b></big>",
            "--ok-label=Allow",
            "--cancel-label=Don\u2019t Allow",
            "--icon-name=dialog-password",
            "--timeout=120"};
}

// What the dialog program shows for a --text value: it undoes backslash escapes, then reads
// the result as markup. Returns the plain text, or "<markup error>" when it would not parse.
std::string shownText(const std::string& textArgument) {
    GCharsPtr compressed(g_strcompress(textArgument.c_str()));
    // GMarkup accepts text only inside an element, hence the added root.
    std::string markup = std::string("<markup>") + compressed.get() + "</markup>";
    std::string shown;
    GMarkupParser parser{};
    // The parser calls this once for each run of text between tags, with entities already
    // resolved, so the pieces are appended.
    parser.text = [](GMarkupParseContext*, const gchar* text, gsize length, gpointer data,
                     GError**) { static_cast<std::string*>(data)->append(text, length); };
    std::unique_ptr<GMarkupParseContext, decltype(&g_markup_parse_context_free)> context(
        g_markup_parse_context_new(&parser, GMarkupParseFlags(0), &shown, nullptr),
        &g_markup_parse_context_free);
    // Ending the parse is what catches an element left open; parsing alone would accept it.
    bool ok = g_markup_parse_context_parse(context.get(), markup.data(),
                                           static_cast<gssize>(markup.size()), nullptr) &&
              g_markup_parse_context_end_parse(context.get(), nullptr);
    return ok ? shown : "<markup error>";
}

class DialogTest : public ::testing::Test {
  protected:
    TempHome home;
    CapturedLog logs;
    // Declared after home because it is built from home's path and environment.
    FakeZenity zenity{home.path() / "fake", home.env()};
};

TEST_F(DialogTest, RunsZenityWithExactlyTheSevenArgumentsAndTheCodeInTwoGroups) {
    // Zeros at either end must survive: "000042" is shown as "000 042", not as a number.
    const std::pair<std::string, std::string> codes[] = {
        {"123456", "123 456"}, {"000042", "000 042"}, {"004200", "004 200"}};
    for (const auto& [code, groups] : codes) {
        EXPECT_TRUE(askUser("Studio", code));
    }
    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 3u);
    // A set, so the order in which the calls are listed does not matter. Three calls and three
    // different expected lists, each found, leave no room for a wrong one.
    std::set<std::vector<std::string>> seen;
    for (const auto& call : calls)
        seen.insert(call.args);
    for (const auto& [code, groups] : codes) {
        EXPECT_EQ(seen.count(expectedArguments("Studio", groups)), 1u) << code;
    }
    EXPECT_EQ(dialogArguments("Studio", "123456").front(), "zenity");
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DialogTest, NameIsShownLiterallyWhateverItContains) {
    auto repeat = [](const std::string& text, int times) {
        std::string repeated;
        for (int i = 0; i < times; ++i)
            repeated += text;
        return repeated;
    };
    // argument is the escaped name as it stands in --text; shown is what the user reads after
    // decoding.
    struct Case {
        std::string name, argument, shown;
    };
    // A newline in a name reaches the argument as two backslashes and an n; undoing escapes leaves
    // one backslash and the n, so the user sees the escape instead of a line break. A NUL and an
    // invalid byte both turn into U+FFFD. The NUL case passes its length of 5, since a plain
    // literal would end at the NUL, and the bell literal is split so that "de" is not read as more
    // hex digits.
    const Case cases[] = {
        {"A&B <i>x</i>", "A&amp;B &lt;i&gt;x&lt;/i&gt;", "A&B <i>x</i>"},
        {"it's \"Mac\"", "it&apos;s &quot;Mac&quot;", "it's \"Mac\""},
        {"</b></big><big>999 999", "&lt;/b&gt;&lt;/big&gt;&lt;big&gt;999 999",
         "</b></big><big>999 999"},
        {"back\\slash \\n", "back\\\\slash \\\\n", "back\\slash \\n"},
        {"two\nlines\ttab\r", "two\\\\nlines\\\\ttab\\\\r", "two\\nlines\\ttab\\r"},
        {"bell\x07"
         "del\x7f",
         "bell\\\\x07del\\\\x7f", "bell\\x07del\\x7f"},
        {std::string("nul\0x", 5), "nul\uFFFDx", "nul\uFFFDx"},
        {"bad\xff", "bad\uFFFD", "bad\uFFFD"},
        {"Zo\u00eb \U0001F34E", "Zo\u00eb \U0001F34E", "Zo\u00eb \U0001F34E"},
        // Separators that would push the code out of sight, controls that would reorder
        // what the user reads, and a character that shows nothing.
        {"Mac" + repeat("\u2028\u2029", 20), "Mac" + repeat("\\\\u2028\\\\u2029", 20),
         "Mac" + repeat("\\u2028\\u2029", 20)},
        {"\u202eelif.exe \u2066x\u2069 \u200f\u061c \u200b",
         "\\\\u202eelif.exe \\\\u2066x\\\\u2069 \\\\u200f\\\\u061c \\\\u200b",
         "\\u202eelif.exe \\u2066x\\u2069 \\u200f\\u061c \\u200b"},
        {"pua\U000F0000\u0085", "pua\\\\U000f0000\\\\u0085", "pua\\U000f0000\\u0085"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = dialogArguments(c.name, "012345");
        // The program's name and its seven arguments.
        ASSERT_EQ(args.size(), 8u);
        EXPECT_EQ(args[3], expectedArguments(c.argument, "012 345")[2]);
        // Skips the 7 characters of "--text=". The bold and big tags vanish in decoding, so the
        // code is compared bare.
        EXPECT_EQ(shownText(args[3].substr(7)), "\u201c" + c.shown + "\u201d" + kIntro + "012 345");
    }
}

TEST_F(DialogTest, OnlyAllowAllowsAndNoOtherEndIsLogged) {
    // Exit status 0 alone is consent; every other end here must refuse, and without a log line.
    const std::pair<std::string, bool> outcomes[] = {
        {"0", true}, {"1", false}, {"5", false}, {"255", false}, {"kill", false}};
    for (const auto& [status, allowed] : outcomes) {
        zenity.answer(status);
        EXPECT_EQ(askUser("Studio", "123456"), allowed) << status;
    }
    EXPECT_EQ(zenity.calls().size(), 5u);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DialogTest, MissingProgramIsLoggedAndRefusesEveryTime) {
    const fs::path empty = home.path() / "empty";
    fs::create_directories(empty);
    // With only an empty folder on PATH, neither the fake nor an installed zenity can be found.
    home.env().set("PATH", empty.string());
    EXPECT_FALSE(askUser("Studio", "123456"));
    EXPECT_FALSE(askUser("Studio", "123456"));
    const std::string line =
        "pairing dialog could not open: start zenity: No such file or directory";
    // Two equal lines: a failed start is reported again for each request.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{line, line}));
}

TEST_F(DialogTest, RunsZenityInAUtf8LocaleOnlyWhenTheAgentHasNone) {
    struct Case {
        // Null leaves the variable unset, which differs from setting it to an empty string.
        const char* lcAll;
        const char* lcCtype;
        const char* lang;
        std::string seen;  // LC_ALL as the dialog program sees it
    };
    // LC_ALL outranks LC_CTYPE, which outranks LANG, and an empty value counts as not set. So
    // LC_ALL=C forces C.UTF-8 despite a UTF-8 LANG, while LC_CTYPE=de_DE.utf8 is enough although
    // LANG is C.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "C.UTF-8"},   {nullptr, nullptr, "en_US.UTF-8", "<unset>"},
        {nullptr, "de_DE.utf8", "C", "<unset>"},  {"", nullptr, "fr_FR.UTF-8", ""},
        {"C", nullptr, "en_US.UTF-8", "C.UTF-8"}, {nullptr, "POSIX", nullptr, "C.UTF-8"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv env;
        c.lcAll ? env.set("LC_ALL", c.lcAll) : env.unset("LC_ALL");
        c.lcCtype ? env.set("LC_CTYPE", c.lcCtype) : env.unset("LC_CTYPE");
        c.lang ? env.set("LANG", c.lang) : env.unset("LANG");
        size_t before = zenity.calls().size();
        EXPECT_TRUE(askUser("Studio", "123456"));
        auto calls = zenity.calls();
        ASSERT_EQ(calls.size(), before + 1);
        std::set<std::string> lcAll;
        for (const auto& call : calls)
            lcAll.insert(call.lcAll);
        EXPECT_EQ(lcAll.count(c.seen), 1u) << (c.lcAll ? c.lcAll : "-") << (c.lang ? c.lang : "-");
        // Forgets this row's call: several rows expect C.UTF-8, and an earlier one's record could
        // otherwise satisfy a later check.
        fs::remove_all(home.path() / "fake" / "calls");
        fs::create_directories(home.path() / "fake" / "calls");
    }
}

TEST_F(DialogTest, OneDialogAtATimeOthersTurnedAwayAtOnce) {
    zenity.hold();
    // On its own thread, because askUser blocks until the dialog ends.
    auto first = std::async(std::launch::async, [] { return askUser("First", "111111"); });
    // Without this wait the second request could get in first and be the one that opens a dialog.
    ASSERT_TRUE(zenity.waitForCalls(1));
    EXPECT_FALSE(askUser("Second", "222222")) << "refused while the first is open";
    // Still one call: the second request was refused without starting the program.
    EXPECT_EQ(zenity.calls().size(), 1u);
    zenity.release("0");
    EXPECT_TRUE(first.get());

    // Lifts the hold, or the third dialog would wait for a release too.
    fs::remove(home.path() / "fake" / "hold");
    zenity.answer("0");
    EXPECT_TRUE(askUser("Third", "333333")) << "the next request gets a dialog of its own";
    EXPECT_EQ(zenity.calls().size(), 2u);
}

// Not built on the fixture, whose fake would take the real program's place.
TEST(RealDialog, ZenityAnswersAllowAndDontAllowUnderXvfb) {
    TempHome home;
    CapturedLog logs;
    test::Xvfb x(home.path() / "x");
    home.env().unset("LC_ALL");
    home.env().unset("LANG");
    const std::vector<std::string> env = {"DISPLAY=" + x.display()};

    // Runs on the test's thread while askUser waits on another.
    auto answer = [&](const std::string& key) {
        // Waits for a visible window with exactly this title, since the dialog may not be up yet.
        auto found = test::runCommand(
            {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Quorvane$"}, env, 20s);
        EXPECT_EQ(found.exitStatus, 0) << found.err;
        // The search may print several windows, one to a line; the first is used.
        std::string window = found.out.substr(0, found.out.find('\n'));
        EXPECT_EQ(test::runCommand({"xdotool", "windowfocus", "--sync", window}, env).exitStatus,
                  0);
        EXPECT_EQ(test::runCommand({"xdotool", "key", key}, env).exitStatus, 0);
    };

    // The markup characters in this name take the escaping through zenity's real parser.
    auto allowed =
        std::async(std::launch::async, [] { return askUser("Studio & <Co>", "012345"); });
    answer("Return");
    EXPECT_TRUE(allowed.get());

    auto refused = std::async(std::launch::async, [] { return askUser("Studio", "543210"); });
    answer("Escape");
    EXPECT_FALSE(refused.get());
    EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace qv
