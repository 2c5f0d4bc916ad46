#include "audio/ring.h"

namespace qv {

void AudioRing::write(std::span<const uint8_t> chunk) {
    auto copy = std::make_shared<const std::vector<uint8_t>>(chunk.begin(), chunk.end());
    const auto length = static_cast<int64_t>(copy->size());
    AudioChunk dropped;  // freed after the lock is released (usually the only one dropped)
    std::lock_guard lock(mu_);
    chunks_.push_back(std::move(copy));
    size_ += length;
    while (size_ > cap_ && chunks_.size() > 1) {
        size_ -= static_cast<int64_t>(chunks_.front()->size());
        dropped = std::move(chunks_.front());
        chunks_.pop_front();
        ++baseIndex_;
    }
    cond_.notify_all();
}

std::shared_ptr<AudioRingReader> AudioRing::newReader() {
    std::lock_guard lock(mu_);
    return std::make_shared<AudioRingReader>(*this,
                                             baseIndex_ + static_cast<int64_t>(chunks_.size()));
}

AudioChunk AudioRingReader::read() {
    std::unique_lock lock(ring_.mu_);
    for (;;) {
        // The order is fixed: a closed reader ends even with chunks waiting for it, and a held
        // chunk is delivered before the ring's own end is looked at.
        if (closed_)
            return nullptr;
        if (next_ < ring_.baseIndex_)
            next_ = ring_.baseIndex_;
        const int64_t position = next_ - ring_.baseIndex_;
        if (position < static_cast<int64_t>(ring_.chunks_.size())) {
            ++next_;
            return ring_.chunks_[static_cast<size_t>(position)];
        }
        if (ring_.closed_)
            return nullptr;
        ring_.cond_.wait(lock);
    }
}

void AudioRingReader::close() {
    std::lock_guard lock(ring_.mu_);
    closed_ = true;
    ring_.cond_.notify_all();
}

}  // namespace qv
