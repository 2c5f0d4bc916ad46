#include "core/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/task.h"
#include "core/session_testing.h"
#include "tests/support/captured_log.h"
#include "tests/support/environment.h"
#include "tests/support/fake_compositor.h"
#include "tests/support/messages.h"
#include "tests/support/socket_stream.h"
#include "tests/support/thread_refusal.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeCompositor;
using test::FakeCompositorOptions;
using test::makeStreamPair;

using test::bytes;
std::string mouse(int buttons, int dx = 0, int dy = 0, int v = 0, int h = 0) {
    return test::mouseMessage(buttons, dx, dy, v, h);
}
std::string key(uint8_t modifiers, std::initializer_list<uint8_t> usages = {}) {
    return test::keyMessage(modifiers, usages);
}

// What the compositor sees of a session before the Mac's first report: it is made, started
// and its keyboard primed with the key code that maps to nothing, the release waited for.
const std::vector<std::string> kOpened = {
    "CreateSession", "Start", "NotifyKeyboardKeycode(0, true)", "NotifyKeyboardKeycode(0, false)"};
std::vector<std::string> opened(std::initializer_list<std::string> then) {
    std::vector<std::string> calls = kOpened;
    calls.insert(calls.end(), then);
    return calls;
}

class SessionTest : public testing::Test {
  protected:
    void TearDown() override {
        // Sessions end with their connections; none may outlive the test's fixtures.
        if (server) {
            EXPECT_TRUE(test::waitFor([&] { return sessionTasksRunning() == 0; }));
        }
    }

    // Starts a session for a new Mac and returns its end, once the screen size arrived and
    // its remote desktop is started.
    test::PeerSocket connectMac(const std::string& address, FakeCompositor* fake) {
        auto pair = makeStreamPair(address);
        const int before = fake ? fake->lastSession() : 0;
        server->takeOver(pair.agentSide);
        EXPECT_EQ(pair.macSide.receive(5), bytes({0x68, 0x07, 0x80, 0x04, 0x38}));
        if (fake) {
            EXPECT_TRUE(test::waitFor([&] {
                auto s = fake->session(before + 1);
                return s && s->started;
            }));
        }
        return std::move(pair.macSide);
    }

    test::TempHome home;
    test::PrivateBus bus{home.path()};
    test::CapturedLog logs;
    std::shared_ptr<ConnectionStatus> status = std::make_shared<ConnectionStatus>();
    std::shared_ptr<Server> server = Server::create(fixedScreenSize(1920, 1080), status);
};

TEST_F(SessionTest, SendsScreenSizeThenInjectsReportsInOrder) {
    FakeCompositor fake;
    auto mac = connectMac("192.168.1.20:52114", &fake);
    EXPECT_TRUE(logs.waitForLine("client connected: 192.168.1.20:52114"));
    auto shown = status->get();
    EXPECT_TRUE(shown.connected);
    EXPECT_EQ(shown.address, "192.168.1.20:52114");

    mac.send(mouse(0x03, 5) + key(0x02, {0x04}) + mouse(0x00, 0, 0, 3) + key(0x00));
    ASSERT_TRUE(test::waitFor([&] { return fake.callTexts(1).size() >= 14; }));
    EXPECT_EQ(fake.callTexts(1), opened({
                                     "NotifyPointerMotionRelative(5, 0)",
                                     "NotifyPointerButton(272, true)",
                                     "NotifyPointerButton(273, true)",
                                     "NotifyKeyboardKeycode(42, true)",
                                     "NotifyKeyboardKeycode(30, true)",
                                     "NotifyPointerButton(272, false)",
                                     "NotifyPointerButton(273, false)",
                                     "NotifyPointerAxisDiscrete(0, -3)",
                                     "NotifyKeyboardKeycode(42, false)",
                                     "NotifyKeyboardKeycode(30, false)",
                                 }));
    // Only the prime's release is waited for; the Mac's input never waits.
    for (auto& call : fake.calls()) {
        if (call.text.rfind("Notify", 0) == 0) {
            EXPECT_EQ(call.noReplyExpected, call.text != "NotifyKeyboardKeycode(0, false)")
                << call.text;
        }
    }
}

// The size is asked for as each session starts: a change of resolution, scale or monitors
// reaches the next Mac.
TEST_F(SessionTest, EachSessionReportsTheScreenSizeOfItsStart) {
    std::atomic<int> asked{0};
    server = Server::create(
        [&] { return ++asked == 1 ? std::pair(1920, 1080) : std::pair(2560, 1440); }, status);
    auto first = makeStreamPair("10.0.0.1:1");
    server->takeOver(first.agentSide);
    EXPECT_EQ(first.macSide.receive(5), bytes({0x68, 0x07, 0x80, 0x04, 0x38}));
    ASSERT_TRUE(test::waitFor([&] { return sessionTasksRunning() == 0; }));
    auto second = makeStreamPair("10.0.0.1:2");
    server->takeOver(second.agentSide);
    EXPECT_EQ(second.macSide.receive(5), bytes({0x68, 0x0a, 0x00, 0x05, 0xa0}));
    EXPECT_EQ(asked.load(), 2);
}

