// The audio channel's own rules, with chunks put into the ring by the test and a `pactl`
// stand-in that answers for a sink: the header, the take-over, what a refused or broken
// client leaves alone, and the order of every save, mute and restore.
#include "audio/audio_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

#include "tests/audio/audio_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/socket_stream.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::chunk;

class AudioServerTest : public testing::Test {
  protected:
    AudioServerTest() {
        // No sound server: the capture fails and retries in the background, and every chunk
        // a client gets is one the test wrote into the ring.
        home.env().set("PULSE_SERVER", "unix:" + (home.path() / "no-sound-server").string());
        pactl.answer("get-default-sink", "testsink\n");
        pactl.answer("list", "Sink #1\n\tState: RUNNING\n\tName: testsink\n");
        pactl.answer("get-sink-mute", "Mute: no\n");
        pactl.answer("set-sink-mute", "");
        // Made after the environment is set: its poller reads it from its own task.
        harness = std::make_unique<test::AudioHarness>();
    }

    Result<test::AudioClient> connect() {
        return test::connectAudio("127.0.0.1", harness->port(), harness->token());
    }

    // Writes `bytes` into the ring until the client has it (its reader may not exist yet),
    // and returns what the client read. A copy written while the first was on its way (a
    // slow machine) would follow it: a fence chunk written after the first has come, and
    // read up to, takes such copies out of the way of the test's next chunk.
    Result<std::string> deliver(test::AudioClient& client, const std::vector<uint8_t>& bytes) {
        client.mac->setTimeout(50ms);
        const auto deadline = test::Clock::now() + 5s;
        Result<std::string> got = Error("not delivered");
        for (;;) {
            harness->ring().write(bytes);
            got = test::readChunk(*client.mac);
            if (got.ok() || got.error().message() != "timeout" || test::Clock::now() > deadline)
                break;
        }
        client.mac->setTimeout(5s);
        if (!got.ok())
            return got;
        const auto fence = chunk(3280, 0xFE);
        harness->ring().write(fence);
        for (;;) {
            auto next = test::readChunk(*client.mac);
            if (!next.ok())
                return next.error();
            if (*next == std::string(fence.begin(), fence.end()))
                return got;
        }
    }

    // (sink, last argument) of every set-sink-mute so far.
    std::vector<std::pair<std::string, std::string>> muteCalls() {
        std::vector<std::pair<std::string, std::string>> result;
        for (const auto& call : pactl.callsOf("set-sink-mute"))
            result.emplace_back(call[1], call[2]);
        return result;
    }
    // The Mac goes away; the agent finds out at its next write.
    void endClient(test::AudioClient& client) {
        const size_t failures = logs.linesStartingWith("audio client write failed: ").size();
        client.mac.reset();
        EXPECT_TRUE(test::waitFor(
            [&] {
                harness->ring().write(chunk(3280, 0));
                return logs.linesStartingWith("audio client write failed: ").size() > failures;
            },
            5s));
    }
    bool waitForMuteCalls(size_t count) {
        return test::waitFor([&] { return muteCalls().size() >= count; }, 5s);
    }

    test::TempHome home;
    test::FakePactl pactl{home.path(), home.env()};
    test::CapturedLog logs;
    std::unique_ptr<test::AudioHarness> harness;
};

