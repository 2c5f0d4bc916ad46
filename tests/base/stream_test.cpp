/*
 * Drives readExact over an in-memory stream that hands out scripted chunks and then a chosen
 * error, and checks both the bytes gathered and the kind of failure. A second test checks the
 * stream itself, since the first one relies on its splitting of reads and its ending.
 */
#include "base/stream.h"

#include <gtest/gtest.h>

#include <deque>

#include "tests/support/memory_stream.h"

namespace qv {
namespace {

using test::MemoryStream;

TEST(ReadExact, GathersChunksAndNamesHowTheStreamEnded) {
    struct Case {
        std::deque<std::string> chunks;
        Error end;
        size_t want;
        std::string error;  // "" when the read succeeds
        // Rows that leave this out expect an error of kind Other.
        ErrorKind kind = ErrorKind::Other;
    };
    const Error closed("use of closed connection", ErrorKind::Closed);
    // Told apart by kind: an error that only reads "EOF" is no end of stream.
    const Error eofText("EOF");
    // An end of stream before the first byte stays EndOfStream; after 3 of 7 bytes it becomes
    // UnexpectedEndOfStream, even when wrapped. Other errors come through unchanged at either
    // point. A want of 0 succeeds although the stream has already ended.
    const Case cases[] = {
        {{"abcdefg"}, endOfStream(), 7, ""},
        {{"a", "bc", "defg"}, endOfStream(), 7, ""},
        {{}, endOfStream(), 7, "EOF", ErrorKind::EndOfStream},
        {{"abc"}, endOfStream(), 7, "unexpected EOF", ErrorKind::UnexpectedEndOfStream},
        {{"abc"},
         Error::wrap("read", endOfStream()),
         7,
         "unexpected EOF",
         ErrorKind::UnexpectedEndOfStream},
        {{"abc"}, eofText, 7, "EOF"},
        {{"abc"}, Error("connection reset by peer"), 7, "connection reset by peer"},
        {{}, closed, 1, "use of closed connection", ErrorKind::Closed},
        {{"ab"}, closed, 3, "use of closed connection", ErrorKind::Closed},
        {{}, endOfStream(), 0, ""},
    };
    for (const auto& c : cases) {
        MemoryStream s(c.chunks);
        s.endWith(c.end);
        // The buffer's size is the number of bytes asked for.
        std::vector<uint8_t> buffer(c.want);
        auto r = readExact(s, buffer);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(std::string(buffer.begin(), buffer.end()),
                      std::string("abcdefg").substr(0, c.want));
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.error);
            EXPECT_EQ(r.error().kind(), c.kind) << c.error;
        }
    }
}

// The in-memory stream the tests and the fuzz targets share keeps its own promises: reads
// never cross a chunk or exceed the chosen size, writes are captured or fail on demand.
TEST(MemoryStreamSupport, SplitsReadsAsScriptedAndCapturesWrites) {
    // With at most 2 bytes a read, "abcde" gives "ab", "cd" and "e"; the "e" is not filled up from
    // "fg". The empty chunk yields no read of its own.
    MemoryStream s(std::deque<std::string>{"abcde", "", "fg"}, 2);
    std::vector<std::string> reads;
    uint8_t buffer[16];
    for (;;) {
        auto n = s.readSome(buffer);
        if (!n) {
            EXPECT_EQ(n.error().kind(), ErrorKind::EndOfStream);
            break;
        }
        reads.emplace_back(buffer, buffer + *n);
    }
    EXPECT_EQ(reads, (std::vector<std::string>{"ab", "cd", "e", "fg"}));
    EXPECT_EQ(s.consumed(), 7u);
    EXPECT_EQ(s.unread(), "");

    const std::string hello = "hello";
    ASSERT_TRUE(s.write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), 5)).ok());
    // The first write went through, so the text checked below shows that the refused one added
    // nothing.
    s.failWrites(Error("write: Broken pipe"));
    auto refused = s.write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), 5));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "write: Broken pipe");
    EXPECT_EQ(s.writtenText(), "hello");

    s.close();
    EXPECT_TRUE(s.closed());
    // The data had already run out, so this also shows that closing takes precedence over the end
    // of stream.
    EXPECT_EQ(s.readSome(buffer).error().kind(), ErrorKind::Closed);
}

}  // namespace
}  // namespace qv
