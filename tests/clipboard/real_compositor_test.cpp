// The clipboard bridge in this process against the real headless compositor, with real
// Wayland clients copying (wl-copy) and, for the session's way out, the session manager
// serving a Mac over a socket pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "clipboard/clipboard.h"
#include "clipboard/clipboard_testing.h"
#include "core/session.h"
#include "core/session_testing.h"
#include "tests/support/captured_log.h"
#include "tests/support/environment.h"
#include "tests/support/headless_mutter.h"
#include "tests/support/messages.h"
#include "tests/support/session_clipboard.h"
#include "tests/support/socket_stream.h"
#include "tests/support/wayland_clipboard.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The quiet time after enabling that these tests give the bridge (the agent's is a second).
constexpr auto kQuiet = 200ms;

// What onCopied received, in order.
class Copies {
  public:
    void add(const std::string& text) {
        std::lock_guard lock(mu_);
        texts_.push_back(text);
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mu_);
        return texts_;
    }

  private:
    std::mutex mu_;
    std::vector<std::string> texts_;
};

// A keyboard report as the Mac writes it: the tag, then the report. (Appended, not built
// with operator+, which GCC 12 at -O3 warns about wrongly.)
std::string keyboardMessage(uint8_t modifiers) {
    std::string message(1, 'k');
    const auto report = test::keyReport(modifiers);
    message.append(report.begin(), report.end());
    return message;
}

// The Mac's end of a session over a socket pair, as raw bytes, with a view of what is
// waiting unread.
struct MacEnd {
    std::shared_ptr<test::SocketStream> agentSide;
    UniqueFd fd;

    static MacEnd make() {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error("socketpair");
        return MacEnd{std::make_shared<test::SocketStream>(UniqueFd(ends[0]), "10.0.0.7:1234"),
                      UniqueFd(ends[1])};
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    int unread() {
        int n = 0;
        ioctl(fd.get(), FIONREAD, &n);
        return n;
    }
    // Everything until the agent closes its end.
    std::string readToEnd() {
        std::string all;
        char chunk[65536];
        for (;;) {
            ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
            if (n <= 0)
                return all;
            all.append(chunk, static_cast<size_t>(n));
        }
    }
};

class RealCompositorClipboard : public testing::Test {
  protected:
    void SetUp() override { mutter.emplace(home.path()); }
    void TearDown() override {
        EXPECT_TRUE(test::waitFor([] { return clipboardTasksRunning() == 0; }))
            << clipboardTasksRunning() << " bridge tasks still running";
    }

    // A session for a Mac whose first key gives the seat its keyboard; returns once
    // wl-clipboard can work and the session's quiet time is over.
    MacEnd startSession(Server& server) {
        MacEnd mac = MacEnd::make();
        server.takeOver(mac.agentSide);
        char size[5];
        EXPECT_EQ(::recv(mac.fd.get(), size, sizeof size, MSG_WAITALL), 5);
        // The bridge's signal task starts once the compositor has enabled the clipboard.
        EXPECT_TRUE(test::waitFor([] { return clipboardTasksRunning() > 0; }));
        const auto enabled = Clock::now();
        mac.send(keyboardMessage(0x02) + keyboardMessage(0x00));
        EXPECT_TRUE(test::waitForSeatKeyboard(*mutter, 10s));
        std::this_thread::sleep_until(enabled + kQuiet + 50ms);
        return mac;
    }