// The keeper's steps in every order a take-over can bring them in. A and B are two clients;
// B takes over from A (its reservation comes before A is stopped).
TEST(SinkMuteKeeper, AfterTheLastClientTheSinkIsAsBeforeTheFirstWhateverTheOrder) {
    test::TempHome home;
    test::FakePactl pactl(home.path(), home.env());
    pactl.answer("get-default-sink", "testsink\n");
    pactl.answer("set-sink-mute", "");
    enum Step { ReserveA, AcquireA, ReleaseA, ReserveB, AcquireB, CancelB, ReleaseB };
    struct Case {
        const char* name;
        const char* muteAnswer;
        std::vector<Step> steps;
        std::vector<std::string> muteCalls;  // the last argument of each set-sink-mute
        size_t reads;                        // get-sink-mute runs
    };
    const Case cases[] = {
        {"one client", "Mute: no\n", {ReserveA, AcquireA, ReleaseA}, {"1", "0"}, 1},
        {"one client, muted before", "Mute: yes\n", {ReserveA, AcquireA, ReleaseA}, {"1", "1"}, 1},
        {"the older ends before the newer mutes",
         "Mute: no\n",
         {ReserveA, AcquireA, ReserveB, ReleaseA, AcquireB, ReleaseB},
         {"1", "1", "0"},
         1},
        {"the newer mutes before the older ends",
         "Mute: no\n",
         {ReserveA, AcquireA, ReserveB, AcquireB, ReleaseA, ReleaseB},
         {"1", "1", "0"},
         1},
        {"muted before, the older ends first",
         "Mute: yes\n",
         {ReserveA, AcquireA, ReserveB, ReleaseA, AcquireB, ReleaseB},
         {"1", "1", "1"},
         1},
        {"the newer's header fails after the older ended",
         "Mute: no\n",
         {ReserveA, AcquireA, ReserveB, ReleaseA, CancelB},
         {"1", "0"},
         1},
        {"the newer's header fails before the older ended",
         "Mute: no\n",
         {ReserveA, AcquireA, ReserveB, CancelB, ReleaseA},
         {"1", "0"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pactl.answer("get-sink-mute", c.muteAnswer);
        const size_t mutesBefore = pactl.callsOf("set-sink-mute").size();
        const size_t readsBefore = pactl.callsOf("get-sink-mute").size();
        SinkMuteKeeper keeper;
        std::optional<std::string> a, b;
        for (Step step : c.steps) {
            switch (step) {
                case ReserveA:
                case ReserveB:
                    keeper.reserve();
                    break;
                case AcquireA:
                    a = keeper.acquire();
                    break;
                case AcquireB:
                    b = keeper.acquire();
                    break;
                case ReleaseA:
                    keeper.release(a);
                    break;
                case ReleaseB:
                    keeper.release(b);
                    break;
                case CancelB:
                    keeper.cancel();
                    break;
            }
        }
        std::vector<std::string> made;
        auto calls = pactl.callsOf("set-sink-mute");
        for (size_t i = mutesBefore; i < calls.size(); ++i)
            made.push_back(calls[i].back());
        EXPECT_EQ(made, c.muteCalls);
        EXPECT_EQ(pactl.callsOf("get-sink-mute").size() - readsBefore, c.reads);
    }
}

// The last argument of each set-sink-mute so far.
std::vector<std::string> muteArguments(const test::FakePactl& pactl) {
    std::vector<std::string> made;
    for (const auto& call : pactl.callsOf("set-sink-mute"))
        made.push_back(call.back());
    return made;
}

// A newer client takes over while the older one's mute hangs in pactl: its own step ends
// within its own time limit, not after the older one's and then its own again, and the
// sink still ends as it was before the first.
TEST(SinkMuteKeeper, ATakeOverWaitsBehindAStuckStepNoLongerThanItsOwnTimeLimit) {
    test::TempHome home;
    test::FakePactl pactl(home.path(), home.env());
    pactl.answer("get-default-sink", "testsink\n");
    pactl.answer("get-sink-mute", "Mute: no\n");
    pactl.answer("set-sink-mute", "", 0, 60s);  // the sound server stops answering
    SinkMuteKeeper keeper;

    keeper.reserve();
    auto older = std::async(std::launch::async, [&] { return keeper.acquire(); });
    ASSERT_TRUE(test::waitFor([&] { return pactl.callsOf("set-sink-mute").size() == 1; }, 5s));
    keeper.reserve();
    const auto called = test::Clock::now();
    auto newer = std::async(std::launch::async, [&] { return keeper.acquire(); });
    ASSERT_EQ(newer.wait_for(kPactlTimeout + 1s), std::future_status::ready)
        << "the newer client's step waited beyond its own time limit";
    EXPECT_LT(test::Clock::now() - called, kPactlTimeout + 500ms);
    const auto a = older.get();
    const auto b = newer.get();
    EXPECT_EQ(a, "testsink");
    EXPECT_EQ(b, "testsink") << "the newer client holds the sink the older one saved";

    pactl.answer("set-sink-mute", "");
    keeper.release(a);
    keeper.release(b);
    const auto made = muteArguments(pactl);
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.back(), "0") << "the sink gets back its state from before the first";
    EXPECT_EQ(std::count(made.begin(), made.end(), "0"), 1) << "restored once, at the end";
    EXPECT_EQ(pactl.callsOf("get-sink-mute").size(), 1u);
}

// The exit comes while one client's step hangs and another's waits behind it: the exit
// waits for the stuck step only until that step's deadline, goes ahead of the waiting one,
// restores within its own wait, and nothing mutes after it.
TEST(SinkMuteKeeper, TheExitRestoresAheadOfTheStepsWaitingBehindAStuckOne) {
    test::TempHome home;
    test::FakePactl pactl(home.path(), home.env());
    test::CapturedLog logs;
    pactl.answer("get-default-sink", "testsink\n");
    pactl.answer("get-sink-mute", "Mute: no\n");
    pactl.answer("set-sink-mute", "");
    SinkMuteKeeper keeper;
    keeper.reserve();
    const auto a = keeper.acquire();
    ASSERT_EQ(a, "testsink");

    // B takes over and its read of the default sink hangs; C takes over from B and waits.
    pactl.answer("get-default-sink", "testsink\n", 0, 60s);
    keeper.reserve();
    auto b = std::async(std::launch::async, [&] { return keeper.acquire(); });
    ASSERT_TRUE(test::waitFor([&] { return pactl.callsOf("get-default-sink").size() == 2; }, 5s));
    const auto stuckSince = test::Clock::now();
    keeper.reserve();
    auto c = std::async(std::launch::async, [&] { return keeper.acquire(); });
    auto aEnds = std::async(std::launch::async, [&] { keeper.release(a); });

    keeper.restoreForExit(kPactlTimeout + 1s);
    const auto took = test::Clock::now() - stuckSince;
    EXPECT_LT(took, kPactlTimeout + 500ms) << "the exit waited for the steps behind B";
    EXPECT_EQ(muteArguments(pactl), (std::vector<std::string>{"1", "0"}));
    EXPECT_TRUE(logs.linesStartingWith("sink mute state not restored").empty());

    pactl.answer("get-default-sink", "testsink\n");
    EXPECT_EQ(b.get(), std::nullopt);
    EXPECT_EQ(c.get(), std::nullopt) << "nothing mutes after the exit";
    aEnds.get();
    keeper.reserve();
    EXPECT_EQ(keeper.acquire(), std::nullopt);
    EXPECT_EQ(muteArguments(pactl), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(pactl.callsOf("get-default-sink").size(), 2u) << "no pactl runs after the exit";
}

// An exit whose wait ends before a client's slow or stuck step does: it says the sink was
// not restored when a sink is left muted, and only then; the step mutes nothing after it.
TEST(SinkMuteKeeper, AnExitThatCannotWaitForAClientsStepSaysSoOnlyWhenASinkIsLeftMuted) {
    test::TempHome home;
    test::FakePactl pactl(home.path(), home.env());
    test::CapturedLog logs;
    pactl.answer("get-default-sink", "testsink\n");
    struct Case {
        const char* name;
        bool earlierClient;  // a client muted the sink before the stuck step began
        const char* slow;
        std::chrono::milliseconds answersAfter;  // past kPactlTimeout: killed, never answers
        bool saysNotRestored;
        std::vector<std::string> muteCalls;
    };
    const Case cases[] = {
        {"the first client's read answers late", false, "get-sink-mute", 1500ms, false, {}},
        {"a later client's mute hangs", true, "set-sink-mute", 60s, true, {"1", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pactl.answer("get-sink-mute", "Mute: no\n");
        pactl.answer("set-sink-mute", "");
        const size_t mutesBefore = pactl.callsOf("set-sink-mute").size();
        const size_t saidBefore =
            logs.linesStartingWith("sink mute state not restored: pactl does not answer").size();
        SinkMuteKeeper keeper;
        if (c.earlierClient) {
            keeper.reserve();
            ASSERT_EQ(keeper.acquire(), "testsink");
        }
        const size_t slowBefore = pactl.callsOf(c.slow).size();
        pactl.answer(c.slow, c.slow == std::string("get-sink-mute") ? "Mute: no\n" : "", 0,
                     c.answersAfter);
        keeper.reserve();
        auto step = std::async(std::launch::async, [&] { return keeper.acquire(); });
        ASSERT_TRUE(test::waitFor([&] { return pactl.callsOf(c.slow).size() > slowBefore; }, 5s));

        const auto start = test::Clock::now();
        keeper.restoreForExit(500ms);
        EXPECT_LT(test::Clock::now() - start, 1500ms) << "the exit kept to its own wait";
        step.get();

        std::vector<std::string> made;
        const auto calls = pactl.callsOf("set-sink-mute");
        for (size_t i = mutesBefore; i < calls.size(); ++i)
            made.push_back(calls[i].back());
        EXPECT_EQ(made, c.muteCalls);
        EXPECT_EQ(
            logs.linesStartingWith("sink mute state not restored: pactl does not answer").size(),
            saidBefore + (c.saysNotRestored ? 1 : 0));
    }
}

TEST_F(AudioServerTest, TheHeaderThenEveryChunkAsOneWrite) {
    auto client = connect();
    ASSERT_TRUE(client.ok()) << client.error();
    EXPECT_EQ(client->header, std::string("\x61\x80\xBB\x00\x00\x02\x20\x01", 8));
    auto first = deliver(*client, chunk(3280, 1));
    ASSERT_TRUE(first.ok()) << first.error();
    // The client keeps up: every later chunk arrives whole and in order, one write each.
    for (uint8_t tag = 2; tag < 6; ++tag) {
        harness->ring().write(chunk(3280, tag));
        auto got = test::readChunk(*client->mac);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, std::string(3280, static_cast<char>(tag)));
    }
}

TEST_F(AudioServerTest, SendAudioHeaderIsOneWriteOfTheEightBytes) {
    auto pair = test::makeStreamPair();
    ASSERT_TRUE(sendAudioHeader(*pair.agentSide).ok());
    EXPECT_EQ(pair.macSide.receive(8), std::string("\x61\x80\xBB\x00\x00\x02\x20\x01", 8));
    pair.macSide.close();
    pair.agentSide->close();
    EXPECT_FALSE(sendAudioHeader(*pair.agentSide).ok());
}

TEST_F(AudioServerTest, ANewerClientTakesOverAndTheOlderIsClosed) {
    auto older = connect();
    ASSERT_TRUE(older.ok()) << older.error();
    ASSERT_TRUE(deliver(*older, chunk(3280, 1)).ok());
    auto newer = connect();
    ASSERT_TRUE(newer.ok()) << newer.error();
    EXPECT_EQ(newer->header, std::string("\x61\x80\xBB\x00\x00\x02\x20\x01", 8));
    auto rest = older->mac->readUntilClosed();
    EXPECT_TRUE(rest.ok()) << "the agent closed the older client";
    auto got = deliver(*newer, chunk(3280, 2));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, std::string(3280, 2));
    EXPECT_TRUE(logs.waitForLine("audio client connected: " + newer->mac->localAddress()));
    EXPECT_EQ(muteCalls(), (std::vector<std::pair<std::string, std::string>>{{"testsink", "1"},
                                                                             {"testsink", "1"}}));
}

TEST_F(AudioServerTest, ARefusedConnectionLeavesTheClientAndTheSinkAlone) {
    auto client = connect();
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(deliver(*client, chunk(3280, 1)).ok());
    const auto before = pactl.calls().size();

    auto stranger = test::MacClient::connect("127.0.0.1", harness->port());
    ASSERT_TRUE(stranger.ok()) << stranger.error();
    auto reply = (*stranger)->authenticate(std::string(64, 'b'));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, 'N');
    EXPECT_TRUE((*stranger)->readUntilClosed().ok());

    harness->ring().write(chunk(3280, 2));
    auto got = test::readChunk(*client->mac);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, std::string(3280, 2));
    auto calls = pactl.calls();
    for (size_t i = before; i < calls.size(); ++i) {
        EXPECT_TRUE(calls[i].args[0] == "get-default-sink" || calls[i].args[0] == "list")
            << "only the poller ran, not " << calls[i].args[0];
    }
}

