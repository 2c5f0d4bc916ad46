// Only tests and benchmarks include this: a ring's contents, a reader's place, a ring's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "audio/ring.h"

namespace qv {

struct AudioRingAccess {
    struct Snapshot {
        int64_t baseIndex = 0;  // sequence number of the oldest held chunk
        int64_t size = 0;       // bytes held
        size_t chunks = 0;      // chunks held
        int64_t written() const { return baseIndex + static_cast<int64_t>(chunks); }
    };
    static Snapshot snapshot(AudioRing& ring) {
        std::lock_guard lock(ring.mu_);
        return Snapshot{ring.baseIndex_, ring.size_, ring.chunks_.size()};
    }

    // The sequence number of the next chunk `reader` returns.
    static int64_t next(AudioRingReader& reader) {
        std::lock_guard lock(reader.ring_.mu_);
        return reader.next_;
    }

    // Marks the end of the stream for every reader of `ring`: a reader gets what is still
    // held for it, then the end.
    static void close(AudioRing& ring) {
        std::lock_guard lock(ring.mu_);
        ring.closed_ = true;
        ring.cond_.notify_all();
    }
};

}  // namespace qv
