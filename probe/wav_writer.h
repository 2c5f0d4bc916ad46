// A WAV file of 32-bit IEEE float samples (format code 3), written as the audio arrives:
// the header first with sizes of zero, the samples after it, and the real sizes once the
// file is finished, so a long recording is never held in memory.
//
// One thread uses a writer at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace qv::probe {

// The 58 header bytes of a float WAV holding `frames` frames: "RIFF" chunk, an 18-byte
// "fmt " chunk (format 3, no extension), a "fact" chunk with the frame count, and the
// head of the "data" chunk.
std::string floatWavHeader(uint32_t sampleRate, uint16_t channels, uint32_t frames);

class WavWriter {
  public:
    // Creates (or truncates) the file and writes the header.
    static Result<WavWriter> create(const std::string& path, uint32_t sampleRate,
                                    uint16_t channels);

    // Appends little-endian 32-bit float samples, interleaved; whole frames only.
    Result<void> append(std::span<const uint8_t> samples);
    // Writes the real sizes into the header and closes the file.
    Result<void> finish();

    uint32_t frames() const { return frames_; }

  private:
    WavWriter(UniqueFd fd, std::string path, uint32_t rate, uint16_t channels)
        : fd_(std::move(fd)), path_(std::move(path)), rate_(rate), channels_(channels) {}

    UniqueFd fd_;
    std::string path_;
    uint32_t rate_;
    uint16_t channels_;
    uint32_t frames_ = 0;
};

}  // namespace qv::probe