TEST_F(AudioServerTest, AClientWhoseHeaderFailsTakesOverButLeavesTheSinkAlone) {
    auto client = connect();
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(deliver(*client, chunk(3280, 1)).ok());
    ASSERT_TRUE(waitForMuteCalls(1));

    auto broken = test::makeStreamPair("192.168.1.30:50000");
    broken.macSide.close();
    harness->server().serveAuthenticated(broken.agentSide);
    EXPECT_TRUE(logs.waitForLine("audio client connected: 192.168.1.30:50000"));
    EXPECT_TRUE(logs.waitForPrefix("send audio header: write: "));
    EXPECT_TRUE(client->mac->readUntilClosed().ok()) << "the earlier client was replaced";
    // The earlier client's restore waited for the newer one, which never muted: restored once.
    ASSERT_TRUE(waitForMuteCalls(2));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(muteCalls(), (std::vector<std::pair<std::string, std::string>>{{"testsink", "1"},
                                                                             {"testsink", "0"}}));
    EXPECT_EQ(pactl.callsOf("get-sink-mute").size(), 1u);
}

// Forgetting every pairing ends the listening Mac at once: its connection closes and the
// sink gets back its state; with nobody listening there is nothing to end.
TEST_F(AudioServerTest, EndingTheClientClosesItAndRestoresTheSink) {
    EXPECT_FALSE(harness->server().endClient());
    auto client = connect();
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(deliver(*client, chunk(3280, 1)).ok());
    ASSERT_TRUE(waitForMuteCalls(1));

    EXPECT_TRUE(harness->server().endClient());
    EXPECT_TRUE(client->mac->readUntilClosed().ok());
    ASSERT_TRUE(waitForMuteCalls(2));
    EXPECT_EQ(muteCalls(), (std::vector<std::pair<std::string, std::string>>{{"testsink", "1"},
                                                                             {"testsink", "0"}}));
    EXPECT_FALSE(harness->server().endClient());
}

