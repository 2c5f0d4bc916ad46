/*
 * Measures the level and the strongest frequency of a recording that arrives in pieces. add()
 * updates the running sums and mixes each frame to mono; whenever a full segment has gathered, its
 * power spectrum is added to a total. summary() turns the sums into decibels and looks for the
 * highest bin in that total, or in a single smaller segment if no full one was reached. It changes
 * nothing, so more samples may follow it.
 */
#include "probe/signal_summary.h"

#include <cmath>
#include <numbers>

namespace qv::probe {
namespace {

// Segments of 2^16 frames resolve 0.73 Hz at 48 kHz; shorter recordings use the largest
// power of two that fits, down to kMinSegment.
constexpr size_t kMaxSegment = size_t{1} << 16;
// About 85 ms at 48 kHz; anything shorter gets no main frequency.
constexpr size_t kMinSegment = 4096;
constexpr double kLowestFrequencyHz = 20.0;

// Full scale (1.0) is 0 dB and 0.5 is about -6.02. Zero would give minus infinity, so summary()
// returns before calling this on silence.
double decibels(double amplitude) {
    return 20.0 * std::log10(amplitude);
}

// The power spectrum (bins 0 to size/2) of a Hann-windowed segment.
std::vector<double> powerSpectrum(const double* samples, size_t size) {
    std::vector<std::complex<double>> values(size);
    for (size_t i = 0; i < size; ++i) {
        double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                             static_cast<double>(size));
        // The window fades the start to zero and the end close to it, so a tone that does not fit
        // the segment a whole number of times spreads less into distant bins.
        values[i] = samples[i] * window;
    }
    fft(values);
    std::vector<double> power(size / 2 + 1);
    for (size_t k = 0; k < power.size(); ++k)
        power[k] = std::norm(values[k]);
    return power;
}

}  // namespace

// Transforms in place and needs a power of two as size. The result is not scaled, which does no
// harm here because powers are only compared with one another.
void fft(std::vector<std::complex<double>>& values) {
    const size_t n = values.size();
    // Puts the values in bit-reversed order, with `j` counting as `i` does but from the top bit
    // down. For n = 8, index 1 (001) trades places with 4 (100). The test i < j swaps each pair
    // once, not back again.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(values[i], values[j]);
    }
    // Joins neighbouring transforms of half the length into one, doubling until the whole is
    // covered.
    for (size_t length = 2; length <= n; length <<= 1) {
        double angle = -2.0 * std::numbers::pi / static_cast<double>(length);
        std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t start = 0; start < n; start += length) {
            std::complex<double> w(1.0, 0.0);
            for (size_t k = 0; k < length / 2; ++k) {
                std::complex<double> even = values[start + k];
                std::complex<double> odd = values[start + k + length / 2] * w;
                values[start + k] = even + odd;
                values[start + k + length / 2] = even - odd;
                w *= step;
            }
        }
    }
}

SignalAnalyser::SignalAnalyser(unsigned sampleRate, unsigned channels)
    : rate_(sampleRate), channels_(channels == 0 ? 1 : channels) {}

void SignalAnalyser::add(std::span<const float> samples) {
    // Declared outside the block because `samples` may point into it for the rest of the call.
    std::vector<float> joined;
    if (!partFrame_.empty()) {
        joined = partFrame_;
        joined.insert(joined.end(), samples.begin(), samples.end());
        samples = joined;
        partFrame_.clear();
    }
    // With two channels and five samples, four are used and the fifth waits in partFrame_ for the
    // next call.
    const size_t whole = samples.size() / channels_ * channels_;
    partFrame_.assign(samples.begin() + static_cast<std::ptrdiff_t>(whole), samples.end());
    for (size_t i = 0; i < whole; i += channels_) {
        double mix = 0;
        for (unsigned c = 0; c < channels_; ++c) {
            double s = samples[i + c];
            sumOfSquares_ += s * s;
            peak_ = std::max(peak_, std::abs(s));
            mix += s;
        }
        mono_.push_back(mix / channels_);
        ++frames_;
        if (mono_.size() == kMaxSegment) {
            addSegment(mono_, kMaxSegment);
            // Keeping the newer half makes segments overlap by half, so sound that the window
            // fades at one segment's edge is near the middle of the next.
            mono_.erase(mono_.begin(), mono_.begin() + kMaxSegment / 2);
        }
    }
}

void SignalAnalyser::addSegment(const std::vector<double>& mono, size_t size) {
    auto power = powerSpectrum(mono.data(), size);
    if (power_.empty())
        power_.assign(power.size(), 0.0);
    for (size_t k = 0; k < power.size(); ++k)
        power_[k] += power[k];
    ++segments_;
}

SignalSummary SignalAnalyser::summary() const {
    SignalSummary summary;
    summary.frames = frames_;
    if (frames_ == 0 || peak_ == 0)
        return summary;
    summary.rmsDbfs = decibels(std::sqrt(sumOfSquares_ / static_cast<double>(frames_ * channels_)));
    summary.peakDbfs = decibels(peak_);

    std::vector<double> power = power_;
    size_t size = kMaxSegment;
    if (segments_ == 0) {
        // A short recording: one segment of the largest power of two that fits.
        size = kMaxSegment;
        // 48000 frames give a segment of 32768, taken from the start.
        while (size > mono_.size())
            size /= 2;
        if (size < kMinSegment)
            return summary;
        power = powerSpectrum(mono_.data(), size);
    }
    const double binHz = static_cast<double>(rate_) / static_cast<double>(size);
    // Rounded up so that no bin below the limit takes part: at 0.73 Hz a bin, 20 Hz is 27.3 bins
    // and the search starts at 28.
    size_t first = static_cast<size_t>(std::ceil(kLowestFrequencyHz / binHz));
    size_t best = 0;
    // The bounds leave a neighbour on both sides of `best`, which the interpolation reads.
    for (size_t k = std::max<size_t>(first, 1); k + 1 < power.size(); ++k) {
        if (best == 0 || power[k] > power[best])
            best = k;
    }
    if (best == 0 || power[best] <= 0)
        return summary;
    // The peak between bins: a parabola through the logarithms of the three powers, which
    // for a Hann window puts a pure tone within a few hundredths of a bin.
    double left = std::log(std::max(power[best - 1], 1e-300));
    double centre = std::log(power[best]);
    double right = std::log(std::max(power[best + 1], 1e-300));
    double denominator = left - 2 * centre + right;
    // Logarithms 1, 3 and 2 give 0.5 * -1 / -3, a shift of 0.17 bin towards the stronger right
    // side. A denominator that is not negative means no peak shape, and the bin's centre is used.
    double offset = denominator < 0 ? 0.5 * (left - right) / denominator : 0.0;
    summary.mainFrequencyHz = (static_cast<double>(best) + offset) * binHz;
    return summary;
}

}  // namespace qv::probe
