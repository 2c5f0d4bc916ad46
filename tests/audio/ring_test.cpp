/*
 * Checks the ring that hands audio chunks from one writer to many readers: what it holds within
 * its byte budget, what a reader gets next, and how closing ends a read. The first test replays
 * scripted steps on one thread and compares the ring's final state. The next three cover what a
 * script cannot: a read that blocks, a close from another thread, and the sharing of stored bytes.
 * The last runs a writer against readers that come and go, with chunks that let a reader detect
 * torn or repeated data.
 */
#include "audio/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/ring_testing.h"
#include "tests/audio/audio_fixture.h"
#include "tests/support/environment.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::chunk;

// One step of a scripted run against a ring. Readers are numbered in the order they are made.
struct Step {
    enum Kind { Write, NewReader, Read, CloseReader, CloseRing } kind;
    size_t length = 0;       // Write: bytes; Read: the length expected (0 with end = true)
    uint8_t tag = 0;         // Write: the bytes' value; Read: the value expected
    int reader = 0;          // NewReader, Read, CloseReader
    bool end = false;        // Read: end of stream expected
    int64_t nextAfter = -1;  // Read: the reader's next sequence number afterwards (-1: any)
};
// The helpers fill Step by position, so their values must keep the order of its fields; fields
// left out take their defaults.
Step write(size_t length, uint8_t tag) {
    return {Step::Write, length, tag};
}
Step newReader(int r) {
    return {Step::NewReader, 0, 0, r};
}
Step read(int r, size_t length, uint8_t tag, int64_t nextAfter = -1) {
    return {Step::Read, length, tag, r, false, nextAfter};
}
// The length and tag are placeholders: with end true the run checks only that the read returned
// null.
Step readEnd(int r) {
    return {Step::Read, 0, 0, r, true};
}
Step closeReader(int r) {
    return {Step::CloseReader, 0, 0, r};
}
Step closeRing() {
    return {Step::CloseRing};
}

