/*
 * Checks how the probe turns text into keyboard reports, from single characters up to whole
 * strings. Single characters go through usKeystroke and then through the agent's own table from
 * HID usages to Linux keys, so the two sides are tested against each other and not against a copy
 * of either. Strings go through typingReports, which answers with a press and a release per
 * character, or with an error that names the character it cannot type.
 */
#include "probe/keymap.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <set>

#include "input/input.h"

namespace qv::probe {
namespace {

// What the agent makes of a keystroke: the Linux key it presses, with Shift or without.
struct Typed {
    // Compared and printed as a pair, since the same key gives another character with Shift: KEY_1
    // is '1' or '!'.
    uint32_t key = 0;
    bool shift = false;
    bool operator==(const Typed&) const = default;
};
// Lets a failed EXPECT_EQ show the key and Shift in words. It has to stay in the namespace of
// Typed for GoogleTest to find it.
std::ostream& operator<<(std::ostream& out, const Typed& t) {
    return out << "key " << t.key << (t.shift ? " with Shift" : "");
}

// Shift counts only when it is the sole modifier. Another modifier would read as unshifted here,
// which is why the test also checks that modifiers is 0 or kLeftShift.
Typed throughTheAgent(const Keystroke& stroke) {
    return {hidUsageToKeycode()[stroke.usage], stroke.modifiers == kLeftShift};
}

TEST(UsKeymap, EveryCharacterReachesTheKeyOfAUsKeyboard) {
    // Listed one by one because Linux numbers keys by their place on the keyboard, not by the
    // alphabet, so KEY_A + i would give wrong keys.
    constexpr uint32_t letters[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                    KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                    KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    std::vector<std::pair<char, Typed>> cases;
    for (int i = 0; i < 26; ++i) {
        cases.push_back({static_cast<char>('a' + i), {letters[i], false}});
        cases.push_back({static_cast<char>('A' + i), {letters[i], true}});
    }
    constexpr uint32_t digits[] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4,
                                   KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
    // Position i holds the character of Shift with digit i: ')' is at 0, '!' at 1 and '(' at 9.
    const std::string shiftedDigits = ")!@#$%^&*(";
    for (int i = 0; i < 10; ++i) {
        cases.push_back({static_cast<char>('0' + i), {digits[i], false}});
        cases.push_back({shiftedDigits[i], {digits[i], true}});
    }
    const std::pair<char, Typed> others[] = {
        {' ', {KEY_SPACE, false}},     {'\t', {KEY_TAB, false}},
        {'\n', {KEY_ENTER, false}},    {'-', {KEY_MINUS, false}},
        {'_', {KEY_MINUS, true}},      {'=', {KEY_EQUAL, false}},
        {'+', {KEY_EQUAL, true}},      {'[', {KEY_LEFTBRACE, false}},
        {'{', {KEY_LEFTBRACE, true}},  {']', {KEY_RIGHTBRACE, false}},
        {'}', {KEY_RIGHTBRACE, true}}, {'\\', {KEY_BACKSLASH, false}},
        {'|', {KEY_BACKSLASH, true}},  {';', {KEY_SEMICOLON, false}},
        {':', {KEY_SEMICOLON, true}},  {'\'', {KEY_APOSTROPHE, false}},
        {'"', {KEY_APOSTROPHE, true}}, {'`', {KEY_GRAVE, false}},
        {'~', {KEY_GRAVE, true}},      {',', {KEY_COMMA, false}},
        {'<', {KEY_COMMA, true}},      {'.', {KEY_DOT, false}},
        {'>', {KEY_DOT, true}},        {'/', {KEY_SLASH, false}},
        {'?', {KEY_SLASH, true}},
    };
    cases.insert(cases.end(), std::begin(others), std::end(others));

    // Collects what the table covers: 52 letters, 20 from the digit row and 25 others make 97, the
    // 95 printable ASCII characters plus tab and line break.
    std::set<char> covered;
    for (const auto& [c, expected] : cases) {
        SCOPED_TRACE(testing::Message() << "character 0x" << std::hex << int(c));
        auto stroke = usKeystroke(c);
        ASSERT_TRUE(stroke.has_value());
        EXPECT_TRUE(stroke->modifiers == 0 || stroke->modifiers == kLeftShift);
        EXPECT_EQ(throughTheAgent(*stroke), expected);
        covered.insert(c);
    }
    // Every printable ASCII character is in the table above; no other byte has a key.
    for (int b = 0; b < 256; ++b) {
        // The loop counts in int, since a char could not reach 256; the cast then gives the same
        // char that a byte of a text would be.
        char c = static_cast<char>(b);
        bool expected = (b >= 0x20 && b <= 0x7E) || c == '\t' || c == '\n';
        EXPECT_EQ(covered.count(c) == 1, expected) << "byte " << b;
        EXPECT_EQ(usKeystroke(c).has_value(), expected) << "byte " << b;
    }
}

TEST(UsKeymap, EachCharacterIsPressedThenEverythingReleased) {
    // Each report is the modifiers followed by the pressed usages. Four characters give eight
    // reports, and '!' is the usage of '1', 1E, with Shift 02.
    auto reports = typingReports("Hi!\n");
    ASSERT_TRUE(reports.ok()) << reports.error();
    const std::vector<client::Report> expected = {
        {0x02, 0x0B, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0},  // H
        {0x00, 0x0C, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0},  // i
        {0x02, 0x1E, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0},  // !
        {0x00, 0x28, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0},  // Enter
    };
    EXPECT_EQ(*reports, expected);
    // A doubled letter is two presses with a release between them.
    auto doubled = typingReports("oo");
    ASSERT_TRUE(doubled.ok());
    // Without the release in the middle, two equal reports would mean one key held down, and "oo"
    // would arrive as a single o.
    ASSERT_EQ(doubled->size(), 4u);
    EXPECT_EQ((*doubled)[0], (*doubled)[2]);
    EXPECT_EQ((*doubled)[1], client::keyboardReport(0));
    EXPECT_TRUE(typingReports("").value().empty());
}

TEST(UsKeymap, TextWithACharacterWithoutAKeyIsRefusedWhole) {
    const std::string tail =
        ": only US-layout letters, digits, space, tab, line breaks and ASCII punctuation";
    // The message names the first character that has no key. Valid UTF-8 is named by its code
    // point, as C3 A9 is U+00E9, while a byte that starts no complete character, such as a final
    // C3, is named as a byte. The length of 4 keeps the zero byte in "nul\0".
    const std::pair<std::string, std::string> cases[] = {
        {"caf\u00e9", "cannot type \"\u00e9\" (U+00E9)"},
        {"a\rb", "cannot type \"\\r\" (U+000D)"},
        {std::string("nul\0", 4), "cannot type \"\\x00\" (U+0000)"},
        {"del\x7f", "cannot type \"\\x7f\" (U+007F)"},
        {"\U0001F600 smile", "cannot type \"\U0001F600\" (U+1F600)"},
        {"bad \xff byte", "cannot type \"\\xff\" (byte 0xff)"},
        {"cut \xc3", "cannot type \"\\xc3\" (byte 0xc3)"},
    };
    for (const auto& [text, message] : cases) {
        auto reports = typingReports(text);
        ASSERT_FALSE(reports.ok()) << text;
        EXPECT_EQ(reports.error().message(), message + tail);
    }
}

}  // namespace
}  // namespace qv::probe
