// The clipboard bridge against the tests' own compositor, which shows what the real one
// cannot be made to do on demand: exact offers in every form, malformed signals, reads that
// hold, pastes that never drain, refusals, and the exact calls the bridge makes.
#include <dirent.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bus_testing.h"
#include "clipboard/clipboard.h"
#include "clipboard/clipboard_testing.h"
#include "compositor/remote_desktop_names.h"
#include "tests/support/bus_names.h"
#include "tests/support/captured_log.h"
#include "tests/support/environment.h"
#include "tests/support/fake_compositor.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeCompositor;
using test::FakeCompositorOptions;
using test::FakeSelection;

// The quiet time after enabling that these tests give the bridge (the agent's is a second).
constexpr auto kQuiet = 200ms;

const std::string kAnnouncement =
    "SetSelection({'mime-types': <['text/plain;charset=utf-8', 'UTF8_STRING', 'text/plain', "
    "'STRING', 'TEXT']>})";

// What onCopied received, in order.
class Copies {
  public:
    void add(const std::string& text) {
        std::lock_guard lock(mu_);
        texts_.push_back(text);
        changed_.notify_all();
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mu_);
        return texts_;
    }
    bool waitForCount(size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, timeout, [&] { return texts_.size() >= count; });
    }

  private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
};

size_t openDescriptors() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++count;
        closedir(dir);
    }
    return count;
}

std::vector<std::string> mimeTypesOf(const std::vector<test::FakeSelectionRead>& reads,
                                     size_t from = 0) {
    std::vector<std::string> types;
    for (size_t i = from; i < reads.size(); ++i)
        types.push_back(reads[i].mimeType);
    return types;
}

class ClipboardBridgeTest : public testing::Test {
  protected:
    void SetUp() override {
        auto opened = RemoteDesktop::open();
        ASSERT_TRUE(opened.ok()) << opened.error();
        rd = std::move(opened).value();
        session = fake.lastSession();
    }

    void TearDown() override {
        bridge.reset();  // closes it
        // Nothing of a closed bridge may go on running: not its signal task, no read, no write.
        EXPECT_TRUE(test::waitFor([] { return clipboardTasksRunning() == 0; }))
            << clipboardTasksRunning() << " bridge tasks still running";
        if (rd)
            rd->close();
    }

    // With the tests' short quiet time unless `limits` asks for another.
    void enable(ClipboardLimits limits = {.quietAfterEnable = kQuiet}) {
        enableCalled = Clock::now();
        auto enabled = Clipboard::enable(
            rd, [copies = copies](const std::string& text) { copies->add(text); }, limits);
        ASSERT_TRUE(enabled.ok()) << enabled.error();
        enableReturned = Clock::now();
        bridge = std::move(enabled).value();
    }

    // Owner changes in the quiet time after enabling are ignored; this waits it out.
    void waitOutQuietTime() { std::this_thread::sleep_until(enableReturned + kQuiet + 50ms); }

    // A PC copy of `text` with the usual types, and its arrival.
    void copyAndExpectArrival(const std::string& text) {
        fake.copy(session, FakeSelection{.content = text});
        ASSERT_TRUE(test::waitFor([&] {
            auto all = copies->all();
            return !all.empty() && all.back() == text;
        })) << "the copy of "
            << text << " never arrived";
    }

