// Text as a US keyboard types it: each character becomes one key of the HID keyboard page,
// with Left Shift where the US layout needs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/agent_connection.h"

namespace qv::probe {

inline constexpr uint8_t kLeftShift = 0x02;  // the modifier byte's Left Shift bit

struct Keystroke {
    uint8_t modifiers = 0;
    uint8_t usage = 0;
    bool operator==(const Keystroke&) const = default;
};

// The key for one character: letters, digits, space, tab, line feed (Enter) and the
// printable ASCII punctuation. Nothing for any other byte.
std::optional<Keystroke> usKeystroke(char c);

// The keyboard reports that type `text`: for every character its key pressed (with its
// modifier), then everything released. An error names the first character that has no
// key, so nothing is typed at all.
Result<std::vector<client::Report>> typingReports(std::string_view text);

}  // namespace qv::probe
