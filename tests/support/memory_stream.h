// A Stream over bytes in memory, shared by the unit tests and the fuzz targets (which build
// without the rest of the test support, hence header-only).
//
// Reads hand out the scripted input: each chunk on its own, at most `maxRead` bytes a read,
// so that a test or a fuzzer chooses where exact reads are split. After the input comes
// the end: endOfStream() unless endWith() chose another error. Writes are captured, or
// fail with the error failWrites() chose. Single-threaded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/stream.h"

namespace qv::test {

class MemoryStream final : public Stream {
  public:
    static constexpr size_t kAnySize = std::numeric_limits<size_t>::max();

    // One chunk: `input`, read at most `maxRead` bytes (at least 1) at a time.
    explicit MemoryStream(std::string_view input, size_t maxRead = kAnySize)
        : MemoryStream(std::deque<std::string>{std::string(input)}, maxRead) {}
    explicit MemoryStream(std::span<const uint8_t> input, size_t maxRead = kAnySize)
        : MemoryStream(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()),
                       maxRead) {}
    // Each chunk comes by itself: no read returns bytes of two chunks.
    explicit MemoryStream(std::deque<std::string> chunks, size_t maxRead = kAnySize)
        : chunks_(std::move(chunks)), maxRead_(std::max<size_t>(maxRead, 1)) {
        std::erase_if(chunks_, [](const std::string& c) { return c.empty(); });
    }

    // What reads return once the input is used up.
    MemoryStream& endWith(Error error) {
        end_ = std::move(error);
        return *this;
    }
    // Every write from now on fails with `error`, and captures nothing.
    MemoryStream& failWrites(Error error) {
        writeError_ = std::move(error);
        return *this;
    }

    Result<size_t> readSome(std::span<uint8_t> buffer) override {
        if (closed_)
            return Error("use of closed connection", ErrorKind::Closed);
        if (buffer.empty())
            return size_t{0};
        if (chunks_.empty())
            return end_;
        std::string& chunk = chunks_.front();
        const size_t n = std::min({buffer.size(), maxRead_, chunk.size()});
        std::copy_n(chunk.begin(), n, buffer.begin());
        chunk.erase(0, n);
        if (chunk.empty())
            chunks_.pop_front();
        consumed_ += n;
        return n;
    }

    Result<void> write(std::span<const uint8_t> bytes) override {
        if (closed_)
            return Error("use of closed connection", ErrorKind::Closed);
        if (writeError_)
            return *writeError_;
        written_.insert(written_.end(), bytes.begin(), bytes.end());
        return {};
    }

    void close() override { closed_ = true; }
    // Once the input is used up, what follows is its end.
    bool peerHasEnded() override { return closed_ || chunks_.empty(); }
    std::string peerAddress() const override { return "192.0.2.7:50123"; }

    // How many input bytes have been read, and the ones not read yet.
    size_t consumed() const { return consumed_; }
    std::string unread() const {
        std::string rest;
        for (const auto& chunk : chunks_)
            rest += chunk;
        return rest;
    }
    const std::vector<uint8_t>& written() const { return written_; }
    std::string writtenText() const { return std::string(written_.begin(), written_.end()); }
    bool closed() const { return closed_; }

  private:
    std::deque<std::string> chunks_;
    size_t maxRead_;
    Error end_ = endOfStream();
    std::optional<Error> writeError_;
    size_t consumed_ = 0;
    std::vector<uint8_t> written_;
    bool closed_ = false;
};

}  // namespace qv::test
