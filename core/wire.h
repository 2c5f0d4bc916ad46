// The control channel's framing: one tag byte, then a payload whose layout the tag fixes.
// Integers are big-endian. Every read is exact.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"

namespace qv {

inline constexpr uint8_t kTagScreenSize = 'h';
inline constexpr uint8_t kTagClipboard = 'c';
inline constexpr uint8_t kTagMouse = 'm';
inline constexpr uint8_t kTagKeyboard = 'k';

// The longest clipboard text accepted from the Mac.
inline constexpr uint32_t kMaxClipboardBytes = 1048576;

// 'h', width, height (each cut to its low 16 bits), in one write.
Result<void> sendScreenSize(Stream& writer, int width, int height);

// The rest of a clipboard message after its tag. A length over kMaxClipboardBytes is the
// error "clipboard text too large (N bytes)" and nothing more is read.
Result<std::string> readClipboardMessage(Stream& reader);

// 'c', length, text, as one buffer in one write. Callers serialise writes per connection.
Result<void> writeClipboardMessage(Stream& writer, std::string_view text);

}  // namespace qv
