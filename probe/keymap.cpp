#include "probe/keymap.h"

#include <algorithm>
#include <cstdio>

#include "base/format.h"

namespace qv::probe {
namespace {

// Usages of the unshifted and shifted characters of the keys left of Enter and of the row
// of digits, in usage order from 0x2D: minus, equals, brackets, backslash, then (after the
// non-US hash key, 0x32, which a US keyboard lacks) semicolon to slash.
struct PunctuationKey {
    char plain;
    char shifted;
    uint8_t usage;
};
constexpr PunctuationKey kPunctuation[] = {
    {'-', '_', 0x2D},  {'=', '+', 0x2E}, {'[', '{', 0x2F},  {']', '}', 0x30},
    {'\\', '|', 0x31}, {';', ':', 0x33}, {'\'', '"', 0x34}, {'`', '~', 0x35},
    {',', '<', 0x36},  {'.', '>', 0x37}, {'/', '?', 0x38},
};
// Shift with the digits 1 to 9, then 0.
constexpr char kShiftedDigits[] = "!@#$%^&*()";

// The first character of `text` as it would print, for the error: the code point when the
// bytes are UTF-8, the byte otherwise.
std::string describe(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    char32_t codePoint = 0;
    size_t length = decodeUtf8(text, 0, codePoint);
    char code[16];
    if (length > 0) {
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(codePoint));
    } else {
        std::snprintf(code, sizeof code, "byte 0x%02x", static_cast<unsigned>(b0));
        length = 1;
    }
    return quote(text.substr(0, length)) + " (" + code + ")";
}

}  // namespace

std::optional<Keystroke> usKeystroke(char c) {
    if (c >= 'a' && c <= 'z')
        return Keystroke{0, static_cast<uint8_t>(0x04 + (c - 'a'))};
    if (c >= 'A' && c <= 'Z')
        return Keystroke{kLeftShift, static_cast<uint8_t>(0x04 + (c - 'A'))};
    if (c >= '1' && c <= '9')
        return Keystroke{0, static_cast<uint8_t>(0x1E + (c - '1'))};
    if (c == '0')
        return Keystroke{0, 0x27};
    for (int i = 0; i < 10; ++i) {
        if (c == kShiftedDigits[i])
            return Keystroke{kLeftShift, static_cast<uint8_t>(0x1E + i)};
    }
    switch (c) {
        case '\n':
            return Keystroke{0, 0x28};  // Enter
        case '\t':
            return Keystroke{0, 0x2B};
        case ' ':
            return Keystroke{0, 0x2C};
        default:
            break;
    }
    for (const auto& key : kPunctuation) {
        if (c == key.plain)
            return Keystroke{0, key.usage};
        if (c == key.shifted)
            return Keystroke{kLeftShift, key.usage};
    }
    return std::nullopt;
}

Result<std::vector<client::Report>> typingReports(std::string_view text) {
    std::vector<client::Report> reports;
    reports.reserve(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        auto key = usKeystroke(text[i]);
        if (!key) {
            return Error("cannot type " + describe(text.substr(i)) +
                         ": only US-layout letters, digits, space, tab, line breaks and ASCII "
                         "punctuation");
        }
        reports.push_back(client::keyboardReport(key->modifiers, {key->usage}));
        reports.push_back(client::keyboardReport(0));
    }
    return reports;
}

}  // namespace qv::probe
