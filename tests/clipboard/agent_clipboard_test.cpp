// The clipboard end to end: the real agent binary on the real headless compositor, a paired
// Mac test client on the control channel, and real Wayland clients copying (wl-copy) and
// pasting (wl-paste) on the PC.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "clipboard/clipboard.h"
#include "compositor/remote_desktop.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/headless_mutter.h"
#include "tests/support/mac_client.h"
#include "tests/support/messages.h"
#include "tests/support/private_network.h"
#include "tests/support/wayland_clipboard.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::keyReport;

// A mebibyte of text that is not one byte repeated: lines of numbered words with some
// multi-byte characters, cut to exactly 1,048,576 bytes.
std::string mebibyteOfText(char tag) {
    std::string text;
    for (int line = 0; text.size() < 1048576; ++line)
        text += std::string(1, tag) + " line " + std::to_string(line) + " façade – ok\n";
    text.resize(1048576);
    return text;
}

class AgentClipboard : public testing::Test {
  protected:
    void SetUp() override {
        test::writePairing(home.configDir());
        mutter.emplace(home.path() / "mutter");
        agent.emplace(home.path());
        ASSERT_TRUE(agent->waitUntilListening()) << agent->log();
    }

    // A paired Mac's session whose first key gives the seat its keyboard; returns once
    // wl-clipboard can work and the session's first second is over. The session reads the
    // Mac's messages only once its clipboard is enabled, so once `probe` (a text of the
    // Mac's) can be pasted, that second has begun.
    std::unique_ptr<test::MacClient> startSession(const std::string& probe) {
        auto session = test::startMacSession("127.0.0.1");
        EXPECT_TRUE(session.ok()) << session.error();
        if (!session)
            return nullptr;
        auto mac = std::move(session->mac);
        EXPECT_TRUE(mac->sendKeyboard(keyReport(0x02)).ok());
        EXPECT_TRUE(mac->sendKeyboard(keyReport(0x00)).ok());
        EXPECT_TRUE(test::waitForSeatKeyboard(*mutter, 10s));
        EXPECT_TRUE(mac->sendClipboard(probe).ok());
        EXPECT_TRUE(pastes(probe)) << agent->log();
        std::this_thread::sleep_for(1200ms);
        return mac;
    }