TEST_F(SessionTest, ASecondMacTakesOverAndTheFirstMacsInputIsReleased) {
    FakeCompositor fake;
    auto first = connectMac("192.168.1.20:52114", &fake);
    // The first Mac holds the left button, key a and Left Shift.
    first.send(mouse(0x01) + key(0x02, {0x04}));
    ASSERT_TRUE(fake.waitForCall("NotifyKeyboardKeycode(30, true)", 5s));

    auto second = connectMac("192.168.1.30:60000", &fake);
    EXPECT_TRUE(first.waitClosed());
    // The first session stops once the second's remote desktop is in place.
    EXPECT_TRUE(fake.waitForOwnerGone(1, 5s));
    auto firstCalls = fake.callTexts(1);
    std::vector<std::string> tail(firstCalls.end() - 4, firstCalls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"NotifyPointerButton(272, false)",
                                              "NotifyKeyboardKeycode(30, false)",
                                              "NotifyKeyboardKeycode(42, false)", "Stop"}));

    // The replaced session's way out must leave the newer status alone.
    ASSERT_TRUE(test::waitFor([&] { return sessionTasksRunning() == 1; }));
    auto shown = status->get();
    EXPECT_TRUE(shown.connected);
    EXPECT_EQ(shown.address, "192.168.1.30:60000");

    // Held state starts afresh for the second Mac: its key goes to its own session.
    second.send(key(0x00, {0x05}));
    ASSERT_TRUE(fake.waitForCall("NotifyKeyboardKeycode(48, true)", 5s));
    EXPECT_EQ(fake.callTexts(2).back(), "NotifyKeyboardKeycode(48, true)");
    auto held = ServerAccess::heldInput(*server);
    EXPECT_EQ(held.lastButtons, 0);
    EXPECT_EQ(held.lastModifiers, 0);
    second.close();
}

// Make before break: the second Mac's remote desktop is primed while the first one's is still
// open, so the seat never loses its keyboard; only then does the first one stop.
TEST_F(SessionTest, ATakeOverPrimesTheNewSessionBeforeItStopsTheOldOne) {
    FakeCompositor fake;
    auto first = connectMac("192.168.1.20:52114", &fake);
    first.send(key(0x02, {0x04}));
    ASSERT_TRUE(fake.waitForCall("NotifyKeyboardKeycode(30, true)", 5s));

    auto second = connectMac("192.168.1.30:60000", &fake);
    second.send(key(0x00, {0x05}));
    ASSERT_TRUE(fake.waitForCall("NotifyKeyboardKeycode(48, true)", 5s));
    ASSERT_TRUE(fake.waitForOwnerGone(1, 5s));
    std::vector<std::string> order;  // calls that tell the two sessions' keyboards apart
    for (const auto& call : fake.calls()) {
        if ((call.session == 2 && test::isKeyboardPrime(call.text)) ||
            (call.session == 1 && call.text == "Stop") || call.text.ends_with("(30, false)"))
            order.push_back(std::to_string(call.session) + " " + call.text);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"1 NotifyKeyboardKeycode(30, false)",
                                               "2 NotifyKeyboardKeycode(0, true)",
                                               "2 NotifyKeyboardKeycode(0, false)", "1 Stop"}));
    second.close();
}

// A compositor slow to answer Stop, or that never answers it, holds up neither the next Mac
// (its screen size and first key) nor the user's Forget, and no lock waits for it.
TEST_F(SessionTest, ASlowOrSilentStopHoldsUpNeitherTheNextMacNorForget) {
    struct Case {
        const char* name;
        std::chrono::milliseconds stopDelay;
    };
    const Case cases[] = {{"Stop answered 3 s late", 3s}, {"Stop never answered", 1h}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCompositor fake;
        auto first = connectMac("192.168.1.20:52114", &fake);
        first.send(key(0x02, {0x04}));
        ASSERT_TRUE(fake.waitForCall("NotifyKeyboardKeycode(30, true)", 5s));
        fake.setReplyDelay("Stop", c.stopDelay);

        const auto connected = std::chrono::steady_clock::now();
        auto pair = makeStreamPair("192.168.1.30:60000");
        server->takeOver(pair.agentSide);
        EXPECT_EQ(pair.macSide.receive(5), bytes({0x68, 0x07, 0x80, 0x04, 0x38}));
        pair.macSide.send(key(0x00, {0x05}));
        ASSERT_TRUE(fake.waitForCall("NotifyKeyboardKeycode(48, true)", 5s));
        const auto firstKey = std::chrono::steady_clock::now() - connected;
        EXPECT_LT(firstKey, 1s) << "the new Mac waited for the old session's Stop";
        EXPECT_TRUE(first.waitClosed());
        EXPECT_TRUE(fake.waitForCall("Stop", 5s));

        // Forget, while the old Stop is still unanswered: the session ends at once.
        const auto forgotten = std::chrono::steady_clock::now();
        EXPECT_EQ(server->endSession(), "192.168.1.30:60000");
        EXPECT_LT(std::chrono::steady_clock::now() - forgotten, 500ms);
        EXPECT_TRUE(pair.macSide.waitClosed());
        ASSERT_TRUE(test::waitFor([&] { return !status->get().connected; }, 5s));

        // The next Mac is in at once, though two Stops still wait for their answers.
        const auto again = std::chrono::steady_clock::now();
        auto third = connectMac("192.168.1.40:1", &fake);
        third.send(key(0x00, {0x06}));
        ASSERT_TRUE(fake.waitForCall("NotifyKeyboardKeycode(46, true)", 5s));
        EXPECT_LT(std::chrono::steady_clock::now() - again, 1s);
        third.close();
        // Every session ends within the Stop's own deadline, answered or not.
        EXPECT_TRUE(test::waitFor([&] { return sessionTasksRunning() == 0; },
                                  std::chrono::milliseconds(kStopDeadlineMs) + 5s));
        for (int session = 1; session <= 3; ++session)
            EXPECT_TRUE(
                fake.waitForOwnerGone(session, std::chrono::milliseconds(kStopDeadlineMs) + 5s))
                << "session " << session;
    }
}

