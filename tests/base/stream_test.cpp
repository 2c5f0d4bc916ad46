#include "base/stream.h"

#include <gtest/gtest.h>

#include <deque>

namespace qv {
namespace {

// A stream that hands out scripted chunks, then an end or an error.
class ScriptedStream : public Stream {
  public:
    ScriptedStream(std::deque<std::string> chunks, Error end)
        : chunks_(std::move(chunks)), end_(std::move(end)) {}
    Result<size_t> readSome(std::span<uint8_t> buffer) override {
        if (chunks_.empty())
            return end_;
        std::string& chunk = chunks_.front();
        size_t n = std::min(chunk.size(), buffer.size());
        std::copy_n(chunk.begin(), n, buffer.begin());
        chunk.erase(0, n);
        if (chunk.empty())
            chunks_.pop_front();
        return n;
    }
    Result<void> write(std::span<const uint8_t>) override { return {}; }
    void close() override {}
    std::string peerAddress() const override { return "test"; }

  private:
    std::deque<std::string> chunks_;
    Error end_;
};

TEST(ReadExact, GathersChunksAndNamesHowTheStreamEnded) {
    struct Case {
        std::deque<std::string> chunks;
        Error end;
        size_t want;
        std::string error;  // "" when the read succeeds
        ErrorKind kind = ErrorKind::Other;
    };
    const Error closed("use of closed connection", ErrorKind::Closed);
    // Told apart by kind: an error that only reads "EOF" is no end of stream.
    const Error eofText("EOF");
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
        ScriptedStream s(c.chunks, c.end);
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

}  // namespace
}  // namespace qv