    size_t callsNamed(const std::string& prefix) {
        size_t n = 0;
        for (const auto& call : fake.calls())
            n += call.text.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    test::TempHome home;
    test::PrivateBus bus{home.path()};
    test::CapturedLog logs;
    FakeCompositor fake;
    std::shared_ptr<RemoteDesktop> rd;
    int session = 0;
    std::shared_ptr<Copies> copies = std::make_shared<Copies>();
    std::unique_ptr<Clipboard> bridge;
    Clock::time_point enableCalled;
    Clock::time_point enableReturned;
};

TEST(ChooseTextMimeType, TakesTheFirstPreferredTypeOfferedIgnoringCaseAsOffered) {
    struct Case {
        std::vector<std::string> offered;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {{"TEXT", "text/plain;charset=UTF-8"}, "text/plain;charset=UTF-8"},
        {{"STRING", "text/plain", "UTF8_STRING"}, "UTF8_STRING"},
        {{"text/PLAIN", "Text/Plain"}, "text/PLAIN"},
        {{"image/png", "text/html"}, std::nullopt},
        {{}, std::nullopt},
        {{"text/plain;charset=utf-16"}, std::nullopt},
        {{"STRİNG"}, std::nullopt},  // a dotted capital I folds to no single letter
        {{"ſtring"}, "ſtring"},      // a long s folds to s
        {{"text/plain ", "TEXT"}, "TEXT"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chooseTextMimeType(c.offered), c.chosen) << testing::PrintToString(c.offered);
    }
}

TEST_F(ClipboardBridgeTest, EnablesWithAnEmptyDictionaryOnTheSessionsOwnConnection) {
    enable();
    EXPECT_EQ(fake.callTexts(session),
              (std::vector<std::string>{"CreateSession", "Start", "EnableClipboard({})"}));
    EXPECT_EQ(fake.calls().back().sender, BusConnectionAccess::uniqueName(rd->bus()));
    EXPECT_TRUE(fake.session(session)->clipboardEnabled);
}

TEST_F(ClipboardBridgeTest, TextFromTheMacIsAnnouncedAsTheFiveTypesAndEveryPasteGetsItsBytes) {
    enable();
    bridge->setText("hello");
    ASSERT_TRUE(fake.waitForCall(kAnnouncement, 5s));

    // The type asked for changes nothing: every paste gets the same bytes.
    for (const std::string type :
         {"UTF8_STRING", "STRING", "text/plain;charset=utf-8", "TEXT", "image/png"}) {
        const uint32_t serial = fake.requestTransfer(session, type);
        auto transfer = fake.waitForTransfer(serial, 5s);
        ASSERT_TRUE(transfer) << type;
        EXPECT_EQ(transfer->written, "hello") << type;
        const std::string done = "SelectionWriteDone(" + std::to_string(serial) + ", true)";
        EXPECT_TRUE(fake.waitForCall(done, 5s)) << type;
    }
    auto texts = fake.callTexts(session);
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 3, texts.begin() + 6),
              (std::vector<std::string>{kAnnouncement, "SelectionWrite(1)",
                                        "SelectionWriteDone(1, true)"}));

    // Every message from the Mac sets the selection again, even with the same text; the
    // session's own selection is never read back.
    bridge->setText("hello");
    bridge->setText("");
    ASSERT_TRUE(test::waitFor([&] { return callsNamed("SetSelection(") == 3; }));
    const uint32_t serial = fake.requestTransfer(session, "UTF8_STRING");
    auto transfer = fake.waitForTransfer(serial, 5s);
    ASSERT_TRUE(transfer);
    EXPECT_EQ(transfer->written, "");
    EXPECT_TRUE(fake.waitForCall("SelectionWriteDone(6, true)", 5s));
    EXPECT_TRUE(fake.selectionReads().empty());
    EXPECT_TRUE(copies->all().empty());
}

TEST_F(ClipboardBridgeTest, APasteOfAMebibyteIsWrittenWhole) {
    enable();
    const std::string text(1048576, 'm');
    bridge->setText(text);
    ASSERT_TRUE(fake.waitForCall(kAnnouncement, 5s));
    const uint32_t serial = fake.requestTransfer(session, "text/plain;charset=utf-8");
    auto transfer = fake.waitForTransfer(serial, 10s);
    ASSERT_TRUE(transfer);
    EXPECT_EQ(transfer->written.size(), text.size());
    EXPECT_TRUE(transfer->written == text);
    EXPECT_TRUE(fake.waitForCall("SelectionWriteDone(1, true)", 5s));
}