// The Mac's backlog after a stalled link: thousands of reports at once. Motion and wheel
// steps are merged, so the compositor gets a few calls rather than one each and what comes
// after is not late; every button and key still goes through, in order, after exactly the
// motion that came before it.
TEST_F(SessionTest, ABacklogOfMotionIsMergedAndEveryButtonAndKeyGoesThroughInOrder) {
    FakeCompositor fake;
    auto mac = connectMac("192.168.1.20:52114", &fake);
    constexpr int kEach = 5000;
    std::string burst;
    for (int i = 0; i < kEach; ++i)
        burst += mouse(0x00, 1, 2);
    burst += mouse(0x01);  // left button down
    for (int i = 0; i < kEach; ++i)
        burst += mouse(0x01, -1, 0, 1);  // dragging, and a wheel step each
    burst += mouse(0x00) + key(0x00, {0x04}) + key(0x00);
    mac.send(burst);
    ASSERT_TRUE(fake.waitForCall("NotifyKeyboardKeycode(30, false)", 10s));

    struct Segment {
        double dx = 0, dy = 0;
        long wheel = 0;
        int motionCalls = 0;
    };
    std::vector<Segment> segments(1);  // the motion between one transition and the next
    std::vector<std::string> transitions;
    for (const std::string& call : fake.callTexts(1)) {
        double dx = 0, dy = 0;
        long steps = 0;
        if (std::sscanf(call.c_str(), "NotifyPointerMotionRelative(%lf, %lf)", &dx, &dy) == 2) {
            segments.back().dx += dx;
            segments.back().dy += dy;
            ++segments.back().motionCalls;
        } else if (std::sscanf(call.c_str(), "NotifyPointerAxisDiscrete(0, %ld)", &steps) == 1) {
            segments.back().wheel += steps;
        } else if (call.rfind("Notify", 0) == 0 && !test::isKeyboardPrime(call)) {
            transitions.push_back(call);
            segments.emplace_back();
        }
    }
    EXPECT_EQ(transitions,
              (std::vector<std::string>{
                  "NotifyPointerButton(272, true)", "NotifyPointerButton(272, false)",
                  "NotifyKeyboardKeycode(30, true)", "NotifyKeyboardKeycode(30, false)"}));
    ASSERT_EQ(segments.size(), 5u);
    EXPECT_EQ(segments[0].dx, kEach);
    EXPECT_EQ(segments[0].dy, 2 * kEach);
    EXPECT_EQ(segments[1].dx, -kEach);
    EXPECT_EQ(segments[1].dy, 0);
    EXPECT_EQ(segments[1].wheel, -kEach);  // the vertical wheel turns the other way round
    for (size_t i = 2; i < segments.size(); ++i)
        EXPECT_EQ(segments[i].motionCalls, 0) << "motion after the release";
    // Merged: a small share of the reports became calls.
    EXPECT_LT(segments[0].motionCalls + segments[1].motionCalls, 2 * kEach / 10);
    mac.close();
}

// Reports that come a few at a time are each sent as they are: a Mac's two reports in one
// write, such as a wake of the seat's pointer with a move there and back, are not merged
// away.
TEST_F(SessionTest, AFewReportsTogetherAreEachSent) {
    FakeCompositor fake;
    auto mac = connectMac("192.168.1.20:52114", &fake);
    mac.send(mouse(0, 1, 0) + mouse(0, -1, 0) + mouse(0, 0, 0, 2) + key(0x00, {0x04}));
    ASSERT_TRUE(fake.waitForCall("NotifyKeyboardKeycode(30, true)", 5s));
    EXPECT_EQ(fake.callTexts(1),
              opened({"NotifyPointerMotionRelative(1, 0)", "NotifyPointerMotionRelative(-1, 0)",
                      "NotifyPointerAxisDiscrete(0, -2)", "NotifyKeyboardKeycode(30, true)"}));
    mac.close();
}

// Two Macs take the PC from each other as fast as they can, each pressing Left Shift, key a
// and the left button as soon as it is in: whenever a take-over lands (before, between or
// after those presses reach the compositor), every press a session made goes up again in
// that session before its Stop, and nothing happens there after the Stop.
TEST_F(SessionTest, TwoMacsTakingTurnsAsFastAsTheyCanLeaveNothingHeld) {
    FakeCompositor fake;
    std::vector<test::PeerSocket> macs;
    for (int turn = 0; turn < 40; ++turn) {
        auto pair = makeStreamPair(turn % 2 == 0 ? "192.168.1.20:52114" : "192.168.1.30:60000");
        server->takeOver(pair.agentSide);
        // Every second turn sends before its session has even reported the screen size.
        if (turn % 2 == 1) {
            ASSERT_EQ(pair.macSide.receive(5).size(), 5u) << "turn " << turn;
        }
        pair.macSide.send(key(0x02, {0x04}) + mouse(0x01));
        macs.push_back(std::move(pair.macSide));
    }
    macs.back().close();
    ASSERT_TRUE(test::waitFor([&] { return sessionTasksRunning() == 0; }, 20s));

    ASSERT_GE(fake.lastSession(), 1);
    int pressesSeen = 0;
    for (int session = 1; session <= fake.lastSession(); ++session) {
        ASSERT_TRUE(fake.waitForOwnerGone(session, 5s)) << "session " << session;
        const auto calls = fake.callTexts(session);
        std::map<std::string, int> down;  // "Keycode(30" or "Button(272" -> presses not released
        bool stopped = false;
        for (const auto& call : calls) {
            EXPECT_FALSE(stopped) << "session " << session << ": " << call << " after Stop";
            if (call == "Stop") {
                stopped = true;
                continue;
            }
            const size_t open = call.find(", ");
            if (open == std::string::npos)
                continue;
            const std::string what = call.substr(0, open);
            if (call.ends_with("true)")) {
                ++down[what];
                ++pressesSeen;
            } else if (call.ends_with("false)")) {
                --down[what];
            }
        }
        for (const auto& [what, count] : down) {
            EXPECT_EQ(count, 0) << "session " << session << ": " << what << ") left down";
        }
        if (std::find(calls.begin(), calls.end(), "Start") != calls.end()) {
            EXPECT_TRUE(stopped) << "session " << session << " started but never stopped";
        }
    }
    // The test shows something only if presses did reach the compositor.
    EXPECT_GT(pressesSeen, 0);
}

