// What a recording sounded like: its level (RMS and peak, in dB relative to full scale)
// and its main frequency, taken from an averaged spectrum of the channels' mix.
//
// Fed in pieces as the audio arrives, so a long recording is never held in memory. One
// thread uses an analyser at a time.
#pragma once

#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace qv::probe {

struct SignalSummary {
    size_t frames = 0;
    // Of every sample of every channel; nullopt for digital silence (all zeros).
    std::optional<double> rmsDbfs;
    std::optional<double> peakDbfs;
    // The strongest frequency above 20 Hz; nullopt for silence or a recording too short
    // to tell (under 4096 frames).
    std::optional<double> mainFrequencyHz;
};

class SignalAnalyser {
  public:
    SignalAnalyser(unsigned sampleRate, unsigned channels);

    // Interleaved samples; a trailing part frame is kept for the next call.
    void add(std::span<const float> samples);
    SignalSummary summary() const;

  private:
    void addSegment(const std::vector<double>& mono, size_t size);

    unsigned rate_;
    unsigned channels_;
    size_t frames_ = 0;
    double sumOfSquares_ = 0;
    double peak_ = 0;
    std::vector<float> partFrame_;
    // The channels' mix, for the spectrum. Every frame is kept until enough have come for
    // the largest segment; after that, segments of that size (overlapping by half) are
    // added to the average as they fill.
    std::vector<double> mono_;
    std::vector<double> power_;  // summed power spectrum of the segments so far
    size_t segments_ = 0;
};

// In-place radix-2 FFT; the size must be a power of two.
void fft(std::vector<std::complex<double>>& values);

}  // namespace qv::probe
