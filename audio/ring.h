// The ring of captured audio between the one capture task and the audio clients.
//
// The capture appends every chunk; each client follows the newest audio through a reader of
// its own and silently skips what it was too slow to take. The ring keeps a byte budget, not
// a chunk count, and always keeps the newest chunk, so the capture never waits for a client
// and a slow client never builds up latency: it jumps to the newest chunk instead.
//
// Thread contract: one writer (the capture task) calls write(); any number of readers call
// read(), each on its own reader from one thread; close() on a reader may come from any
// thread, any number of times. One mutex guards the ring and every one of its readers, and
// one condition variable on it serves all readers; both wake-ups (after a write, after a
// close) are broadcasts made under the mutex. Nothing is called out of the ring while the
// mutex is held, and nothing blocks under it except the wait, which releases it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace qv {

// A stored chunk: never changed once written, shared by every reader that takes it, and
// alive for as long as any of them still holds it.
using AudioChunk = std::shared_ptr<const std::vector<uint8_t>>;

// The budget of the process-wide ring: less than two capture chunks of 3280 bytes, so after
// every write the ring holds only the newest chunk.
inline constexpr int64_t kAudioRingBudget = 3840;

class AudioRingReader;

class AudioRing {
  public:
    // A ring whose held chunks may occupy `budget` bytes (the newest chunk is kept whatever
    // its length).
    explicit AudioRing(int64_t budget) : cap_(budget) {}
    AudioRing(const AudioRing&) = delete;
    AudioRing& operator=(const AudioRing&) = delete;

    // Stores a copy of `chunk` as the newest chunk and wakes every reader. The copy is made
    // before the lock is taken; the caller may reuse its buffer at once.
    void write(std::span<const uint8_t> chunk);

    // A reader whose first chunk is the next one written after this call.
    std::shared_ptr<AudioRingReader> newReader();

  private:
    friend class AudioRingReader;
    friend struct AudioRingAccess;  // audio/ring_testing.h

    std::mutex mu_;
    std::condition_variable cond_;
    std::deque<AudioChunk> chunks_;  // oldest first
    int64_t baseIndex_ = 0;
    const int64_t cap_;
    int64_t size_ = 0;
    // The end of the stream for every reader: a reader gets what is still held for it, then
    // the end. The agent's ring never ends; only tests end one (audio/ring_testing.h).
    bool closed_ = false;
};

// One client's cursor into the ring. It does not own the ring, which must outlive it.
class AudioRingReader {
  public:
    explicit AudioRingReader(AudioRing& ring, int64_t next) : ring_(ring), next_(next) {}
    AudioRingReader(const AudioRingReader&) = delete;
    AudioRingReader& operator=(const AudioRingReader&) = delete;

    // The next chunk for this reader, waiting until there is one; nullptr once the reader is
    // closed (at once, even when chunks are waiting) or the ring has ended. Chunks that were
    // dropped before this reader took them are skipped without notice.
    AudioChunk read();

    // Ends this reader: a read() waiting in another thread returns nullptr, and so does every
    // later one. Other readers go on.
    void close();

  private:
    friend struct AudioRingAccess;  // audio/ring_testing.h

    AudioRing& ring_;
    int64_t next_;         // under ring_.mu_
    bool closed_ = false;  // under ring_.mu_
};

}  // namespace qv
