/*
 * Exercises the functions that run pactl, and the poller built on them, mostly against a fake
 * pactl. A test sets the fake's answers, with an exit status and a delay where it needs them, then
 * calls the code and checks the result, the recorded calls and the captured log. The listing
 * parser is tested by itself on strings. The poller works in the background, so its tests wait on
 * its state or on the count of calls, and set answers before the poll that has to see them.
 */
#include "audio/sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "audio/audio_server.h"
#include "tests/audio/audio_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/environment.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::vector<std::string>>;

// One sink block of `pactl list sinks` as pipewire-pulse prints it in the C locale.
std::string block(const std::string& name, const std::string& state) {
    // The text ends with a single line feed, so joining two blocks takes another one to make the
    // blank line between them. Both are then Sink #1, which leaves the name to tell them apart.
    return "Sink #1\n\tState: " + state + "\n\tName: " + name + "\n\tDescription: " + name +
           "\n\tDriver: PipeWire\n\tMute: no\n"
           "\tProperties:\n\t\tnode.name = \"" +
           name + "\"\n";
}

TEST(SinkStateFromPactlList, ReadsTheNamedSinksStateFromRealListings) {
    const std::string two =
        block("alsa_output.pci", "SUSPENDED") + "\n" + block("testsink", "RUNNING");
    // Puts a carriage return before each line feed; the blank line between the blocks is then no
    // longer empty, and must still part them.
    std::string crlf;
    for (char c : two) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    struct Case {
        const char* name;
        std::string listing;
        std::string sink;
        std::string state;
    };
    // An empty expected state means that none was found: the sink is missing, its block has no
    // State line, or the labels are not the English ones. Names must match in full, so testsink
    // matches neither testsink-2 nor test. A state counts whether it stands before or after the
    // name in its block.
    const Case cases[] = {
        {"tab-indented State before Name", block("testsink", "RUNNING") + "\n", "testsink",
         "RUNNING"},
        {"the first of two blocks", two, "alsa_output.pci", "SUSPENDED"},
        {"the last block without a blank line after it", two, "testsink", "RUNNING"},
        {"carriage returns before every line feed", crlf, "testsink", "RUNNING"},
        {"Name before State", "Sink #1\n  Name: testsink\n  State: IDLE\n", "testsink", "IDLE"},
        {"a name that only begins with the sink's name", block("testsink-2", "RUNNING"), "testsink",
         ""},
        {"a sink's name that is a prefix of the one asked for", block("test", "RUNNING"),
         "testsink", ""},
        {"lower-case state is passed on as it is", block("testsink", "running"), "testsink",
         "running"},
        {"a sink missing from the listing", block("other", "RUNNING"), "testsink", ""},
        {"labels in another language", "Destination #30\n\tÉtat : RUNNING\n\tNom : testsink\n",
         "testsink", ""},
        {"the last State line of a block counts",
         "Sink #1\n\tState: IDLE\n\tName: testsink\n\tState: RUNNING\n", "testsink", "RUNNING"},
        {"a State from another block does not leak into the next",
         "Sink #1\n\tState: RUNNING\n\tName: a\n\nSink #2\n\tName: testsink\n", "testsink", ""},
        {"an empty listing", "", "testsink", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sinkStateFromPactlList(c.listing, c.sink), c.state) << c.name;
    }
}

class PactlTest : public testing::Test {
  protected:
    PactlTest() {
        // No sound server to tell of changes: the poller polls every interval, as it does
        // wherever the server's events cannot be had.
        home.env().set("PULSE_SERVER", "unix:" + (home.path() / "no-server").string());
    }

    // Members are built in this order before the constructor's body runs: the fake needs the
    // directory and environment of home, and goes away before it.
    test::TempHome home;
    test::FakePactl pactl{home.path(), home.env()};
    test::CapturedLog logs;
};

