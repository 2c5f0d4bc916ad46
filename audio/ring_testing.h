// What an audio ring holds, for tests and benchmarks that check its bounds and its pace.
// The agent never includes this.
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
};

}  // namespace qv