TEST_F(ClipboardBridgeTest, APasteWhoseReaderStopsDrainingFailsAtTheWriteLimit) {
    enable(ClipboardLimits{.write = 400ms, .quietAfterEnable = kQuiet});
    bridge->setText(std::string(1048576, 'x'));
    ASSERT_TRUE(fake.waitForCall(kAnnouncement, 5s));
    const auto asked = Clock::now();
    fake.requestTransfer(session, "UTF8_STRING", /*drain=*/false);
    ASSERT_TRUE(fake.waitForCall("SelectionWriteDone(1, false)", 5s));
    EXPECT_GE(Clock::now() - asked, 400ms);
    // The bridge goes on: the next paste is served (a short text, which no write limit
    // can cut, however slow the machine).
    bridge->setText("the next text");
    const uint32_t serial = fake.requestTransfer(session, "UTF8_STRING");
    auto transfer = fake.waitForTransfer(serial, 10s);
    ASSERT_TRUE(transfer);
    EXPECT_EQ(transfer->written, "the next text");
    EXPECT_TRUE(fake.waitForCall("SelectionWriteDone(" + std::to_string(serial) + ", true)", 5s));
}

TEST_F(ClipboardBridgeTest, BeyondFourPastesBeingWrittenAPasteEndsAtOnceEmpty) {
    // Pastes that never read: each write waits for its limit, which this test never reaches.
    enable(ClipboardLimits{.write = 120s, .quietAfterEnable = kQuiet});
    bridge->setText(std::string(1048576, 'x'));
    ASSERT_TRUE(fake.waitForCall(kAnnouncement, 5s));
    for (int i = 0; i < 4; ++i)
        fake.requestTransfer(session, "UTF8_STRING", /*drain=*/false);
    // The signal task and four writes.
    ASSERT_TRUE(test::waitFor([] { return clipboardTasksRunning() == 5; }));

    for (int i = 0; i < 2; ++i) {
        const uint32_t serial = fake.requestTransfer(session, "UTF8_STRING");
        auto transfer = fake.waitForTransfer(serial, 10s);
        ASSERT_TRUE(transfer) << "paste " << serial << " was left waiting";
        EXPECT_EQ(transfer->written, "");
        EXPECT_TRUE(
            fake.waitForCall("SelectionWriteDone(" + std::to_string(serial) + ", false)", 5s));
    }
    EXPECT_EQ(clipboardTasksRunning(), 5);
    EXPECT_EQ(logs.linesStartingWith("clipboard"),
              std::vector<std::string>{
                  "clipboard paste ended empty: 4 pastes are being written already"});

    // Closing wakes the four, which fail.
    bridge->close();
    EXPECT_TRUE(test::waitFor([] { return clipboardTasksRunning() == 0; }));
    for (uint32_t serial = 1; serial <= 4; ++serial) {
        EXPECT_TRUE(
            fake.waitForCall("SelectionWriteDone(" + std::to_string(serial) + ", false)", 5s));
    }
}