// The user forgets every pairing: the connected Mac is let go at once, what it holds goes up
// before its remote desktop stops, and the status clears.
TEST_F(SessionTest, EndingTheSessionReleasesWhatItHoldsAndClearsTheStatus) {
    EXPECT_EQ(server->endSession(), "");
    FakeCompositor fake;
    auto mac = connectMac("192.168.1.20:52114", &fake);
    mac.send(key(0x02, {0x04}));
    ASSERT_TRUE(fake.waitForCall("NotifyKeyboardKeycode(30, true)", 5s));

    EXPECT_EQ(server->endSession(), "192.168.1.20:52114");
    EXPECT_TRUE(mac.waitClosed());
    ASSERT_TRUE(test::waitFor([&] { return sessionTasksRunning() == 0; }));
    EXPECT_TRUE(fake.waitForOwnerGone(1, 5s));
    EXPECT_EQ(
        fake.callTexts(1),
        opened({"NotifyKeyboardKeycode(42, true)", "NotifyKeyboardKeycode(30, true)",
                "NotifyKeyboardKeycode(30, false)", "NotifyKeyboardKeycode(42, false)", "Stop"}));
    EXPECT_FALSE(status->get().connected);
    EXPECT_EQ(server->endSession(), "");
}

TEST_F(SessionTest, ASessionThatEndsByItselfClearsTheStatus) {
    struct Case {
        std::string sent;
        std::string logLine;  // "" when the ending is silent
    };
    std::vector<Case> cases = {
        {"", "client disconnected: EOF"},
        {"h", "unknown message tag 0x68, dropping connection"},
        {"A", "unknown message tag 0x41, dropping connection"},
        {"\xff", "unknown message tag 0xff, dropping connection"},
        {bytes({'c', 0, 0x10, 0, 1}),
         "clipboard message: clipboard text too large (1048577 bytes)"},
        {bytes({'c', 0xFF, 0xFF, 0xFF, 0xFF}) + "abc",
         "clipboard message: clipboard text too large (4294967295 bytes)"},
        {bytes({'c', 0, 0, 0, 9}) + "abc", "clipboard message: unexpected EOF"},
        {bytes({'c', 0, 0, 0, 9}), "clipboard message: EOF"},
    };
    // Reports and clipboard headers cut after every byte: a cut report ends the session
    // silently, a cut clipboard message with its line.
    for (const std::string& report : {mouse(0x01, -300, 7, 1, -1), key(0x02, {0x04, 0x05})}) {
        for (size_t n = 1; n < report.size(); ++n)
            cases.push_back({report.substr(0, n), ""});
    }
    cases.push_back({"c", "clipboard message: EOF"});
    ServerAccess::setKeyboardSettle(*server, 0ms);
    for (size_t n = 1; n < 4; ++n)
        cases.push_back(
            {bytes({'c', 0, 0, 0, 3}).substr(0, 1 + n), "clipboard message: unexpected EOF"});
    FakeCompositor fake;
    for (const auto& c : cases) {
        auto mac = connectMac("10.0.0.7:1234", &fake);
        const int session = fake.lastSession();
        const size_t linesBefore = logs.lines().size();
        mac.send(c.sent);
        mac.close();  // ends the stream after what was sent
        ASSERT_TRUE(test::waitFor([&] { return sessionTasksRunning() == 0; })) << c.logLine;
        EXPECT_FALSE(status->get().connected) << c.logLine;
        EXPECT_EQ(status->get().address, "");
        EXPECT_TRUE(fake.waitForOwnerGone(session, 5s));
        auto lines = logs.lines();
        std::vector<std::string> added;
        for (auto it = lines.begin() + linesBefore; it != lines.end(); ++it) {
            if (it->rfind("clipboard unavailable: ", 0) != 0)
                added.push_back(*it);
        }
        if (c.logLine.empty()) {
            EXPECT_TRUE(added.empty())
                << "a cut-short report ends the session silently: " << added.front();
        } else {
            EXPECT_EQ(added, std::vector<std::string>{c.logLine});
        }
    }
}

// A connection whose reads fail from failReads() on, once a byte arrives: a connection reset,
// or keep-alive giving up, as the session's read loop sees them.
class FailingReads final : public Stream {
  public:
    explicit FailingReads(std::shared_ptr<Stream> inner) : inner_(std::move(inner)) {}
    Result<size_t> readSome(std::span<uint8_t> buffer) override {
        auto read = inner_->readSome(buffer);
        if (failing_.load())
            return Error::fromErrno("read", ECONNRESET);
        return read;
    }
    Result<void> write(std::span<const uint8_t> bytes) override { return inner_->write(bytes); }
    void close() override { inner_->close(); }
    bool peerHasEnded() override { return failing_.load() || inner_->peerHasEnded(); }
    std::string peerAddress() const override { return inner_->peerAddress(); }
    void failReads() { failing_.store(true); }

  private:
    std::shared_ptr<Stream> inner_;
    std::atomic<bool> failing_{false};
};