// Reads run on the test's own thread, so a script may read only where a chunk or an end is already
// due; any other read would block the test.
TEST(AudioRing, ScriptedCasesHoldTheBudgetAndTheOrderOfChecks) {
    struct Case {
        const char* name;
        int64_t budget;
        std::vector<Step> steps;
        AudioRingAccess::Snapshot after;  // baseIndex, size, chunks
    };
    // Sequence numbers start at 0 in each case, and baseIndex is that of the oldest chunk held. In
    // the case with three chunks of 1000 and one of 3000, the total of 6000 falls to 5000, 4000
    // and then 3000 as old chunks go. Only the last fits in 3840, so chunk 3 stays alone. The
    // newest chunk stays even when it exceeds the budget by itself, as the one of 5000 does.
    const Case cases[] = {
        {"a reader made while a chunk is held starts with the next chunk",
         3840,
         {write(3280, 1), newReader(0), write(3280, 2), read(0, 3280, 2, 2)},
         {1, 3280, 1}},
        {"after three chunks of 3280 only the newest is held; a reader at 0 jumps to it",
         3840,
         {newReader(0), write(3280, 0), write(3280, 1), write(3280, 2), read(0, 3280, 2, 3)},
         {2, 3280, 1}},
        {"chunks within the budget are all held and read in order",
         10000,
         {newReader(0), write(3000, 1), write(3000, 2), write(3000, 3), read(0, 3000, 1, 1),
          read(0, 3000, 2, 2), read(0, 3000, 3, 3)},
         {0, 9000, 3}},
        {"a chunk longer than the budget is held alone",
         3840,
         {write(100, 1), write(5000, 2)},
         {1, 5000, 1}},
        {"the budget drops as many old chunks as it takes",
         3840,
         {write(1000, 1), write(1000, 2), write(1000, 3), write(3000, 4)},
         {3, 3000, 1}},
        {"a closed reader ends at once although a chunk waits for it",
         3840,
         {newReader(0), write(10, 1), closeReader(0), readEnd(0)},
         {0, 10, 1}},
        {"closing a reader twice has no further effect",
         3840,
         {newReader(0), closeReader(0), closeReader(0), readEnd(0), readEnd(0)},
         {0, 0, 0}},
        {"closing one reader leaves another reading",
         3840,
         {newReader(0), newReader(1), closeReader(0), write(10, 7), readEnd(0), read(1, 10, 7)},
         {0, 10, 1}},
        {"a held chunk is delivered before the ring's end",
         3840,
         {newReader(0), write(10, 5), closeRing(), read(0, 10, 5, 1), readEnd(0)},
         {0, 10, 1}},
        {"an empty chunk is a chunk",
         3840,
         {newReader(0), write(0, 0), read(0, 0, 0, 1)},
         {0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioRing ring(c.budget);
        // Closed readers stay in the map, so a later step can still read from one and see its end.
        std::map<int, std::shared_ptr<AudioRingReader>> readers;
        for (const Step& s : c.steps) {
            switch (s.kind) {
                case Step::Write:
                    ring.write(chunk(s.length, s.tag));
                    break;
                case Step::NewReader:
                    readers[s.reader] = ring.newReader();
                    break;
                case Step::Read: {
                    AudioChunk got = readers.at(s.reader)->read();
                    if (s.end) {
                        EXPECT_EQ(got, nullptr);
                        break;
                    }
                    // Null means the end, while an empty chunk is a non-null pointer to no bytes.
                    // The assertion must come before the dereference below.
                    ASSERT_NE(got, nullptr);
                    EXPECT_EQ(*got, chunk(s.length, s.tag));
                    // After a jump this is the number of the chunk read plus one: a reader at 0
                    // that gets chunk 2 goes on at 3.
                    if (s.nextAfter >= 0) {
                        EXPECT_EQ(AudioRingAccess::next(*readers.at(s.reader)), s.nextAfter);
                    }
                    break;
                }
                case Step::CloseReader:
                    readers.at(s.reader)->close();
                    break;
                case Step::CloseRing:
                    AudioRingAccess::close(ring);
                    break;
            }
        }
        auto after = AudioRingAccess::snapshot(ring);
        EXPECT_EQ(after.baseIndex, c.after.baseIndex);
        EXPECT_EQ(after.size, c.after.size);
        EXPECT_EQ(after.chunks, c.after.chunks);
    }
}

TEST(AudioRing, AReaderMadeBeforeAnyWriteWaitsForTheFirstChunk) {
    AudioRing ring(kAudioRingBudget);
    auto reader = ring.newReader();
    auto got = std::async(std::launch::async, [&] { return reader->read(); });
    // A timeout means the read has not returned. A thread slow to start times out too, so a busy
    // machine cannot fail this line.
    EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
    ring.write(chunk(3280, 9));
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    AudioChunk first = got.get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, chunk(3280, 9));
}

TEST(AudioRing, CloseWakesABlockedReadAndOnlyThatOne) {
    AudioRing ring(kAudioRingBudget);
    auto closed = ring.newReader();
    auto open = ring.newReader();
    auto closedRead = std::async(std::launch::async, [&] { return closed->read(); });
    auto openRead = std::async(std::launch::async, [&] { return open->read(); });
    EXPECT_EQ(closedRead.wait_for(50ms), std::future_status::timeout);
    closed->close();
    ASSERT_EQ(closedRead.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(closedRead.get(), nullptr);
    // The other reader's close must not have ended this read; the write below then shows that it
    // still delivers.
    EXPECT_EQ(openRead.wait_for(50ms), std::future_status::timeout);
    ring.write(chunk(4, 3));
    ASSERT_EQ(openRead.wait_for(5s), std::future_status::ready);
    EXPECT_NE(openRead.get(), nullptr);
}

TEST(AudioRing, ReadersShareTheStoredBytesAndTheWriterKeepsItsBuffer) {
    AudioRing ring(kAudioRingBudget);
    auto a = ring.newReader();
    auto b = ring.newReader();
    std::vector<uint8_t> buffer = chunk(3280, 1);
    ring.write(buffer);
    std::fill(buffer.begin(), buffer.end(), 2);  // the capture reuses its buffer at once
    AudioChunk fromA = a->read();
    AudioChunk fromB = b->read();
    ASSERT_NE(fromA, nullptr);
    EXPECT_EQ(fromA.get(), fromB.get()) << "one stored chunk, not a copy per reader";
    EXPECT_EQ(*fromA, chunk(3280, 1));
    // A chunk a reader holds stays whole after the ring has dropped it.
    ring.write(chunk(3280, 3));
    // fromA must keep its chunk alive by itself, whatever the ring still holds.
    ring.write(chunk(3280, 4));
    EXPECT_EQ(*fromA, chunk(3280, 1));
}

// One writer, several readers coming and going, and closes from other threads. Every chunk
// carries its sequence number in every 8-byte word; a reader must see whole chunks with
// rising numbers, and each close must end its reader.
TEST(AudioRing, StressOneWriterManyReadersAndCloses) {
    constexpr int kTransientReaders = 60;
    AudioRing ring(kAudioRingBudget);
    std::atomic<bool> writing{true};
    std::atomic<int64_t> written{0};
    std::atomic<int64_t> readChunks{0};
    std::atomic<int> closedReaders{0};

    // A failed assertion returns from this lambda only, before closedReaders is raised, so the
    // count at the end of the test fails as well.
    auto readUntilClosed = [&](std::shared_ptr<AudioRingReader> reader) {
        // Below the first sequence number, so that chunk 0 passes the check for rising numbers.
        int64_t last = -1;
        while (AudioChunk c = reader->read()) {
            ASSERT_EQ(c->size() % 8, 0u);
            ASSERT_FALSE(c->empty());
            int64_t number;
            std::memcpy(&number, c->data(), 8);
            for (size_t at = 8; at < c->size(); at += 8) {
                int64_t word;
                std::memcpy(&word, c->data() + at, 8);
                ASSERT_EQ(word, number) << "a torn chunk";
            }
            // Greater, not exactly one more: a reader that falls behind skips the chunks the
            // budget dropped.
            ASSERT_GT(number, last);
            last = number;
            readChunks++;
        }
        closedReaders++;
    };

    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<AudioRingReader>> readers;
    for (int i = 0; i < 4; ++i) {
        readers.push_back(ring.newReader());
        threads.emplace_back(readUntilClosed, readers.back());
    }
    std::thread writer([&] {
        std::mt19937 random(7);
        std::vector<uint8_t> buffer;
        for (int64_t n = 0; writing; ++n) {
            // At least one word, since readers reject an empty chunk and take the number from the
            // first 8 bytes. The fixed seed repeats the same sizes on each run.
            const size_t words = 1 + random() % 600;  // up to 4800 bytes, past the budget
            buffer.resize(words * 8);
            for (size_t w = 0; w < words; ++w)
                std::memcpy(buffer.data() + 8 * w, &n, 8);
            ring.write(buffer);
            // A count, not the last number: after chunk 0 it is 1.
            written = n + 1;
        }
    });
    // Readers come and go while the writer runs: each is closed from this thread, every
    // other one twice.
    for (int i = 0; i < kTransientReaders; ++i) {
        auto reader = ring.newReader();
        std::thread t(readUntilClosed, reader);
        std::this_thread::sleep_for(1ms);
        // The read may be blocked or between chunks at this moment. Either way the close has to
        // end it, or the join below would never return.
        reader->close();
        if (i % 2 == 0)
            reader->close();
        t.join();
    }
    // The writer is joined before the snapshot, so both the ring and the written count are final
    // when compared.
    writing = false;
    writer.join();
    for (auto& r : readers)
        r->close();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(closedReaders.load(), 4 + kTransientReaders);
    EXPECT_GT(readChunks.load(), 0);
    auto after = AudioRingAccess::snapshot(ring);
    EXPECT_EQ(after.written(), written.load());
    // 4800 is the longest chunk, 600 words of 8 bytes. The margin leaves room for a newest chunk
    // that is over the budget by itself.
    EXPECT_LE(after.size, kAudioRingBudget + 4800);
}

}  // namespace
}  // namespace qv