// The edge cases of a PC copy, one after another on one bridge. After each, a plain copy
// follows as a marker: signals are handled in order and reads one at a time, so once the
// marker has arrived, whatever the case led to has happened.
TEST_F(ClipboardBridgeTest, CopiesOnThePcAreReadOnlyAsTheirTextTypeAndOnlyWhenTheyFit) {
    struct Case {
        std::string name;
        std::string member;
        std::string arguments;
        std::string content;                // what reading the copy yields
        std::optional<std::string> readAs;  // nullopt: not read at all
        bool arrives = false;
        bool readerStopsEarly = false;  // the bridge closes before the copy is all written
    };
    const std::string owner = "SelectionOwnerChanged";
    auto offer = [](const std::string& types, const std::string& sessionIsOwner = "false") {
        return "({'mime-types': <" + types + ">, 'session-is-owner': <" + sessionIsOwner + ">},)";
    };
    const std::string mebibyte(1048576, 'a');
    const Case cases[] = {
        {"types wrapped in a struct, as Mutter 43 sends them", owner,
         offer("(['text/plain', 'UTF8_STRING'],)"), "wrapped", "UTF8_STRING", true},
        {"types as a bare array, as Mutter 51's clipboard interface sends them", owner,
         offer("['STRING', 'text/plain']"), "bare", "text/plain", true},
        {"TEXT, then the first preferred type with an upper-case charset", owner,
         offer("['TEXT', 'text/plain;charset=UTF-8']"), "upper", "text/plain;charset=UTF-8", true},
        {"a type that matches only ignoring case, passed on as offered", owner,
         offer("(['Utf8_String'],)"), "folded", "Utf8_String", true},
        {"an image only", owner, offer("(['image/png'],)"), "png", std::nullopt, false},
        {"no mime-types option", owner, "({'session-is-owner': <false>},)", "none", std::nullopt,
         false},
        {"types as a struct of a string", owner, offer("('text/plain',)"), "s", std::nullopt,
         false},
        {"types as a struct of two arrays", owner, offer("(['TEXT'], ['TEXT'])"), "two",
         std::nullopt, false},
        {"types as numbers", owner, offer("[1, 2]"), "ai", std::nullopt, false},
        {"the session's own text", owner, offer("(['text/plain'],)", "true"), "own", std::nullopt,
         false},
        {"session-is-owner that is not a boolean", owner, offer("(['TEXT'],)", "'yes'"), "yes",
         "TEXT", true},
        {"exactly 1,048,576 bytes", owner, offer("(['text/plain'],)"), mebibyte, "text/plain",
         true},
        {"1,048,577 bytes", owner, offer("(['text/plain'],)"), mebibyte + "b", "text/plain", false},
        {"three mebibytes", owner, offer("(['text/plain'],)"), std::string(3 * 1048576, 'c'),
         "text/plain", false, true},
        {"nothing at all", owner, offer("(['text/plain'],)"), "", "text/plain", false},
        {"an owner change without arguments", owner, "()", "x", std::nullopt, false},
        {"options that are not a dictionary", owner, "('text/plain',)", "x", std::nullopt, false},
        {"a transfer request without a serial", "SelectionTransfer", "('TEXT',)", "x", std::nullopt,
         false},
        {"a transfer request of another shape", "SelectionTransfer", "(7,)", "x", std::nullopt,
         false},
        {"a signal the bridge does not know", "Closed", "()", "x", std::nullopt, false},
    };
    enable();
    waitOutQuietTime();
    const size_t descriptorsBefore = openDescriptors();
    int marker = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t readsBefore = fake.selectionReads().size();
        const size_t copiesBefore = copies->all().size();
        fake.setSelection(FakeSelection{.content = c.content});
        fake.emitSessionSignal(session, c.member, c.arguments);
        if (c.readAs) {
            ASSERT_TRUE(fake.waitForEndedReads(readsBefore + 1, 10s));
        }
        const std::string markerText = "marker " + std::to_string(++marker);
        copyAndExpectArrival(markerText);

        auto reads = fake.selectionReads();
        std::vector<std::string> expectedReads;
        if (c.readAs)
            expectedReads.push_back(*c.readAs);
        expectedReads.push_back("text/plain;charset=utf-8");
        EXPECT_EQ(mimeTypesOf(reads, readsBefore), expectedReads);
        if (c.readAs) {
            // At most one byte past the limit is read; then the descriptor is closed.
            EXPECT_EQ(reads[readsBefore].readerClosed, c.readerStopsEarly);
        }
        auto arrived = copies->all();
        ASSERT_EQ(arrived.size(), copiesBefore + (c.arrives ? 2 : 1));
        if (c.arrives) {
            EXPECT_EQ(arrived[copiesBefore].size(), c.content.size());
            EXPECT_TRUE(arrived[copiesBefore] == c.content);
        }
        EXPECT_EQ(callsNamed("SelectionWrite"), 0u);
    }
    // Every descriptor that the bridge was handed is closed: the last copy's read closes its
    // pipe just after the text went to the Mac, so a moment is allowed.
    EXPECT_TRUE(test::waitFor([&] { return openDescriptors() == descriptorsBefore; }, 5s))
        << openDescriptors() << " descriptors open, " << descriptorsBefore << " before";
    EXPECT_TRUE(logs.linesStartingWith("clipboard").empty());
}