// However a session ends by itself, what its Mac held goes up through its remote desktop
// before that stops: the compositor sees every release, then Stop.
TEST_F(SessionTest, HeldInputIsReleasedBeforeTheRemoteDesktopStopsHoweverTheSessionEnds) {
    struct Ending {
        const char* name;
        std::function<void(test::PeerSocket&, FailingReads&)> end;
    };
    const std::vector<Ending> endings = {
        {"the Mac closes", [](test::PeerSocket& mac, FailingReads&) { mac.close(); }},
        {"a read fails",
         [](test::PeerSocket& mac, FailingReads& connection) {
             connection.failReads();
             mac.send(mouse(0x01));
         }},
        {"an unknown tag", [](test::PeerSocket& mac, FailingReads&) { mac.send("\x01"); }},
        {"a report cut short",
         [](test::PeerSocket& mac, FailingReads&) {
             mac.send(key(0x02, {0x04}).substr(0, 3));
             mac.close();
         }},
    };
    FakeCompositor fake;
    for (const auto& ending : endings) {
        auto pair = makeStreamPair("10.0.0.7:1234");
        auto connection = std::make_shared<FailingReads>(pair.agentSide);
        const int session = fake.lastSession() + 1;
        server->takeOver(connection);
        ASSERT_EQ(pair.macSide.receive(5).size(), 5u) << ending.name;
        // Left Shift, key a and the left button held.
        pair.macSide.send(key(0x02, {0x04}) + mouse(0x01));
        ASSERT_TRUE(test::waitFor([&] { return fake.callTexts(session).size() >= 7; }))
            << ending.name;
        ending.end(pair.macSide, *connection);
        ASSERT_TRUE(test::waitFor([&] { return sessionTasksRunning() == 0; })) << ending.name;
        EXPECT_TRUE(fake.waitForOwnerGone(session, 5s)) << ending.name;
        EXPECT_EQ(fake.callTexts(session),
                  opened({"NotifyKeyboardKeycode(42, true)", "NotifyKeyboardKeycode(30, true)",
                          "NotifyPointerButton(272, true)", "NotifyPointerButton(272, false)",
                          "NotifyKeyboardKeycode(30, false)", "NotifyKeyboardKeycode(42, false)",
                          "Stop"}))
            << ending.name;
    }
}

TEST_F(SessionTest, EveryUnassignedTagEndsTheSessionNamingItsByte) {
    ServerAccess::setKeyboardSettle(*server, 0ms);
    FakeCompositor fake;
    for (int tag = 0; tag < 256; ++tag) {
        if (tag == 'c' || tag == 'k' || tag == 'm')
            continue;
        auto mac = connectMac("10.0.0.7:1234", &fake);
        // A well-formed report after the tag must not be read.
        mac.send(std::string(1, static_cast<char>(tag)) + key(0x02, {0x04}));
        const std::string line =
            "unknown message tag 0x" + hex02(static_cast<uint8_t>(tag)) + ", dropping connection";
        ASSERT_TRUE(logs.waitForLine(line)) << line;
        EXPECT_TRUE(mac.waitClosed()) << line;
        ASSERT_TRUE(test::waitFor([&] { return sessionTasksRunning() == 0; })) << line;
    }
    // Each session's keyboard was primed, and no report reached it.
    for (const auto& call : fake.calls()) {
        if (call.text.rfind("NotifyKeyboardKeycode", 0) == 0) {
            EXPECT_TRUE(call.text.starts_with("NotifyKeyboardKeycode(0, ")) << call.text;
        }
    }
}

// A remote desktop that cannot be opened ends the session after the screen size, logging
// the failed step, and leaves the agent not connected.
TEST_F(SessionTest, ARemoteDesktopThatCannotBeOpenedEndsTheSessionAfterTheScreenSize) {
    struct Case {
        const char* name;
        FakeCompositorOptions options;
        std::string logged;
    };
    FakeCompositorOptions noService;
    noService.remoteDesktop = false;
    FakeCompositorOptions refusedStart;
    refusedStart.startError = "org.freedesktop.DBus.Error.AccessDenied";
    const Case cases[] = {
        {"no remote desktop service", noService, "newRemoteDesktop: CreateSession: "},
        {"a refused start", refusedStart, "newRemoteDesktop: Start: "},
    };
    for (const Case& c : cases) {
        FakeCompositor fake(c.options);
        auto mac = connectMac("10.0.0.7:1234", nullptr);
        EXPECT_TRUE(mac.waitClosed()) << c.name;
        ASSERT_TRUE(test::waitFor([&] { return sessionTasksRunning() == 0; })) << c.name;
        EXPECT_TRUE(logs.waitForPrefix(c.logged)) << c.name;
        EXPECT_FALSE(status->get().connected) << c.name;
    }
}

// A session replaced while its remote desktop is still opening must not install that
// handle over the newer session's.
TEST_F(SessionTest, ASessionReplacedWhileOpeningClosesItsOwnRemoteDesktop) {
    FakeCompositorOptions options;
    options.replyDelay = {{"Start", 400ms}};
    FakeCompositor fake(options);
    auto first = makeStreamPair("10.0.0.1:1");
    server->takeOver(first.agentSide);
    ASSERT_TRUE(fake.waitForCall("Start", 5s));  // the first session is waiting on Start
    auto second = connectMac("10.0.0.2:2", &fake);
    EXPECT_TRUE(first.macSide.waitClosed());
    ASSERT_TRUE(test::waitFor([&] { return sessionTasksRunning() == 1; }));

    ASSERT_TRUE(test::waitFor([&] { return ServerAccess::heldInput(*server).rd != nullptr; }));
    auto held = ServerAccess::heldInput(*server);
    EXPECT_EQ(held.rd->session().path, fake.session(2)->path);
    EXPECT_TRUE(fake.waitForOwnerGone(1, 5s));
    EXPECT_TRUE(fake.session(1)->stopped);

    second.send(mouse(0, 1, 1));
    ASSERT_TRUE(fake.waitForCall("NotifyPointerMotionRelative(1, 1)", 5s));
    EXPECT_EQ(fake.callTexts(2).back(), "NotifyPointerMotionRelative(1, 1)");
    second.close();
}