    test::TempHome home;
    test::CapturedLog logs;
    std::optional<test::HeadlessMutter> mutter;
};

TEST_F(RealCompositorClipboard, ACopyWhoseSourceStallsIsDroppedAfterTheReadLimitAndTheNextArrives) {
    auto rd = RemoteDesktop::open();
    ASSERT_TRUE(rd.ok()) << rd.error();
    auto copies = std::make_shared<Copies>();
    auto bridge = Clipboard::enable(*rd, [copies](const std::string& text) { copies->add(text); },
                                    {.read = 1000ms, .quietAfterEnable = kQuiet});
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    const auto enabled = Clock::now();
    (*rd)->notifyKeyboardKeycode(42, true);
    (*rd)->notifyKeyboardKeycode(42, false);
    ASSERT_TRUE(test::waitForSeatKeyboard(*mutter, 10s));
    std::this_thread::sleep_until(enabled + kQuiet + 50ms);

    // No read of this copy can begin before it is made: the time from here is a lower bound
    // of the read's, however late the test sees each step on a busy machine.
    const auto copied = Clock::now();
    test::WaylandCopy stalled(*mutter, QV_COPY_SOURCE, home.path() / "stalled", "never finished",
                              {.stallAfter = 5});
    // The bridge's read starts; its source never finishes (wl-copy serves one paste at a
    // time, and the first it serves stalls), so the read ends at its limit, with nothing.
    ASSERT_TRUE(stalled.waitStalled(10s)) << stalled.log();
    ASSERT_TRUE(test::waitFor([] { return clipboardTasksRunning() == 2; }, 10s));
    ASSERT_TRUE(test::waitFor([] { return clipboardTasksRunning() == 1; }, 10s));
    EXPECT_GE(Clock::now() - copied, 1000ms) << "the read ended before its limit";
    EXPECT_TRUE(copies->all().empty());

    test::WaylandCopy next(*mutter, QV_COPY_SOURCE, home.path() / "next", "the next copy");
    ASSERT_TRUE(test::waitFor([&] { return !copies->all().empty(); }, 10s)) << next.log();
    EXPECT_EQ(copies->all(), std::vector<std::string>{"the next copy"});
    EXPECT_TRUE(logs.linesStartingWith("clipboard").empty());

    (*bridge)->close();
    (*rd)->close();
}

// Applications that paste and never read hold four writes; further pastes end at once for the
// pasting application, with nothing, and once the four readers have gone pastes are written
// whole again.
TEST_F(RealCompositorClipboard, PastesBeyondFourBeingWrittenEndAtOnceForThePastingApplication) {
    auto rd = RemoteDesktop::open();
    ASSERT_TRUE(rd.ok()) << rd.error();
    auto bridge = Clipboard::enable(*rd, [](const std::string&) {},
                                    {.write = 120s, .quietAfterEnable = kQuiet});
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    (*rd)->notifyKeyboardKeycode(42, true);
    (*rd)->notifyKeyboardKeycode(42, false);
    ASSERT_TRUE(test::waitForSeatKeyboard(*mutter, 10s));

    // Far more than the pipes on the way hold.
    const std::string text(1048576, 'p');
    (*bridge)->setText(text);
    auto whole = test::waylandPaste(*mutter);
    ASSERT_EQ(whole.out.size(), text.size()) << whole.err;
    ASSERT_TRUE(test::waitFor([] { return clipboardTasksRunning() == 1; }));

    // wl-paste into a pipe that the test holds open and never reads.
    struct StuckPaste {
        UniqueFd readEnd;
        std::optional<test::ChildService> paste;
    };
    std::deque<StuckPaste> stuck;  // never moved: each holds a running child
    auto startStuckPaste = [&] {
        const auto fifo = home.path() / ("stuck" + std::to_string(stuck.size()));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        StuckPaste& paste = stuck.emplace_back();
        paste.readEnd = UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(paste.readEnd.valid());
        paste.paste.emplace(std::vector<std::string>{"wl-paste", "--no-newline"},
                            mutter->clientEnvironment(), fifo);
    };
    // The bridge's task count once it has held still for half a second: the compositor's
    // own clipboard manager reads the Mac's text too, at a time of its choosing, and that
    // read finishes at once.
    auto settledTasks = [] {
        return test::waitUntilSettled([] { return int64_t{clipboardTasksRunning()}; }, 500ms, 20s)
            .value_or(-1);
    };
    // Until the signal task and four writes that cannot finish hold: a stuck paste that met
    // the manager's read beside three others has ended empty, and another takes its place.
    for (int i = 0; i < 4; ++i)
        startStuckPaste();
    while (settledTasks() < 5 && stuck.size() < 8)
        startStuckPaste();
    ASSERT_EQ(settledTasks(), 5);

    for (int i = 0; i < 2; ++i) {
        auto ended = test::waylandPaste(*mutter, "", 20s);
        EXPECT_NE(ended.exitStatus, -1) << "the paste was left waiting";
        EXPECT_EQ(ended.out, "");
    }
    EXPECT_EQ(clipboardTasksRunning(), 5);
    EXPECT_EQ(logs.linesStartingWith("clipboard"),
              std::vector<std::string>{
                  "clipboard paste ended empty: 4 pastes are being written already"});

    // The readers go: their writes fail, and the next paste gets the text whole.
    for (auto& s : stuck)
        s.readEnd.reset();
    EXPECT_TRUE(test::waitFor([] { return clipboardTasksRunning() == 1; }, 20s))
        << clipboardTasksRunning();
    whole = test::waylandPaste(*mutter);
    EXPECT_EQ(whole.out.size(), text.size()) << whole.err;

    (*bridge)->close();
    (*rd)->close();
}

// A Mac that stops reading while a copy is sent to it blocks that send; the session's way
// out must still run at once (and release what the Mac held), and the blocked send ends.
TEST_F(RealCompositorClipboard, AMacThatStopsReadingWhileThePcCopiesDoesNotHoldUpTheWayOut) {
    auto status = std::make_shared<ConnectionStatus>();
    auto server = Server::create(fixedScreenSize(1920, 1080), status,
                                 test::sessionClipboard({.quietAfterEnable = kQuiet}));
    MacEnd mac = startSession(*server);

    const std::string mebibyte(1048576, 'p');
    test::WaylandCopy copy(*mutter, QV_COPY_SOURCE, home.path() / "copy", mebibyte);
    // The message starts to arrive; far more than a socket holds, it cannot finish.
    ASSERT_TRUE(test::waitFor([&] { return mac.unread() > 0; }, 10s)) << copy.log();
    mac.send(keyboardMessage(0x02));  // the Mac holds Shift down

    mac.send("\xff");
    ASSERT_TRUE(test::waitFor([&] { return sessionTasksRunning() == 0; }, 5s))
        << "the way out waited for the blocked send";
    EXPECT_TRUE(logs.waitForLine("unknown message tag 0xff, dropping connection"));
    EXPECT_FALSE(status->get().connected);
    EXPECT_EQ(ServerAccess::heldInput(*server).lastModifiers, 0);
    EXPECT_EQ(ServerAccess::heldInput(*server).rd, nullptr);
    // The send failed on the closed connection; nothing of the bridge goes on.
    EXPECT_TRUE(test::waitFor([] { return clipboardTasksRunning() == 0; }));
    const std::string received = mac.readToEnd();
    EXPECT_LT(received.size(), mebibyte.size() + 5);
    EXPECT_EQ(received.substr(0, 5), test::bytes({'c', 0, 0x10, 0, 0}));
}

// A copy still being read when the session ends finishes (its source ends) after the Mac,
// the session and the session manager are all gone: it reaches nobody and touches nothing
// of theirs (which AddressSanitizer would show).
TEST_F(RealCompositorClipboard, ACopyStillBeingReadWhenTheSessionEndsReachesNobody) {
    auto status = std::make_shared<ConnectionStatus>();
    auto server = Server::create(fixedScreenSize(1920, 1080), status,
                                 test::sessionClipboard({.quietAfterEnable = kQuiet}));
    MacEnd mac = startSession(*server);

    test::WaylandCopy copy(*mutter, QV_COPY_SOURCE, home.path() / "copy", "late text",
                           {.stallAfter = 4});
    ASSERT_TRUE(copy.waitStalled(10s)) << copy.log();
    // The signal task and the read.
    ASSERT_TRUE(test::waitFor([] { return clipboardTasksRunning() == 2; }, 10s));

    mac.send("\xff");
    ASSERT_TRUE(test::waitFor([&] { return sessionTasksRunning() == 0; }, 5s));
    server.reset();
    const std::string received = mac.readToEnd();
    mac.fd.reset();
    mac.agentSide.reset();

    copy.endStalledWriters();
    EXPECT_TRUE(test::waitFor([] { return clipboardTasksRunning() == 0; }));
    EXPECT_EQ(received, "");
}

}  // namespace
}  // namespace qv