// Mutter 51's sessions also implement org.gnome.Mutter.Clipboard and send every clipboard
// signal on both interfaces, there with "mime-types" as a bare array. The bridge reads a copy
// once, whichever comes first, even on a connection whose match rules take both.
TEST_F(ClipboardBridgeTest, ACopyAnnouncedOnBothInterfacesIsReadOnce) {
    constexpr const char* kClipboardInterface = "org.gnome.Mutter.Clipboard";
    ASSERT_TRUE(
        rd->bus().addMatch("type='signal',interface='" + std::string(kClipboardInterface) + "'"));
    enable();
    waitOutQuietTime();
    struct Announcement {
        const char* interface;
        const char* arguments;
    };
    const Announcement onSession{
        kRemoteDesktopSessionInterface,
        "({'mime-types': <(['text/plain'],)>, 'session-is-owner': <false>},)"};
    const Announcement onClipboard{
        kClipboardInterface, "({'mime-types': <['text/plain']>, 'session-is-owner': <false>},)"};
    const std::pair<Announcement, Announcement> orders[] = {{onSession, onClipboard},
                                                            {onClipboard, onSession}};
    int n = 0;
    for (const auto& [first, second] : orders) {
        SCOPED_TRACE(first.interface);
        const std::string content = "told twice " + std::to_string(++n);
        const size_t readsBefore = fake.selectionReads().size();
        const size_t copiesBefore = copies->all().size();
        fake.setSelection(FakeSelection{.content = content});
        fake.emitSessionSignal(session, first.interface, "SelectionOwnerChanged", first.arguments);
        fake.emitSessionSignal(session, second.interface, "SelectionOwnerChanged",
                               second.arguments);
        ASSERT_TRUE(test::waitFor([&] { return copies->all().size() > copiesBefore; }));
        // Signals are handled in order and reads one at a time: once this copy has arrived,
        // a second read of the one before would have too.
        copyAndExpectArrival("marker " + std::to_string(n));
        EXPECT_EQ(mimeTypesOf(fake.selectionReads(), readsBefore),
                  (std::vector<std::string>{"text/plain", "text/plain;charset=utf-8"}));
        auto arrived = copies->all();
        EXPECT_EQ(std::vector<std::string>(arrived.begin() + copiesBefore, arrived.end()),
                  (std::vector<std::string>{content, "marker " + std::to_string(n)}));
    }
}

TEST_F(ClipboardBridgeTest, OwnerChangesInTheQuietTimeAreIgnored) {
    // What the clipboard held before the session: announced while enabling, never sent. A
    // quiet time longer than the other tests' leaves room for a copy well inside it.
    constexpr auto quiet = 800ms;
    fake.setSelection(FakeSelection{.content = "from before"});
    enable({.quietAfterEnable = quiet});
    std::this_thread::sleep_until(enableCalled + quiet / 4);
    fake.copy(session, FakeSelection{.content = "inside the quiet time"});
    // Enabling began before, and so the quiet time after it has not passed yet (with room
    // for the signal's way to the bridge).
    ASSERT_LT(Clock::now() - enableCalled, quiet / 2);
    std::this_thread::sleep_until(enableReturned + quiet + 50ms);
    fake.copy(session, FakeSelection{.content = "after it"});
    ASSERT_TRUE(copies->waitForCount(1));
    EXPECT_EQ(copies->all(), std::vector<std::string>{"after it"});
    EXPECT_EQ(fake.selectionReads().size(), 1u);
}

// Another program on the session bus announces a copy on the session's path, to every
// listener and straight to the bridge's connection, forty times: the bridge reads nothing for
// it, and its queue, which holds sixteen, is still free for the compositor's own copy.
TEST_F(ClipboardBridgeTest, OwnerChangesFromAnyoneButTheCompositorAreIgnored) {
    enable();
    waitOutQuietTime();
    fake.setSelection(FakeSelection{.content = "planted"});
    auto forger = BusConnection::open(BusType::Session);
    ASSERT_TRUE(forger.ok()) << forger.error();
    for (int i = 0; i < 40; ++i) {
        test::emitSignalFrom(
            **forger, i % 2 == 0 ? std::string() : BusConnectionAccess::uniqueName(rd->bus()),
            rd->session().path, "org.gnome.Mutter.RemoteDesktop.Session", "SelectionOwnerChanged",
            g_variant_new_parsed("({'mime-types': <(['text/plain;charset=utf-8'],)>, "
                                 "'session-is-owner': <false>},)"));
    }
    copyAndExpectArrival("the compositor's own");
    EXPECT_EQ(copies->all(), std::vector<std::string>{"the compositor's own"});
    EXPECT_EQ(fake.selectionReads().size(), 1u);
}

