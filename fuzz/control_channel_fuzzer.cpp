// The control channel as the agent reads it once the screen size has been sent: the fuzzer's
// bytes are everything the Mac sends after that. The messages the read loop hands on are
// checked against an independent walk of the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/wire.h"
#include "fuzz/fuzz_check.h"
#include "input/input_testing.h"
#include "tests/support/memory_stream.h"

namespace {

using qv::test::MemoryStream;

struct Message {
    char kind;                   // 'm', 'k' or 'c'
    std::vector<uint8_t> bytes;  // the report's payload or the clipboard text
    bool operator==(const Message&) const = default;
};

class RecordingSink final : public qv::MessageSink {
  public:
    void mouse(const qv::MouseReport& r) override {
        messages.push_back(
            {'m',
             {r.buttons, uint8_t(uint16_t(r.dx) >> 8), uint8_t(r.dx), uint8_t(uint16_t(r.dy) >> 8),
              uint8_t(r.dy), uint8_t(r.vertical), uint8_t(r.horizontal)}});
    }
    void keyboard(const qv::KeyboardReport& r) override {
        // A keyboard report cannot be turned back into its bytes (the slots' order is
        // gone), so it is recorded as modifiers plus the held usages, in ascending order.
        Message m{'k', {r.modifiers}};
        for (size_t usage = 0; usage < r.keys.size(); ++usage) {
            if (r.keys.test(usage))
                m.bytes.push_back(uint8_t(usage));
        }
        messages.push_back(std::move(m));
    }
    void clipboard(std::string text) override {
        QV_FUZZ_CHECK(text.size() <= qv::kMaxClipboardBytes);
        messages.push_back({'c', std::vector<uint8_t>(text.begin(), text.end())});
    }
    std::vector<Message> messages;
};

// What the Mac's bytes mean, walked without the stream code.
std::vector<Message> expectedMessages(const uint8_t* data, size_t size) {
    std::vector<Message> out;
    size_t at = 0;
    while (at < size) {
        const uint8_t tag = data[at++];
        if (tag == 'm' || tag == 'k') {
            if (size - at < qv::kReportSize)
                break;
            Message m{char(tag), {}};
            if (tag == 'm') {
                m.bytes.assign(data + at, data + at + qv::kReportSize);
            } else {
                bool held[256] = {};
                for (size_t slot = 1; slot < qv::kReportSize; ++slot)
                    held[data[at + slot]] = true;
                m.bytes = {data[at]};
                for (int usage = 1; usage < 256; ++usage) {
                    if (held[usage])
                        m.bytes.push_back(uint8_t(usage));
                }
            }
            out.push_back(std::move(m));
            at += qv::kReportSize;
        } else if (tag == 'c') {
            if (size - at < 4)
                break;
            const uint32_t length = uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 |
                                    uint32_t(data[at + 2]) << 8 | uint32_t(data[at + 3]);
            at += 4;
            if (length > qv::kMaxClipboardBytes || size - at < length)
                break;
            out.push_back({'c', std::vector<uint8_t>(data + at, data + at + length)});
            at += length;
        } else {
            break;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The read size varies with the input, so that exact reads are split in many ways.
    MemoryStream stream(std::span<const uint8_t>(data, size), 1 + size % 13);
    QV_FUZZ_CHECK(qv::sendScreenSize(stream, 1920, 1080));

    RecordingSink sink;
    const std::stop_token stop;  // never stopped
    qv::TimingStats timing;
    qv::readMessages(stream, sink, stop, timing);

    QV_FUZZ_CHECK(sink.messages == expectedMessages(data, size));
    int64_t mice = 0;
    for (const Message& m : sink.messages)
        mice += m.kind == 'm';
    QV_FUZZ_CHECK(qv::TimingStatsAccess::reports(timing) == mice);
    // Nothing but the screen size is ever written back.
    QV_FUZZ_CHECK(stream.written() == (std::vector<uint8_t>{'h', 0x07, 0x80, 0x04, 0x38}));
    return 0;
}
