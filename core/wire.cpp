/*
 * Turns a byte stream into messages for a sink, and packs outgoing screen sizes and clipboard text
 * into bytes. The read loop takes one tag byte, then hands the stream to the reader for that kind,
 * which expects the tag to be gone already. Nothing marks where a message starts, so a failed or
 * unknown one ends the loop rather than being skipped.
 */
#include "core/wire.h"

#include <chrono>
#include <vector>

#include "base/format.h"
#include "base/log.h"

namespace qv {

// Each dimension goes out as its low 16 bits, high byte first: 1920 is 0x0780, sent as 07 80.
Result<void> sendScreenSize(Stream& writer, int width, int height) {
    const uint8_t message[kScreenSizeMessageBytes] = {
        kTagScreenSize,
        static_cast<uint8_t>(width >> 8),
        static_cast<uint8_t>(width),
        static_cast<uint8_t>(height >> 8),
        static_cast<uint8_t>(height),
    };
    return writer.write(message);
}

Result<std::string> readClipboardMessage(Stream& reader) {
    uint8_t header[4];
    if (auto r = readExact(reader, header); !r)
        return r.error();
    // Widening before the shift matters: a header byte of 0x80 or more, promoted to a signed int,
    // would not fit when shifted by 24.
    uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                      (uint32_t{header[2]} << 8) | uint32_t{header[3]};
    // Checked before the string is allocated, so the sender's length alone cannot claim more
    // memory than the limit. The text stays unread, so the stream is unusable for further
    // messages.
    if (length > kMaxClipboardBytes) {
        return Error("clipboard text too large (" + std::to_string(length) + " bytes)");
    }
    std::string text(length, '\0');
    if (length > 0) {
        auto bytes = std::span(reinterpret_cast<uint8_t*>(text.data()), text.size());
        if (auto r = readExact(reader, bytes); !r)
            return r.error();
    }
    return text;
}

Result<void> writeClipboardMessage(Stream& writer, std::string_view text) {
    // Tag, length and text share one buffer and one write call. For 300 bytes of text the length
    // bytes are 00 00 01 2C.
    std::vector<uint8_t> message(kClipboardHeaderBytes + text.size());
    const auto length = static_cast<uint32_t>(text.size());
    message[0] = kTagClipboard;
    message[1] = static_cast<uint8_t>(length >> 24);
    message[2] = static_cast<uint8_t>(length >> 16);
    message[3] = static_cast<uint8_t>(length >> 8);
    message[4] = static_cast<uint8_t>(length);
    std::copy(text.begin(), text.end(), message.begin() + kClipboardHeaderBytes);
    return writer.write(message);
}

// An empty result covers both a failed read and a payload the decoder turns down; the read loop
// ends on either.
std::optional<MouseReport> readMouseReport(Stream& reader) {
    uint8_t payload[kReportSize];
    if (!readExact(reader, payload))
        return std::nullopt;
    return decodeMouseReport(payload);
}

std::optional<KeyboardReport> readKeyboardReport(Stream& reader) {
    uint8_t payload[kReportSize];
    if (!readExact(reader, payload))
        return std::nullopt;
    return decodeKeyboardReport(payload);
}

void readMessages(Stream& reader, MessageSink& sink, const std::stop_token& stop,
                  TimingStats& timing) {
    for (;;) {
        // Seen only between messages; the token by itself does not wake a read that is already
        // waiting.
        if (stop.stop_requested())
            return;
        uint8_t tag;
        if (auto r = readExact(reader, std::span(&tag, 1)); !r) {
            log("client disconnected: ", r.error());
            return;
        }
        switch (tag) {
            case kTagClipboard: {
                auto text = readClipboardMessage(reader);
                if (!text) {
                    log("clipboard message: ", text.error());
                    return;
                }
                // Sink calls run on this thread, so the next message is not read until the sink
                // returns, which keeps messages in order.
                sink.clipboard(std::move(text).value());
                break;
            }
            case kTagKeyboard: {
                auto report = readKeyboardReport(reader);
                if (!report)
                    return;
                sink.keyboard(*report);
                break;
            }
            case kTagMouse: {
                auto report = readMouseReport(reader);
                if (!report)
                    return;
                // The gap counts from the report's arrival; the line written every 50 reports
                // waits until the report is on its way to the compositor.
                const auto arrived = std::chrono::steady_clock::now();
                sink.mouse(*report);
                timing.tick(arrived);
                break;
            }
            default:
                // An unknown tag gives no length, so the start of the next message cannot be
                // found.
                log("unknown message tag 0x", hex02(tag), ", dropping connection");
                return;
        }
    }
}

}  // namespace qv