// The compositor serves one read per session at a time. Copies that come while a read runs
// leave only the newest to be read when it ends, so the Mac ends up with the newest copy.
TEST_F(ClipboardBridgeTest, ReadsRunOneAtATimeAndOnlyTheNewestWaitingCopyIsReadNext) {
    enable();
    waitOutQuietTime();
    fake.copy(session, FakeSelection{.content = "first copy", .holdAfter = 5});
    ASSERT_TRUE(test::waitFor([&] {
        auto reads = fake.selectionReads();
        return !reads.empty() && reads[0].written == 5;
    }));
    fake.copy(session, FakeSelection{.mimeTypes = {"TEXT"}, .content = "second copy"});
    fake.copy(session, FakeSelection{.mimeTypes = {"STRING"}, .content = "third copy"});
    // Signals are handled in order: once this paste is being answered, both copies have
    // been seen.
    fake.requestTransfer(session, "TEXT");
    ASSERT_TRUE(fake.waitForCall("SelectionWriteDone(1, true)", 5s));
    EXPECT_EQ(fake.selectionReads().size(), 1u);

    fake.releaseSelectionReads();
    ASSERT_TRUE(copies->waitForCount(2));
    EXPECT_EQ(copies->all(), (std::vector<std::string>{"first copy", "third copy"}));
    EXPECT_EQ(mimeTypesOf(fake.selectionReads()),
              (std::vector<std::string>{"text/plain;charset=utf-8", "STRING"}));
    for (const auto& call : fake.calls())
        EXPECT_EQ(call.error, "") << call.text;

    // A copy of the Mac's own text while a read runs leaves nothing to read after it.
    fake.copy(session, FakeSelection{.content = "fourth copy", .holdAfter = 2});
    ASSERT_TRUE(test::waitFor([&] { return fake.selectionReads().size() == 3; }));
    fake.copy(session, FakeSelection{.mimeTypes = {"TEXT"}, .content = "fifth copy"});
    // Once this paste is answered, the fifth copy has been seen, before the Mac's text.
    const uint32_t serial = fake.requestTransfer(session, "TEXT");
    ASSERT_TRUE(fake.waitForCall("SelectionWriteDone(" + std::to_string(serial) + ", true)", 5s));
    bridge->setText("from the Mac");
    ASSERT_TRUE(fake.waitForCall(kAnnouncement, 5s));
    fake.releaseSelectionReads();
    ASSERT_TRUE(copies->waitForCount(3));
    copyAndExpectArrival("sixth copy");
    EXPECT_EQ(copies->all(),
              (std::vector<std::string>{"first copy", "third copy", "fourth copy", "sixth copy"}));
    EXPECT_EQ(fake.selectionReads().size(), 4u);
}

TEST_F(ClipboardBridgeTest, ACopyWhoseSourceStallsIsDroppedAtTheReadLimitAndTheNextIsRead) {
    enable(ClipboardLimits{.read = 500ms, .quietAfterEnable = kQuiet});
    waitOutQuietTime();
    const auto copied = Clock::now();
    fake.copy(session, FakeSelection{.content = "never finished", .holdAfter = 5});
    ASSERT_TRUE(test::waitFor([&] { return fake.selectionReads().size() == 1; }));
    fake.copy(session, FakeSelection{.mimeTypes = {"TEXT"}, .content = "next copy"});
    ASSERT_TRUE(copies->waitForCount(1));
    EXPECT_GE(Clock::now() - copied, 500ms);
    EXPECT_EQ(copies->all(), std::vector<std::string>{"next copy"});
    ASSERT_TRUE(fake.waitForEndedReads(2, 5s));
    auto reads = fake.selectionReads();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_TRUE(reads[0].ended);
    EXPECT_TRUE(reads[0].readerClosed);
    EXPECT_EQ(reads[1].mimeType, "TEXT");
    EXPECT_TRUE(logs.linesStartingWith("clipboard").empty());
}

