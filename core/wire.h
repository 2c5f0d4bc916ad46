// The control channel's framing (protocol/protocol.h): one tag byte, then a payload whose
// layout the tag fixes. Every read is exact.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"
#include "input/input.h"
#include "protocol/protocol.h"

namespace qv {

// 'h', width, height (each cut to its low 16 bits), in one write.
Result<void> sendScreenSize(Stream& writer, int width, int height);

// The rest of a clipboard message after its tag. A length over kMaxClipboardBytes is the
// error "clipboard text too large (N bytes)" and nothing more is read.
Result<std::string> readClipboardMessage(Stream& reader);

// 'c', length, text, as one buffer in one write. Callers serialise writes per connection.
Result<void> writeClipboardMessage(Stream& writer, std::string_view text);

// The rest of a report after its tag: kReportSize bytes, decoded; nothing when the stream
// ended or failed before they were all there.
std::optional<MouseReport> readMouseReport(Stream& reader);
std::optional<KeyboardReport> readKeyboardReport(Stream& reader);

// Where the read loop hands each message from the Mac. Called on the loop's thread only,
// one message at a time, in the order they arrived.
class MessageSink {
  public:
    virtual ~MessageSink() = default;
    virtual void mouse(const MouseReport& report) = 0;
    virtual void keyboard(const KeyboardReport& report) = 0;
    virtual void clipboard(std::string text) = 0;
};

// The control channel's read loop: reads the Mac's messages from `reader` and hands each to
// `sink` until the stream ends or fails ("client disconnected: %v"), a clipboard message is
// refused ("clipboard message: %v"), a tag is unknown ("unknown message tag 0x%02x, dropping
// connection"), a report is cut short (nothing logged), or a stop is found requested through
// `stop` before a message (whoever requests it also closes `reader`, to end a read under way).
// `timing` sees every mouse report.
void readMessages(Stream& reader, MessageSink& sink, const std::stop_token& stop,
                  TimingStats& timing);

}  // namespace qv