TEST_F(AudioServerTest, AMuteStateThatCannotBeReadIsNeitherMutedNorRestored) {
    pactl.answer("get-sink-mute", "", 1);
    auto client = connect();
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(deliver(*client, chunk(3280, 1)).ok());
    EXPECT_TRUE(logs.waitForLine("pactl get-sink-mute failed: exit status 1"));
    endClient(*client);
    harness.reset();  // every client task has ended
    EXPECT_TRUE(muteCalls().empty());
}

TEST_F(AudioServerTest, EachSinkGetsBackItsOwnStateWhenTheDefaultChangesBetweenClients) {
    pactl.answer("get-default-sink", "first\n");
    auto older = connect();
    ASSERT_TRUE(older.ok()) << older.error();
    ASSERT_TRUE(deliver(*older, chunk(3280, 1)).ok());
    pactl.answer("get-default-sink", "second\n");
    pactl.answer("get-sink-mute", "Mute: yes\n");
    auto newer = connect();
    ASSERT_TRUE(newer.ok()) << newer.error();
    ASSERT_TRUE(deliver(*newer, chunk(3280, 2)).ok());
    endClient(*newer);
    ASSERT_TRUE(waitForMuteCalls(4));
    std::this_thread::sleep_for(100ms);
    // The older client may have followed the change itself before the newer one came (then
    // "second" is muted twice); either way each sink ends with its own earlier state.
    const auto calls = muteCalls();
    ASSERT_FALSE(calls.empty());
    const std::pair<std::string, std::string> firstMuted{"first", "1"};
    EXPECT_EQ(calls.front(), firstMuted);
    std::map<std::string, std::string> last;
    for (const auto& [sink, muted] : calls) {
        EXPECT_FALSE(sink == "second" && muted == "0") << "the muted sink was unmuted";
        last[sink] = muted;
    }
    const std::map<std::string, std::string> restored{{"first", "0"}, {"second", "1"}};
    EXPECT_EQ(last, restored);
}