TEST_F(ClipboardBridgeTest, AfterCloseNoSignalReachesATaskAndAReadUnderWayIsDropped) {
    enable();
    waitOutQuietTime();
    fake.copy(session, FakeSelection{.content = "held while closing", .holdAfter = 4});
    ASSERT_TRUE(test::waitFor([&] {
        auto reads = fake.selectionReads();
        return !reads.empty() && reads[0].written == 4;
    }));
    const auto closing = Clock::now();
    bridge->close();
    EXPECT_LT(Clock::now() - closing, 100ms) << "close waited";
    // The read gives up at once (long before its limit) and its task ends with the signal task.
    ASSERT_TRUE(fake.waitForEndedReads(1, 2s));
    EXPECT_TRUE(fake.selectionReads()[0].readerClosed);
    ASSERT_TRUE(test::waitFor([] { return clipboardTasksRunning() == 0; }, 2s));

    fake.releaseSelectionReads();
    const size_t callsBefore = fake.calls().size();
    fake.requestTransfer(session, "TEXT");
    fake.copy(session, FakeSelection{.content = "after close"});
    // A round trip on the same connection: the signals have been delivered to it.
    ASSERT_TRUE(rd->bus()
                    .call(rd->session(), "Start", nullptr, nullptr)
                    .error()
                    .message()
                    .find("Already started") != std::string::npos);
    EXPECT_FALSE(test::waitFor([&] { return fake.calls().size() > callsBefore + 1; }, 300ms));
    EXPECT_EQ(clipboardTasksRunning(), 0);
    EXPECT_TRUE(copies->all().empty());
    bridge->close();  // a second close does nothing
}

// close() never waits, not even for a copy that is being handed over right then; that
// hand-over finishes on its own, holding what it needs.
TEST_F(ClipboardBridgeTest, CloseDoesNotWaitForACopyBeingHandedOver) {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    auto blocked = std::make_shared<Copies>();
    enableCalled = Clock::now();
    auto enabled = Clipboard::enable(rd,
                                     [&, blocked](const std::string& text) {
                                         std::unique_lock lock(mu);
                                         entered = true;
                                         cv.notify_all();
                                         cv.wait(lock, [&] { return release; });
                                         blocked->add(text);
                                     },
                                     {.quietAfterEnable = kQuiet});
    ASSERT_TRUE(enabled.ok()) << enabled.error();
    bridge = std::move(enabled).value();
    std::this_thread::sleep_until(enableCalled + kQuiet + 50ms);
    fake.copy(session, FakeSelection{.content = "in flight"});
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
    }
    const auto closing = Clock::now();
    bridge.reset();
    EXPECT_LT(Clock::now() - closing, 100ms) << "close waited for onCopied";
    // Only the read is left, inside onCopied.
    EXPECT_TRUE(test::waitFor([] { return clipboardTasksRunning() == 1; }));
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(blocked->waitForCount(1));
    EXPECT_TRUE(test::waitFor([] { return clipboardTasksRunning() == 0; }));
}

TEST_F(ClipboardBridgeTest, RefusedCallsAreLoggedAndNothingIsRetried) {
    enable();
    waitOutQuietTime();
    // A paste whose serial the compositor does not know: no SelectionWriteDone follows.
    fake.emitSessionSignal(session, "SelectionTransfer", "('TEXT', uint32 99)");
    ASSERT_TRUE(logs.waitForPrefix("clipboard write: "));
    // An owner change with no selection left to read.
    fake.setSelection(std::nullopt);
    fake.emitSessionSignal(session, "SelectionOwnerChanged",
                           "({'mime-types': <['TEXT']>, 'session-is-owner': <false>},)");
    ASSERT_TRUE(logs.waitForPrefix("clipboard read: "));
    // Text from the Mac once the compositor's clipboard is off.
    ASSERT_TRUE(rd->bus().call(rd->session(), "DisableClipboard", nullptr, nullptr).ok());
    bridge->setText("refused");
    ASSERT_TRUE(logs.waitForPrefix("clipboard set: "));

    EXPECT_EQ(logs.linesStartingWith("clipboard"),
              (std::vector<std::string>{
                  "clipboard write: GDBus.Error:org.freedesktop.DBus.Error.Failed: Transfer "
                  "serial 99 doesn't match any transfer request",
                  "clipboard read: GDBus.Error:org.freedesktop.DBus.Error.FileNotFound: No "
                  "selection owner available",
                  "clipboard set: GDBus.Error:org.freedesktop.DBus.Error.Failed: Clipboard not "
                  "enabled",
              }));
    EXPECT_EQ(callsNamed("SelectionWriteDone"), 0u);
    EXPECT_EQ(callsNamed("SelectionWrite("), 1u);
    EXPECT_EQ(callsNamed("SelectionRead("), 1u);
}

