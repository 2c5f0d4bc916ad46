// A Stream over bytes in memory, for the fuzz targets: reads come from the fuzzer's input,
// a few bytes at a time so that every exact read is also tried across read boundaries;
// writes are recorded. Single-threaded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/stream.h"

namespace qv::fuzz {

class MemoryStream final : public Stream {
  public:
    // `chunk` is the most bytes one readSome returns (at least 1).
    explicit MemoryStream(std::span<const uint8_t> input, size_t chunk = 3)
        : input_(input), chunk_(std::max<size_t>(chunk, 1)) {}

    Result<size_t> readSome(std::span<uint8_t> buffer) override {
        if (closed_)
            return Error("stream closed");
        if (offset_ == input_.size())
            return endOfStream();
        const size_t n = std::min({buffer.size(), chunk_, input_.size() - offset_});
        std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buffer.begin());
        offset_ += n;
        return n;
    }

    Result<void> write(std::span<const uint8_t> bytes) override {
        if (closed_)
            return Error("stream closed");
        written_.insert(written_.end(), bytes.begin(), bytes.end());
        return {};
    }

    void close() override { closed_ = true; }
    std::string peerAddress() const override { return "192.0.2.7:50123"; }

    // How many input bytes have been read.
    size_t consumed() const { return offset_; }
    const std::vector<uint8_t>& written() const { return written_; }
    bool closed() const { return closed_; }

  private:
    std::span<const uint8_t> input_;
    size_t chunk_;
    size_t offset_ = 0;
    std::vector<uint8_t> written_;
    bool closed_ = false;
};

// Ends the process with a message when an invariant of the code under test is broken; the
// fuzzer reports it as a crash with the input that caused it.
[[noreturn]] void violated(const char* what);
#define QV_FUZZ_CHECK(condition)                               \
    do {                                                       \
        if (!(condition))                                      \
            ::qv::fuzz::violated("check failed: " #condition); \
    } while (0)

}  // namespace qv::fuzz