// A report that a replaced session had already read when the take-over came is dropped:
// it must not press through the new Mac's remote desktop or change what that Mac holds.
TEST_F(SessionTest, AReplacedSessionsLastReportDoesNotReachTheNewSession) {
    FakeCompositor fake;
    auto first = makeStreamPair("10.0.0.1:1");
    server->takeOver(first.agentSide);
    ASSERT_EQ(first.macSide.receive(5).size(), 5u);
    ASSERT_TRUE(test::waitFor([&] { return ServerAccess::heldInput(*server).rd != nullptr; }));
    auto second = connectMac("10.0.0.2:2", &fake);
    ASSERT_TRUE(test::waitFor([&] { return ServerAccess::heldInput(*server).rd != nullptr; }));
    second.send(key(0x00, {0x05}));
    ASSERT_TRUE(fake.waitForCall("NotifyKeyboardKeycode(48, true)", 5s));

    // The replaced session's task, handing on its last reports late.
    auto late = makeStreamPair("10.0.0.1:1");
    const auto payload = [](const std::string& message) {  // the report after its tag
        return std::span<const uint8_t, kReportSize>(
            reinterpret_cast<const uint8_t*>(message.data()) + 1, kReportSize);
    };
    const auto lateKey = key(0x02, {0x04});
    const auto lateMouse = mouse(0x01);
    server->handleKey(*late.agentSide, decodeKeyboardReport(payload(lateKey)));
    server->handleMouse(*late.agentSide, decodeMouseReport(payload(lateMouse)));

    auto held = ServerAccess::heldInput(*server);
    EXPECT_EQ(held.lastModifiers, 0);
    EXPECT_EQ(held.lastButtons, 0);
    EXPECT_TRUE(held.lastKeys.test(0x05));
    EXPECT_FALSE(held.lastKeys.test(0x04));
    second.send(mouse(0x00, 2, 0));
    ASSERT_TRUE(fake.waitForCall("NotifyPointerMotionRelative(2, 0)", 5s));
    EXPECT_EQ(fake.callTexts(2),
              opened({"NotifyKeyboardKeycode(48, true)", "NotifyPointerMotionRelative(2, 0)"}));
    second.close();
}

// The screen shield as the session manager sees it: the test raises and lowers it, and the
// compositor stand-in refuses sessions while it is up, as Mutter does.
class SessionShieldTest : public SessionTest {
  protected:
    void SetUp() override {
        ScreenShieldAccess access;
        access.isUp = [this] { return up.load() || ++asked == upFromAsk; };
        access.wake = [this] { ++wakes; };
        server = Server::create(fixedScreenSize(1920, 1080), status, {}, access);
    }
    void raise(FakeCompositor& fake) {
        up = true;
        fake.setCreateSessionError("org.freedesktop.DBus.Error.AccessDenied");
        server->screenShieldChanged(true);
    }
    void lower(FakeCompositor& fake) {
        fake.setCreateSessionError("");
        up = false;
        server->screenShieldChanged(false);
    }
    std::atomic<bool> up{false};
    std::atomic<int> asked{0};
    int upFromAsk = 0;  // the shield says it is up from this ask on (0: never by itself)
    std::atomic<int> wakes{0};
    const std::string pausedLine =
        "input paused while this PC is locked or blanked; the Mac stays connected";
    const std::string resumedLine = "input resumed: this PC is unlocked and awake";
};

// The PC locks while a Mac works on it: the compositor ends the remote desktop, but the Mac
// stays connected, what it sends meanwhile reaches nothing (and asks for a wake), and once the
// shield goes its input works again through a new remote desktop, with nothing left held.
TEST_F(SessionShieldTest, AMacKeepsItsConnectionThroughALockAndTypesAgainAfterIt) {
    FakeCompositor fake;
    auto mac = connectMac("192.168.1.20:52114", &fake);
    mac.send(key(0x02, {0x04}));  // Left Shift and a held when the PC locks
    ASSERT_TRUE(fake.waitForCall("NotifyKeyboardKeycode(30, true)", 5s));

    raise(fake);
    fake.emitSessionSignal(1, "Closed", "()");
    ASSERT_TRUE(logs.waitForLine(pausedLine));
    EXPECT_TRUE(fake.waitForOwnerGone(1, 5s)) << "the ended remote desktop was left open";
    fake.clear();
    mac.send(key(0x00) + key(0x00, {0x05}) + mouse(0x01, 3, 3) + key(0x00) + mouse(0x00));
    ASSERT_TRUE(test::waitFor([&] { return wakes.load() >= 1; }))
        << "the Mac's input asks for a wake";
    EXPECT_TRUE(status->get().connected);
    for (const auto& call : fake.calls())
        EXPECT_EQ(call.text.rfind("Notify", 0), std::string::npos) << call.text;

    lower(fake);
    ASSERT_TRUE(logs.waitForLine(resumedLine));
    const int resumed = fake.lastSession();
    EXPECT_EQ(resumed, 2);
    mac.send(key(0x00) + key(0x02, {0x06}) + key(0x00));
    ASSERT_TRUE(fake.waitForCall("NotifyKeyboardKeycode(46, false)", 5s));
    // Primed, and nothing the Mac held before the lock is released or pressed again.
    EXPECT_EQ(fake.callTexts(resumed),
              opened({"NotifyKeyboardKeycode(42, true)", "NotifyKeyboardKeycode(46, true)",
                      "NotifyKeyboardKeycode(42, false)", "NotifyKeyboardKeycode(46, false)"}));
    EXPECT_EQ(logs.count(pausedLine), 1u);
    EXPECT_EQ(logs.count(resumedLine), 1u);
    EXPECT_EQ(wakes.load(), 1) << "a burst of reports asks for one wake, not one each";
    const int wakesAfterResume = wakes.load();
    mac.send(key(0x00, {0x04}) + key(0x00));
    ASSERT_TRUE(fake.waitForCall("NotifyKeyboardKeycode(30, false)", 5s));
    EXPECT_EQ(wakes.load(), wakesAfterResume) << "input with a remote desktop asks for no wake";
    mac.close();
}

