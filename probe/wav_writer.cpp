#include "probe/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string_view>

namespace qv::probe {
namespace {

constexpr uint16_t kFormatIeeeFloat = 3;
constexpr uint16_t kBitsPerSample = 32;
constexpr size_t kHeaderSize = 58;

void put16(std::string& out, uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

void put32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

}  // namespace

std::string floatWavHeader(uint32_t sampleRate, uint16_t channels, uint32_t frames) {
    const uint16_t blockAlign = static_cast<uint16_t>(channels * kBitsPerSample / 8);
    const uint32_t dataSize = frames * blockAlign;
    std::string header;
    header += "RIFF";
    put32(header, static_cast<uint32_t>(kHeaderSize - 8 + dataSize));
    header += "WAVE";
    header += "fmt ";
    put32(header, 18);
    put16(header, kFormatIeeeFloat);
    put16(header, channels);
    put32(header, sampleRate);
    put32(header, sampleRate * blockAlign);
    put16(header, blockAlign);
    put16(header, kBitsPerSample);
    put16(header, 0);  // no format extension
    // Every format but integer PCM carries the number of frames in a "fact" chunk.
    header += "fact";
    put32(header, 4);
    put32(header, frames);
    header += "data";
    put32(header, dataSize);
    return header;
}

Result<WavWriter> WavWriter::create(const std::string& path, uint32_t sampleRate,
                                    uint16_t channels) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid())
        return Error::fromErrno("create " + path, errno);
    std::string header = floatWavHeader(sampleRate, channels, 0);
    if (auto written = writeAll(fd.get(), header, "write " + path); !written) {
        return written.error();
    }
    return WavWriter(std::move(fd), path, sampleRate, channels);
}

Result<void> WavWriter::append(std::span<const uint8_t> samples) {
    const size_t frameBytes = size_t{channels_} * kBitsPerSample / 8;
    const size_t frames = samples.size() / frameBytes;
    const size_t limit = (std::numeric_limits<uint32_t>::max() - kHeaderSize) / frameBytes;
    if (frames_ + frames > limit)
        return Error("write " + path_ + ": a WAV file holds at most 4 GiB");
    if (auto written = writeAll(
            fd_.get(),
            std::string_view(reinterpret_cast<const char*>(samples.data()), frames * frameBytes),
            "write " + path_);
        !written)
        return written;
    frames_ += static_cast<uint32_t>(frames);
    return {};
}

Result<void> WavWriter::finish() {
    std::string header = floatWavHeader(rate_, channels_, frames_);
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0)
        return Error::fromErrno("seek " + path_, errno);
    if (auto written = writeAll(fd_.get(), header, "write " + path_); !written) {
        return written;
    }
    if (::close(fd_.release()) != 0)
        return Error::fromErrno("close " + path_, errno);
    return {};
}

}  // namespace qv::probe
