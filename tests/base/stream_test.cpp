#include "base/stream.h"

#include <gtest/gtest.h>

#include <deque>

namespace qv {
namespace {

// A stream that hands out scripted chunks, then an end or an error.
class ScriptedStream : public Stream {
  public:
    ScriptedStream(std::deque<std::string> chunks, std::string end)
        : chunks_(std::move(chunks)), end_(std::move(end)) {}
    Result<size_t> readSome(std::span<uint8_t> buffer) override {
        if (chunks_.empty())
            return Error(end_);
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
    std::string end_;
};

TEST(ReadExact, GathersChunksAndNamesHowTheStreamEnded) {
    struct Case {
        std::deque<std::string> chunks;
        std::string end;
        size_t want;
        std::string error;  // "" when the read succeeds
    };
    const Case cases[] = {
        {{"abcdefg"}, "EOF", 7, ""},
        {{"a", "bc", "defg"}, "EOF", 7, ""},
        {{}, "EOF", 7, "EOF"},
        {{"abc"}, "EOF", 7, "unexpected EOF"},
        {{"abc"}, "connection reset by peer", 7, "connection reset by peer"},
        {{}, "use of closed connection", 1, "use of closed connection"},
        {{}, "EOF", 0, ""},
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
        }
    }
}

}  // namespace
}  // namespace qv