// A Mac that connects while the PC is locked is let in and kept: it gets its screen size, and
// its remote desktop comes when the shield goes. The shield going while no Mac waits, or
// coming and going again, changes nothing else.
TEST_F(SessionShieldTest, AMacThatConnectsWhileThePCIsLockedIsKeptUntilTheUnlock) {
    FakeCompositor fake;
    raise(fake);
    auto mac = connectMac("192.168.1.20:52114", nullptr);
    ASSERT_TRUE(logs.waitForLine(pausedLine));
    EXPECT_TRUE(status->get().connected);
    EXPECT_EQ(fake.lastSession(), 0);
    server->screenShieldChanged(true);  // told again: nothing to do

    lower(fake);
    ASSERT_TRUE(logs.waitForLine(resumedLine));
    mac.send(key(0x00, {0x04}) + key(0x00));
    ASSERT_TRUE(fake.waitForCall("NotifyKeyboardKeycode(30, false)", 5s));
    EXPECT_EQ(fake.callTexts(1),
              opened({"NotifyKeyboardKeycode(30, true)", "NotifyKeyboardKeycode(30, false)"}));
    server->screenShieldChanged(false);  // a second "down" makes no second session
    mac.close();
    ASSERT_TRUE(test::waitFor([&] { return sessionTasksRunning() == 0; }));
    EXPECT_EQ(fake.lastSession(), 1);
    EXPECT_TRUE(fake.waitForOwnerGone(1, 5s));
    EXPECT_FALSE(status->get().connected);
}

// GNOME Shell ends the remote desktop a frame before it tells of its shield: a shield that
// comes up just after the end still keeps the Mac.
TEST_F(SessionShieldTest, AShieldToldJustAfterTheEndStillKeepsTheMac) {
    FakeCompositor fake;
    auto mac = connectMac("192.168.1.20:52114", &fake);
    upFromAsk = asked.load() + 3;
    fake.setCreateSessionError("org.freedesktop.DBus.Error.AccessDenied");
    fake.emitSessionSignal(1, "Closed", "()");
    ASSERT_TRUE(logs.waitForLine(pausedLine));
    EXPECT_EQ(logs.count("the compositor ended the remote desktop session, dropping connection"),
              0u);
    lower(fake);
    ASSERT_TRUE(logs.waitForLine(resumedLine));
    mac.send(key(0x00, {0x04}));
    EXPECT_TRUE(fake.waitForCall("NotifyKeyboardKeycode(30, true)", 5s));
    mac.close();
}

// Without the shield, a compositor that ends the session, or refuses to make one, still
// drops the Mac, as before: its next connection finds whichever compositor runs then.
TEST_F(SessionShieldTest, WithoutTheShieldTheCompositorsEndStillDropsTheMac) {
    FakeCompositor fake;
    auto mac = connectMac("192.168.1.20:52114", &fake);
    fake.emitSessionSignal(1, "Closed", "()");
    EXPECT_TRUE(mac.waitClosed());
    EXPECT_TRUE(
        logs.waitForLine("the compositor ended the remote desktop session, dropping connection"));
    ASSERT_TRUE(test::waitFor([&] { return sessionTasksRunning() == 0; }));
    EXPECT_FALSE(status->get().connected);

    fake.setCreateSessionError("org.freedesktop.DBus.Error.Failed");
    auto refused = connectMac("192.168.1.20:52115", nullptr);
    EXPECT_TRUE(refused.waitClosed());
    EXPECT_TRUE(logs.waitForPrefix("newRemoteDesktop: CreateSession: "));
    EXPECT_EQ(logs.count(pausedLine), 0u);
}

class RecordingBridge : public ClipboardBridge {
  public:
    void setText(std::string text) override {
        std::lock_guard lock(mu);
        received.push_back(std::move(text));
    }
    void close() override { closed = true; }
    std::mutex mu;
    std::vector<std::string> received;
    std::atomic<bool> closed{false};
};

// A bridge for one session that hands everything to `target`, which the test keeps.
Result<std::unique_ptr<ClipboardBridge>> bridgeTo(std::shared_ptr<RecordingBridge> target) {
    struct Handle : ClipboardBridge {
        std::shared_ptr<RecordingBridge> target;
        void setText(std::string t) override { target->setText(std::move(t)); }
        void close() override { target->close(); }
    };
    auto handle = std::make_unique<Handle>();
    handle->target = std::move(target);
    return Result<std::unique_ptr<ClipboardBridge>>(std::move(handle));
}

TEST_F(SessionTest, ClipboardTextFlowsThroughTheBridgeBothWays) {
    FakeCompositor fake;
    auto bridge = std::make_shared<RecordingBridge>();
    OnCopied onCopied;
    server = Server::create(fixedScreenSize(1920, 1080), status,
                            [&](std::shared_ptr<RemoteDesktop> rd, OnCopied send) {
                                EXPECT_TRUE(rd);
                                onCopied = send;
                                return bridgeTo(bridge);
                            });
    auto mac = connectMac("10.0.0.7:1234", &fake);
    mac.send(bytes({'c', 0, 0, 0, 3}) + "abc" + bytes({'c', 0, 0, 0, 0}) + key(0, {0x04}));
    ASSERT_TRUE(fake.waitForCall("NotifyKeyboardKeycode(30, true)", 5s));
    {
        std::lock_guard lock(bridge->mu);
        EXPECT_EQ(bridge->received, (std::vector<std::string>{"abc", ""}));
    }

    // Copies on the PC arrive from several tasks at once; each message stays whole.
    ASSERT_TRUE(onCopied);
    const int writers = 4, each = 25;
    std::vector<std::thread> pool;
    for (int w = 0; w < writers; ++w) {
        pool.emplace_back([&, w] {
            for (int i = 0; i < each; ++i)
                onCopied(std::string(5000 + w, static_cast<char>('a' + w)));
        });
    }
    std::vector<int> counts(writers);
    for (int m = 0; m < writers * each; ++m) {
        std::string header = mac.receive(5);
        ASSERT_EQ(header.size(), 5u);
        ASSERT_EQ(header[0], 'c');
        size_t length = (uint8_t(header[3]) << 8) | uint8_t(header[4]);
        std::string text = mac.receive(length);
        ASSERT_EQ(text.size(), length);
        int w = text[0] - 'a';
        ASSERT_EQ(length, 5000u + w);
        ASSERT_EQ(text, std::string(length, text[0]));
        counts[w]++;
    }
    for (auto& t : pool)
        t.join();
    EXPECT_EQ(counts, std::vector<int>(writers, each));

    mac.close();
    ASSERT_TRUE(test::waitFor([&] { return sessionTasksRunning() == 0; }));
    EXPECT_TRUE(bridge->closed);
}