    // Whether a paste gives `text` within a few seconds. Pastes are a few tenths of a
    // second apart: each takes the keyboard focus for a moment, which a copying wl-copy
    // needs too.
    bool pastes(const std::string& text, const std::string& type = "") {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            if (test::waylandPaste(*mutter, type).out == text)
                return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    std::filesystem::path copyDir(const std::string& name) { return home.path() / name; }

    test::TempHome home;
    std::optional<test::HeadlessMutter> mutter;
    std::optional<test::RunningAgent> agent;
};

TEST_F(AgentClipboard, TextFromTheMacIsPastedByAWaylandClient) {
    auto mac = startSession("probe");
    ASSERT_TRUE(mac);
    for (const std::string& text : {std::string("hello from the Mac"), mebibyteOfText('m')}) {
        SCOPED_TRACE(text.size());
        ASSERT_TRUE(mac->sendClipboard(text).ok());
        EXPECT_TRUE(pastes(text)) << agent->log();
        EXPECT_TRUE(pastes(text, "STRING"));
        EXPECT_TRUE(pastes(text, "text/plain;charset=utf-8"));
    }
    // The session's own text is never sent back to the Mac.
    mac->setTimeout(500ms);
    EXPECT_FALSE(mac->readByte().ok());
    EXPECT_TRUE(agent->messages().size() > 0);
    for (const std::string& line : agent->messages())
        EXPECT_EQ(line.rfind("clipboard", 0), std::string::npos) << line;
}

TEST_F(AgentClipboard, TextCopiedOnThePcArrivesAtTheMacAsOneMessage) {
    // What the clipboard held before the session began is not sent to the Mac. The test's
    // own bridge, on a session of its own (whose first key gives the seat its keyboard),
    // shows when that copy stands.
    auto own = RemoteDesktop::open();
    ASSERT_TRUE(own.ok()) << own.error();
    auto seen = std::make_shared<std::vector<std::string>>();
    auto seenMu = std::make_shared<std::mutex>();
    auto watcher = Clipboard::enable(*own, [seen, seenMu](const std::string& text) {
        std::lock_guard lock(*seenMu);
        seen->push_back(text);
    });
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    (*own)->notifyKeyboardKeycode(42, true);
    (*own)->notifyKeyboardKeycode(42, false);
    ASSERT_TRUE(test::waitForSeatKeyboard(*mutter, 10s));
    std::this_thread::sleep_for(1100ms);
    test::WaylandCopy before(*mutter, QV_COPY_SOURCE, copyDir("before"), "from before");
    ASSERT_TRUE(test::waitFor([&] {
        std::lock_guard lock(*seenMu);
        return !seen->empty();
    }));
    (*watcher)->close();

    auto mac = startSession("probe");
    ASSERT_TRUE(mac);
    test::WaylandCopy small(*mutter, QV_COPY_SOURCE, copyDir("small"), "copied on the PC");
    auto received = mac->readClipboard();
    ASSERT_TRUE(received.ok()) << received.error() << agent->log();
    EXPECT_EQ(*received, "copied on the PC");

    const std::string mebibyte = mebibyteOfText('p');
    test::WaylandCopy large(*mutter, QV_COPY_SOURCE, copyDir("large"), mebibyte);
    received = mac->readClipboard();
    ASSERT_TRUE(received.ok()) << received.error();
    EXPECT_EQ(received->size(), mebibyte.size());
    EXPECT_TRUE(*received == mebibyte);

    // One message per copy, and nothing more while the copies stand.
    mac->setTimeout(500ms);
    EXPECT_FALSE(mac->readByte().ok());
    (*own)->close();
}

// A Mac takes over while the first Mac's session is in the middle of reading a copy (whose
// source stalls) and of having its own mebibyte read by the compositor: the new session's
// clipboard works both ways.
TEST_F(AgentClipboard, ATakeOverInTheMiddleOfATransferLeavesTheNewSessionsClipboardWorking) {
    auto first = startSession("first probe");
    ASSERT_TRUE(first);
    test::WaylandCopy stalled(*mutter, QV_COPY_SOURCE, copyDir("stalled"), "never finished",
                              {.stallAfter = 3});
    ASSERT_TRUE(stalled.waitStalled(10s)) << stalled.log();
    ASSERT_TRUE(first->sendClipboard(mebibyteOfText('f')).ok());

    auto second = startSession("second probe");
    ASSERT_TRUE(second);
    EXPECT_TRUE(first->readUntilClosed().ok()) << "the first Mac's connection stayed open";

    ASSERT_TRUE(second->sendClipboard("for the second Mac's paste").ok());
    EXPECT_TRUE(pastes("for the second Mac's paste")) << agent->log();
    test::WaylandCopy copy(*mutter, QV_COPY_SOURCE, copyDir("copy"), "after the take-over");
    auto received = second->readClipboard();
    ASSERT_TRUE(received.ok()) << received.error() << agent->log();
    EXPECT_EQ(*received, "after the take-over");
    EXPECT_FALSE(agent->waitExit(0ms)) << "the agent ended";
}

// A Mac that vanishes (lid closed, network gone) as a copy on the PC is on its way to it:
// keep-alive probing, which ends the session of a Mac that vanished while all was quiet,
// never probes while sent bytes wait for their acknowledgement, and the kernel would try
// them again for a quarter of an hour. The session ends within keep-alive's half a minute.
TEST_F(AgentClipboard, AMacThatVanishesWhileACopyIsOnItsWayIsDroppedAsSoonAsAQuietOne) {
    auto mac = startSession("probe");
    ASSERT_TRUE(mac);
    ASSERT_TRUE(test::setLoopbackUp(false).ok());
    const auto vanished = Clock::now();
    test::WaylandCopy copy(*mutter, QV_COPY_SOURCE, copyDir("copy"), mebibyteOfText('v'));
    const bool dropped = agent->waitForPrefix("client disconnected: ", 60s);
    const auto took = Clock::now() - vanished;
    ASSERT_TRUE(test::setLoopbackUp(true).ok());
    ASSERT_TRUE(dropped) << agent->log();
    EXPECT_LE(took, 45s);
    EXPECT_FALSE(agent->waitExit(0ms)) << "the agent ended";
}

}  // namespace
}  // namespace qv