TEST_F(PactlTest, CommandsRunWithTheirArgumentsInTheCLocale) {
    pactl.answer("get-default-sink", "  alsa_output.pci-0000_00_1f.3.analog-stereo\n");
    pactl.answer("get-sink-mute", "Mute: yes\n");
    pactl.answer("set-sink-mute", "");
    EXPECT_EQ(defaultSinkName(), "alsa_output.pci-0000_00_1f.3.analog-stereo");
    // The name with blanks must reach pactl as one argument, neither split nor quoted.
    EXPECT_EQ(sinkIsMuted("sink with blanks"), true);
    EXPECT_TRUE(setSinkMute("sink with blanks", true).ok());
    EXPECT_TRUE(setSinkMute("sink with blanks", false).ok());
    auto calls = pactl.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"get-default-sink"}));
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"get-sink-mute", "sink with blanks"}));
    EXPECT_EQ(calls[2].args, (std::vector<std::string>{"set-sink-mute", "sink with blanks", "1"}));
    EXPECT_EQ(calls[3].args, (std::vector<std::string>{"set-sink-mute", "sink with blanks", "0"}));
    for (const auto& call : calls)
        EXPECT_EQ(call.lcAll, "C");
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(PactlTest, MuteAnswersAndFailures) {
    struct Case {
        std::string output;
        int status;
        std::optional<bool> muted;
        std::string logged;  // "" for nothing
    };
    // A yes anywhere in the output counts as muted, as the bare word and the last successful case
    // show. With a failing status the output is ignored and the result is no value, which differs
    // from false: not known rather than unmuted.
    const Case cases[] = {
        {"Mute: yes\n", 0, true, ""},
        {"Mute: no\n", 0, false, ""},
        {"yes", 0, true, ""},
        {"Mute: no, but yes somewhere\n", 0, true, ""},
        {"Mute: yes\n", 1, std::nullopt, "pactl get-sink-mute failed: exit status 1"},
    };
    for (const Case& c : cases) {
        test::CapturedLog caseLogs;
        pactl.answer("get-sink-mute", c.output, c.status);
        EXPECT_EQ(sinkIsMuted("testsink"), c.muted) << c.output << " / " << c.status;
        auto lines = caseLogs.lines();
        EXPECT_EQ(lines, c.logged.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{c.logged});
    }
}

TEST_F(PactlTest, FailuresAreLoggedAndGiveNothing) {
    pactl.answer("get-default-sink", "testsink\n", 1);
    pactl.answer("set-sink-mute", "", 2);
    EXPECT_EQ(defaultSinkName(), "");
    EXPECT_FALSE(setSinkMute("testsink", true).ok());
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"pactl get-default-sink failed: exit status 1",
                                        "pactl set-sink-mute failed: exit status 2"}));
}

// A sound server that stops answering holds nothing up for long: the run is killed at its
// time limit and counts as failed.
TEST_F(PactlTest, APactlThatNeverAnswersIsKilledAtItsTimeLimit) {
    // The last argument delays the fake's answer far beyond the limits. The first call runs under
    // the default of 3000 ms and must be back within 5 s; the second brings its own 200 ms and
    // must be back within 2 s. The slack covers starting and killing the process.
    pactl.answer("get-default-sink", "testsink\n", 0, 60s);
    pactl.answer("set-sink-mute", "", 0, 60s);
    auto asked = test::Clock::now();
    EXPECT_EQ(defaultSinkName(), "");
    EXPECT_LT(test::Clock::now() - asked, kPactlTimeout + 2s);
    asked = test::Clock::now();
    auto muted = setSinkMute("testsink", true, 200ms);
    EXPECT_LT(test::Clock::now() - asked, 2s);
    ASSERT_FALSE(muted.ok());
    EXPECT_TRUE(muted.error().is(ErrorKind::TimedOut));
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "pactl get-default-sink failed: pactl did not finish within 3000 ms",
                  "pactl set-sink-mute failed: pactl did not finish within 200 ms"}));
}

// An empty name is what defaultSinkName() gives on failure, so it has to pass through without a
// run: the mute state is unknown, and setting it counts as success.
TEST_F(PactlTest, AnEmptySinkNameRunsNothing) {
    EXPECT_EQ(sinkIsMuted(""), std::nullopt);
    EXPECT_TRUE(setSinkMute("", true).ok());
    EXPECT_TRUE(pactl.calls().empty());
    EXPECT_TRUE(logs.lines().empty());
}

TEST(Pactl, AMissingProgramIsLoggedEveryTime) {
    test::TempHome home;
    // PATH points into the temporary home, so that a pactl installed on the machine is not found.
    home.env().set("PATH", (home.path() / "empty").string());
    test::CapturedLog logs;
    EXPECT_EQ(defaultSinkName(), "");
    EXPECT_EQ(sinkIsMuted("testsink"), std::nullopt);
    EXPECT_FALSE(setSinkMute("testsink", false).ok());
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "pactl get-default-sink failed: start pactl: No such file or directory",
                  "pactl get-sink-mute failed: start pactl: No such file or directory",
                  "pactl set-sink-mute failed: start pactl: No such file or directory"}));
}