// Clipboard texts that come faster than they are read: only the newest is offered to the
// compositor, and before the report that follows it, so that a paste finds it.
TEST_F(SessionTest, ABacklogOfClipboardTextsOffersOnlyTheNewestBeforeTheNextReport) {
    FakeCompositor fake;
    auto bridge = std::make_shared<RecordingBridge>();
    server =
        Server::create(fixedScreenSize(1920, 1080), status,
                       [&](std::shared_ptr<RemoteDesktop>, OnCopied) { return bridgeTo(bridge); });
    auto mac = connectMac("10.0.0.7:1234", &fake);
    constexpr int kTexts = 40;
    const auto text = [](int i) { return std::string(64 * 1024, static_cast<char>('A' + i % 26)); };
    std::string burst;
    for (int i = 0; i < kTexts; ++i) {
        const std::string t = text(i);
        const auto length = static_cast<uint32_t>(t.size());
        burst += bytes({'c', static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                        static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)}) +
                 t;
    }
    std::thread writer([&] { mac.send(burst + key(0x00, {0x04}) + key(0x00)); });
    ASSERT_TRUE(fake.waitForCall("NotifyKeyboardKeycode(30, false)", 10s));
    writer.join();
    std::vector<std::string> received;
    {
        std::lock_guard lock(bridge->mu);
        received = bridge->received;
    }
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), text(kTexts - 1)) << "the newest text is the one the PC has";
    EXPECT_LT(received.size(), static_cast<size_t>(kTexts) / 2)
        << "a backlog of texts was offered one by one";
    mac.close();
}

TEST_F(SessionTest, WithoutABridgeClipboardMessagesAreReadInFullAndDropped) {
    FakeCompositor fake;
    auto mac = connectMac("10.0.0.7:1234", &fake);
    EXPECT_TRUE(logs.waitForPrefix("clipboard unavailable: "));
    mac.send(bytes({'c', 0, 0, 0, 5}) + "kmkmk" + key(0, {0x04}));
    ASSERT_TRUE(fake.waitForCall("NotifyKeyboardKeycode(30, true)", 5s));
    EXPECT_EQ(status->get().connected, true);
    mac.close();
}

TEST_F(SessionTest, ARefusedTaskDropsOnlyThatConnection) {
    FakeCompositor fake;
    auto pair = makeStreamPair("10.0.0.9:9");
    {
        test::RefuseThreads refused;
        server->takeOver(pair.agentSide);
    }
    EXPECT_TRUE(pair.macSide.waitClosed());
    EXPECT_TRUE(logs.waitForPrefix("session for 10.0.0.9:9 not started: "));
    EXPECT_FALSE(status->get().connected);
    EXPECT_EQ(sessionTasksRunning(), 0);

    // The next Mac is served as usual.
    auto mac = connectMac("10.0.0.7:1234", &fake);
    EXPECT_TRUE(status->get().connected);
    mac.close();
}

// Macs connecting from several threads at once, each pressing buttons and keys and some
// leaving on their own, while newer ones take over. Whatever the interleaving, one session
// at most is left current until its Mac leaves, every compositor session is started once and
// stopped once, and nothing stays recorded as held.
TEST_F(SessionTest, StressManyMacsTakingOverAtOnceEndEverySessionCleanly) {
    FakeCompositor fake;
    const int threads = 4, each = 8;
    std::mutex macsMu;
    std::vector<test::PeerSocket> macs;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                std::string address = "10.1.";
                address += std::to_string(t) + "." + std::to_string(i) + ":4000";
                auto pair = makeStreamPair(address);
                server->takeOver(pair.agentSide);
                // The screen size, unless a newer Mac has already taken over.
                (void)pair.macSide.receive(5, 2s);
                pair.macSide.send(mouse(0x01) + key(0x02, {0x04, 0x05}) + mouse(0x05, 3, -1));
                if (i % 3 == 2) {
                    pair.macSide.close();  // this Mac leaves by itself
                } else {
                    std::lock_guard lock(macsMu);
                    macs.push_back(std::move(pair.macSide));
                }
            }
        });
    }
    for (auto& thread : pool)
        thread.join();
    ASSERT_TRUE(test::waitFor([&] { return sessionTasksRunning() <= 1; }));

    for (auto& mac : macs)
        mac.close();
    ASSERT_TRUE(test::waitFor([&] { return sessionTasksRunning() == 0; }));
    EXPECT_FALSE(status->get().connected);
    auto held = ServerAccess::heldInput(*server);
    EXPECT_EQ(held.rd, nullptr);
    EXPECT_EQ(held.lastButtons, 0);
    EXPECT_EQ(held.lastModifiers, 0);
    EXPECT_TRUE(held.lastKeys.none());

    // Each compositor session: created and started first, stopped once.
    const int sessions = fake.lastSession();
    EXPECT_GE(sessions, 1);
    for (int id = 1; id <= sessions; ++id) {
        EXPECT_TRUE(fake.waitForOwnerGone(id, 10s)) << "session " << id;
        EXPECT_TRUE(fake.session(id)->stopped) << "session " << id;
        auto calls = fake.callTexts(id);
        ASSERT_GE(calls.size(), 2u) << "session " << id;
        EXPECT_EQ(calls[0], "CreateSession");
        EXPECT_EQ(calls[1], "Start");
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Start"), 1) << "session " << id;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Stop"), 1) << "session " << id;
    }
}

}  // namespace
}  // namespace qv