TEST_F(AudioServerTest, RestoringForExitPutsTheSinkBackAndNoLaterClientMutes) {
    auto client = connect();
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(deliver(*client, chunk(3280, 1)).ok());
    ASSERT_TRUE(waitForMuteCalls(1));

    // From another thread, as the tray's Quit or a signal would.
    std::async(std::launch::async, [&] { harness->server().restoreSinkForExit(); }).get();
    EXPECT_EQ(muteCalls(), (std::vector<std::pair<std::string, std::string>>{{"testsink", "1"},
                                                                             {"testsink", "0"}}));

    auto later = connect();
    ASSERT_TRUE(later.ok()) << later.error();
    ASSERT_TRUE(deliver(*later, chunk(3280, 2)).ok()) << "audio still streams";
    endClient(*later);
    harness.reset();
    EXPECT_EQ(muteCalls().size(), 2u);
    EXPECT_EQ(pactl.callsOf("get-sink-mute").size(), 1u);
}

TEST_F(AudioServerTest, RestoringForExitGivesUpOnAPactlThatDoesNotAnswer) {
    auto client = connect();
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(deliver(*client, chunk(3280, 1)).ok());
    ASSERT_TRUE(waitForMuteCalls(1));
    // A newer client's mute hangs in pactl (the sound server stopped answering).
    pactl.answer("set-sink-mute", "", 0, 3600ms);
    auto newer = connect();
    ASSERT_TRUE(newer.ok()) << newer.error();
    ASSERT_TRUE(waitForMuteCalls(2));

    const auto start = test::Clock::now();
    harness->server().restoreSinkForExit();
    const auto took = test::Clock::now() - start;
    pactl.answer("set-sink-mute", "");
    EXPECT_GE(took, 2500ms);
    EXPECT_LE(took, 3500ms) << "an ending process does not wait for a hung sound server";
    EXPECT_TRUE(logs.waitForLine("sink mute state not restored: pactl does not answer", 1, 1s));
}

}  // namespace
}  // namespace qv