// Each case's answers come after a first poll that set the flag the other way (or to false
// where the case must leave it unchanged), and are looked at once a poll that began after
// them has ended.
TEST_F(PactlTest, ThePollerReadsTheDefaultSinksState) {
    struct Case {
        const char* name;
        std::string defaultSink;
        int defaultStatus;
        std::string listing;
        int listStatus;
        std::optional<bool> becomes;  // nullopt: the flag keeps its value
    };
    // A sink that is missing or in a state other than exactly RUNNING turns the flag off, while a
    // failed run or an empty default sink says nothing and leaves it alone.
    const Case cases[] = {
        {"playing", "testsink\n", 0, block("testsink", "RUNNING"), 0, true},
        {"idle", "testsink\n", 0, block("testsink", "IDLE"), 0, false},
        {"suspended, among others", " testsink \n", 0,
         block("other", "RUNNING") + "\n" + block("testsink", "SUSPENDED"), 0, false},
        {"lower-case running", "testsink\n", 0, block("testsink", "running"), 0, false},
        {"missing from the listing", "testsink\n", 0, block("other", "RUNNING"), 0, false},
        {"get-default-sink fails: unchanged", "testsink\n", 1, block("testsink", "RUNNING"), 0,
         std::nullopt},
        {"empty default sink: unchanged", "\n", 0, block("testsink", "RUNNING"), 0, std::nullopt},
        {"list fails: unchanged", "testsink\n", 0, block("testsink", "RUNNING"), 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For an unchanged case the flag starts false while the listing says RUNNING, so a poll
        // that wrongly used the listing would show as true.
        const bool before = c.becomes ? !*c.becomes : false;
        pactl.answer("get-default-sink", "testsink\n");
        pactl.answer("list", block("testsink", before ? "RUNNING" : "IDLE"));
        const size_t asked = pactl.callsOf("get-default-sink").size();
        const size_t listed = pactl.callsOf("list").size();
        auto poller = startSinkStatePoller();
        // Where before is false the flag may read so without a poll; the second wait makes sure
        // that the list run has begun.
        ASSERT_TRUE(test::waitFor([&] { return poller->sinkIsRunning() == before; }, 5s));
        ASSERT_TRUE(test::waitFor([&] { return pactl.callsOf("list").size() > listed; }, 5s));

        pactl.answer("get-default-sink", c.defaultSink, c.defaultStatus);
        pactl.answer("list", c.listing, c.listStatus);
        poller->addListener();
        // The first poll is under way or over; the second began after the answers changed,
        // and the third begins only once the second has ended.
        ASSERT_TRUE(test::waitFor(
            [&] { return pactl.callsOf("get-default-sink").size() >= asked + 3; }, 5s));
        // A further poll may be under way by now, but it reads the same answers and gives the same
        // flag.
        poller->removeListener();
        EXPECT_EQ(poller->sinkIsRunning(), c.becomes.value_or(before));
    }
    EXPECT_TRUE(logs.lines().empty()) << "a poll logs nothing";
}

// However long the sound server takes, starting the poller returns at once, a poll's two
// runs together end at kPactlTimeout, and so do a client's read, mute and restore.
TEST_F(PactlTest, AHungSoundServerHoldsUpNoStepForLongerThanItsTimeLimit) {
    // The first run uses 2 s of the poll's 3 s, so list has about 1 s left before it is killed.
    // With a full limit for each run the poll would take 2 + 3 = 5 s and break the bound of 4 s
    // below.
    pactl.answer("get-default-sink", "testsink\n", 0, 2s);
    pactl.answer("list", block("testsink", "IDLE"), 0, 60s);
    auto asked = test::Clock::now();
    auto poller = startSinkStatePoller();
    EXPECT_LT(test::Clock::now() - asked, 500ms) << "start-up waits for no pactl";
    ASSERT_TRUE(test::waitFor([&] { return pactl.callsOf("list").size() == 1; }, 5s));
    poller.reset();  // waits for the poll under way
    EXPECT_LT(test::Clock::now() - asked, kPactlTimeout + 1s);

    // Again the runs share 3 s: finding the sink takes 2 s, and reading its mute state, which
    // needs another 2 s, is cut off after about 1 s. Without that answer the state to restore
    // later is unknown, so nothing may be muted.
    pactl.answer("get-default-sink", "testsink\n", 0, 2s);
    pactl.answer("get-sink-mute", "Mute: no\n", 0, 2s);
    pactl.answer("set-sink-mute", "", 0, 60s);
    SinkMuteKeeper keeper;
    keeper.reserve();
    asked = test::Clock::now();
    EXPECT_EQ(keeper.acquire(), std::nullopt) << "a read that outlasts the step mutes nothing";
    EXPECT_LT(test::Clock::now() - asked, kPactlTimeout + 1s);
    EXPECT_EQ(pactl.callsOf("set-sink-mute").size(), 0u) << "no time was left to mute";
}

TEST_F(PactlTest, ThePollerPollsOnlyWhileSomebodyListens) {
    pactl.answer("get-default-sink", "testsink\n");
    pactl.answer("list", block("testsink", "IDLE"));
    auto poller = startSinkStatePoller();
    // The task's first poll, which nobody waits for.
    ASSERT_TRUE(test::waitFor([&] { return !poller->sinkIsRunning(); }, 5s));
    EXPECT_EQ(pactl.calls().size(), 2u);
    EXPECT_EQ(poller->defaultSink().name, "testsink");

    std::this_thread::sleep_for(400ms);  // the absence of polls is what is looked at
    EXPECT_EQ(pactl.calls().size(), 2u) << "no child process while nobody listens";

    pactl.answer("list", block("testsink", "RUNNING"));
    // The wall clock, because the fake's recorded times are compared with nanoseconds since the
    // epoch.
    const auto listening = std::chrono::system_clock::now();
    poller->addListener();
    ASSERT_TRUE(test::waitFor([&] { return poller->sinkIsRunning(); }, 2s));
    // One list run belongs to the first poll, so five in all mean at least four polls since the
    // listener came, which the check of polls.size() relies on.
    ASSERT_TRUE(test::waitFor([&] { return pactl.callsOf("list").size() >= 5; }, 5s));
    poller->removeListener();

    auto calls = pactl.calls();
    std::vector<int64_t> polls;  // when each get-default-sink after the listener started
    for (const auto& call : calls) {
        if (call.args[0] == "get-default-sink" &&
            call.ns >
                std::chrono::duration_cast<std::chrono::nanoseconds>(listening.time_since_epoch())
                    .count()) {
            polls.push_back(call.ns);
        }
    }
    ASSERT_GE(polls.size(), 4u);
    // Each time is when the fake pactl started, so each includes a process start, which a
    // busy machine may stretch beyond 100 ms: the first poll counts as coming at once when
    // it came sooner than any poll after a sleep did.
    const int64_t first =
        polls[0] -
        std::chrono::duration_cast<std::chrono::nanoseconds>(listening.time_since_epoch()).count();
    int64_t shortestGap = INT64_MAX;
    for (size_t i = 1; i < polls.size(); ++i) {
        // Measured from start to start, a gap holds the sleep plus the time the poll took, which
        // makes 100,000,000 ns a lower bound with no upper one.
        EXPECT_GE(polls[i] - polls[i - 1], 100'000'000) << "100 ms of sleep between polls";
        shortestGap = std::min(shortestGap, polls[i] - polls[i - 1]);
    }
    EXPECT_LT(first, shortestGap) << "the first poll comes at once";

    // Asleep again once the last listener has gone.
    std::this_thread::sleep_for(200ms);
    // The 200 ms pause lets a poll under way finish before the count is taken; 400 ms without a
    // call then spans about four poll intervals.
    const size_t settled = pactl.calls().size();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(pactl.calls().size(), settled);
}

TEST_F(PactlTest, ThePollerKeepsTheDefaultSinksNameWithThePollThatReadIt) {
    pactl.answer("get-default-sink", "first\n");
    pactl.answer("list", block("first", "IDLE"));
    auto poller = startSinkStatePoller();
    ASSERT_TRUE(test::waitFor([&] { return poller->defaultSink().name == "first"; }, 5s));
    // Nobody listens, so no further poll has begun since the one that read the name, and the two
    // numbers agree.
    const auto before = poller->defaultSink();
    EXPECT_EQ(before.poll, poller->pollsBegun());

    pactl.answer("get-default-sink", "second\n");
    // Taken after the answer changed and before the listener wakes the poller: if it is 1, the
    // name second must carry 2 or more.
    const uint64_t begun = poller->pollsBegun();
    poller->addListener();
    ASSERT_TRUE(test::waitFor([&] { return poller->defaultSink().name == "second"; }, 3s));
    EXPECT_GT(poller->defaultSink().poll, begun);
    poller->removeListener();
}

}  // namespace
}  // namespace qv
