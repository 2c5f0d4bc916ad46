#include "core/wire.h"

#include <gtest/gtest.h>

#include "input/input_testing.h"
#include "tests/support/captured_log.h"
#include "tests/support/memory_stream.h"
#include "tests/support/messages.h"
#include "tests/support/socket_stream.h"

namespace qv {
namespace {

using test::makeStreamPair;

using test::bytes;

TEST(ScreenSizeMessage, IsTagThenBigEndianWidthAndHeightCutTo16Bits) {
    struct Case {
        int width, height;
        std::string wire;
    };
    // Only the low 16 bits go out: 65538 is 0x10002 and becomes 00 02, 70000 is 0x11170 and
    // becomes 11 70.
    const Case cases[] = {
        {1920, 1080, bytes({0x68, 0x07, 0x80, 0x04, 0x38})},
        {2560, 1440, bytes({0x68, 0x0A, 0x00, 0x05, 0xA0})},
        {65535, 1, bytes({0x68, 0xFF, 0xFF, 0x00, 0x01})},
        {65536 + 2, 70000, bytes({0x68, 0x00, 0x02, 0x11, 0x70})},
    };
    for (const auto& c : cases) {
        auto pair = makeStreamPair();
        ASSERT_TRUE(sendScreenSize(*pair.agentSide, c.width, c.height).ok());
        EXPECT_EQ(pair.macSide.receive(5), c.wire) << c.width << "x" << c.height;
    }
}

TEST(ClipboardMessage, WritesTagLengthAndTextInOneMessage) {
    auto pair = makeStreamPair();
    ASSERT_TRUE(writeClipboardMessage(*pair.agentSide, "abc").ok());
    EXPECT_EQ(pair.macSide.receive(8), bytes({0x63, 0, 0, 0, 3, 'a', 'b', 'c'}));
}

TEST(ClipboardMessage, ReadsWhatTheMacSends) {
    struct Case {
        std::string sent;  // after the tag
        std::string text;
        std::string error;  // "" when the read succeeds
    };
    const std::string max(kMaxClipboardBytes, 'x');
    // A length of 0x00100000, 1048576 bytes, still passes and one more is refused. Input ending
    // before its first byte gives "EOF", a cut later on "unexpected EOF".
    const Case cases[] = {
        {bytes({0, 0, 0, 3}) + "abc", "abc", ""},
        {bytes({0, 0, 0, 0}), "", ""},
        {bytes({0, 0x10, 0, 0}) + max, max, ""},
        {bytes({0, 0x10, 0, 1}), "", "clipboard text too large (1048577 bytes)"},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF}), "", "clipboard text too large (4294967295 bytes)"},
        {bytes({0, 0, 0, 5}) + "ab", "", "unexpected EOF"},
        {bytes({0, 0}), "", "unexpected EOF"},
        {"", "", "EOF"},
        {bytes({0, 0, 0, 2}) + "\xff\xfe", "\xff\xfe", ""},  // passed on unchanged
    };
    for (const auto& c : cases) {
        auto pair = makeStreamPair();
        // Sending from a second thread keeps a text larger than the socket's buffer from blocking
        // the test before the read starts; the close turns short input into an EOF.
        std::thread writer([&] {
            pair.macSide.send(c.sent);
            pair.macSide.close();
        });
        auto text = readClipboardMessage(*pair.agentSide);
        // Joined before the assertions, since an early return with a joinable thread would
        // terminate the process.
        writer.join();
        if (c.error.empty()) {
            ASSERT_TRUE(text.ok()) << text.error();
            EXPECT_EQ(*text, c.text);
        } else {
            ASSERT_FALSE(text.ok());
            EXPECT_EQ(text.error().message(), c.error);
        }
    }
}

TEST(ClipboardMessage, RefusedLengthLeavesTheTextUnread) {
    auto pair = makeStreamPair();
    pair.macSide.send(bytes({0, 0x10, 0, 1}) + "next");
    auto text = readClipboardMessage(*pair.agentSide);
    ASSERT_FALSE(text.ok());
    uint8_t following[4];
    ASSERT_TRUE(readExact(*pair.agentSide, following).ok());
    EXPECT_EQ(std::string(following, following + 4), "next");
}

// Every fiftieth mouse report brings a "[TIMING]" line, written to standard error: it must
// not hold up the report it is about, which reaches the sink first.
TEST(ReadLoop, EachTimingLineIsWrittenOnlyOnceItsReportIsInjected) {
    test::CapturedLog logs;
    std::string input;
    for (int i = 0; i < 100; ++i)
        input += std::string("m\x00\x00\x01\x00\x00\x00\x00", 8);
    test::MemoryStream stream(input);
    struct Sink final : MessageSink {
        test::CapturedLog& logs;
        std::vector<size_t> linesBefore;  // [TIMING] lines logged before each report came
        explicit Sink(test::CapturedLog& l) : logs(l) {}
        void mouse(const MouseReport& report) override {
            EXPECT_EQ(report.dx, 1);
            linesBefore.push_back(logs.linesStartingWith("[TIMING]").size());
        }
        void keyboard(const KeyboardReport&) override { ADD_FAILURE() << "no key report sent"; }
        void clipboard(std::string) override { ADD_FAILURE() << "no clipboard text sent"; }
    } sink(logs);
    const std::stop_token stop;  // never stopped
    TimingStats timing;
    readMessages(stream, sink, stop, timing);
    ASSERT_EQ(sink.linesBefore.size(), 100u);
    EXPECT_EQ(TimingStatsAccess::reports(timing), 100);
    EXPECT_EQ(sink.linesBefore[49], 0u) << "the 50th report waited for its line";
    EXPECT_EQ(sink.linesBefore[50], 1u);
    EXPECT_EQ(sink.linesBefore[99], 1u) << "the 100th report waited for its line";
    EXPECT_EQ(logs.linesStartingWith("[TIMING]").size(), 2u);
}

}  // namespace
}  // namespace qv