TEST(ClipboardBridge, EnablingFailsWithTheStepThatFailedAndLeavesNothingRunning) {
    test::TempHome home;
    test::PrivateBus bus{home.path()};
    FakeCompositorOptions options;
    options.enableClipboardError = "org.freedesktop.DBus.Error.AccessDenied";
    FakeCompositor fake(options);
    auto rd = RemoteDesktop::open();
    ASSERT_TRUE(rd.ok()) << rd.error();
    auto refused = Clipboard::enable(*rd, [](const std::string&) {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "EnableClipboard: GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: the fake "
              "compositor refuses the clipboard");
    EXPECT_EQ(clipboardTasksRunning(), 0);
    // No signal is taken any more: a paste is left unanswered.
    fake.requestTransfer(fake.lastSession(), "TEXT");
    EXPECT_FALSE(fake.waitForCall("SelectionWrite(1)", 300ms));

    (*rd)->close();
    auto closed = Clipboard::enable(*rd, [](const std::string&) {});
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message().rfind("AddMatch: ", 0), 0u) << closed.error();
    EXPECT_EQ(clipboardTasksRunning(), 0);
}

// Text from the Mac set from several threads while the PC pastes and copies at once, then a
// close in the middle of it all. Each paste gets one whole text that the Mac sent (or, before
// any, the empty text), each copy that arrives is one whole PC copy, and nothing of the
// bridge runs on after close (TearDown).
TEST_F(ClipboardBridgeTest, StressConcurrentSetTextPastesAndCopiesThenClose) {
    enable();
    waitOutQuietTime();
    const int setters = 3, rounds = 12;
    auto macText = [](int setter, int round) {
        std::string text = "mac-";
        text += std::to_string(setter) + "-" + std::to_string(round) + ":";
        text.append(size_t(1000 * (round % 4)), char('a' + setter));
        return text;
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < setters; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i)
                bridge->setText(macText(t, i));
        });
    }
    std::vector<uint32_t> serials;
    pool.emplace_back([&] {
        for (int i = 0; i < rounds; ++i)
            serials.push_back(fake.requestTransfer(session, "UTF8_STRING"));
    });
    pool.emplace_back([&] {
        for (int i = 0; i < rounds; ++i)
            fake.copy(session,
                      FakeSelection{.content = std::string("pc-copy-").append(std::to_string(i))});
    });
    for (auto& thread : pool)
        thread.join();

    std::set<std::string> sent{""};
    for (int t = 0; t < setters; ++t) {
        for (int i = 0; i < rounds; ++i)
            sent.insert(macText(t, i));
    }
    // The signal queue may drop a burst's tail, so not every paste need be answered; an
    // answered one must be whole.
    size_t answered = 0;
    for (uint32_t serial : serials) {
        auto transfer = fake.waitForTransfer(serial, 2s);
        if (!transfer)
            continue;
        ++answered;
        EXPECT_TRUE(sent.count(transfer->written))
            << "paste " << serial << " got " << transfer->written.substr(0, 40);
    }
    EXPECT_GE(answered, 1u);

    // Closing while copies may still be read: whatever arrived is whole.
    bridge->close();
    for (const std::string& copy : copies->all())
        EXPECT_EQ(copy.rfind("pc-copy-", 0), 0u) << copy;
}

}  // namespace
}  // namespace qv
