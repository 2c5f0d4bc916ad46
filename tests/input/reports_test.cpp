// The report decoders and the three code tables, checked against tables written out here
// independently of the implementation.
#include <gtest/gtest.h>

#include <map>

#include "input/input.h"

namespace qv {
namespace {

using Payload = std::array<uint8_t, kReportSize>;

// Judging by the rows below, the seven bytes are the button mask, dx high and low, dy high and
// low, then vertical and horizontal wheel. The expected report is filled by position, so its
// values must keep the order buttons, dx, dy, vertical, horizontal.
struct MouseCase {
    const char* name;
    Payload bytes;
    MouseReport expected;
};

// Together the rows pin byte order, sign and field position. 0x01 0x02 must give 1 × 256 + 2 =
// 258, where swapped bytes would give 513; 0x80 0x00 must give -32768, and the wheel byte 0xFD
// gives 253 - 256 = -3. Buttons stay unsigned, so 0xFF remains 255.
TEST(MouseReportDecoding, ReadsBigEndianMotionAndSignedWheelBytes) {
    const MouseCase cases[] = {
        {"all zero", {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
        {"left and right with dx 5", {0x03, 0x00, 0x05, 0, 0, 0, 0}, {0x03, 5, 0, 0, 0}},
        {"dx 0xFFFF is -1", {0, 0xFF, 0xFF, 0, 0, 0, 0}, {0, -1, 0, 0, 0}},
        {"dy big-endian 0x0102", {0, 0, 0, 0x01, 0x02, 0, 0}, {0, 0, 258, 0, 0}},
        {"extremes", {0xFF, 0x80, 0x00, 0x7F, 0xFF, 0x80, 0x7F}, {0xFF, -32768, 32767, -128, 127}},
        {"wheel -3 and +3", {0, 0, 0, 0, 0, 0xFD, 0x03}, {0, 0, 0, -3, 3}},
    };
    for (const MouseCase& c : cases) {
        SCOPED_TRACE(c.name);
        MouseReport r = decodeMouseReport(c.bytes);
        // Fields are compared one at a time so that a failure names the field, next to the row
        // name from the trace.
        EXPECT_EQ(r.buttons, c.expected.buttons);
        EXPECT_EQ(r.dx, c.expected.dx);
        EXPECT_EQ(r.dy, c.expected.dy);
        EXPECT_EQ(r.vertical, c.expected.vertical);
        EXPECT_EQ(r.horizontal, c.expected.horizontal);
    }
}

// Byte 0 is the modifier mask and the other six bytes are key slots, where 0 means an empty slot.
// In the gaps row 0xE3 sits in a slot, so it is expected among the keys while the modifiers stay
// 0: the two parts are not merged.
TEST(KeyboardReportDecoding, KeepsModifiersAndEachNonZeroUsageOnce) {
    struct Case {
        const char* name;
        Payload bytes;
        uint8_t modifiers;
        std::vector<int> keys;
    } cases[] = {
        {"empty", {0, 0, 0, 0, 0, 0, 0}, 0, {}},
        {"modifiers only", {0xA5, 0, 0, 0, 0, 0, 0}, 0xA5, {}},
        {"six keys", {0x02, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}, 0x02, {4, 5, 6, 7, 8, 9}},
        {"duplicate usage counts once", {0, 0x06, 0x06, 0, 0, 0, 0}, 0, {6}},
        {"gaps between slots", {0, 0, 0x2C, 0, 0, 0xE3, 0}, 0, {0x2C, 0xE3}},
        {"the byte after the modifiers is a key slot", {0, 0x04, 0, 0, 0, 0, 0}, 0, {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyboardReport r = decodeKeyboardReport(c.bytes);
        EXPECT_EQ(r.modifiers, c.modifiers);
        // The whole sets are compared, so a key too many fails as well as a missing one, for
        // example usage 0 picked up from the empty slots.
        KeySet expected;
        for (int k : c.keys)
            expected.set(k);
        EXPECT_EQ(r.keys, expected);
    }
}

TEST(CodeTables, ButtonsAreLeftRightMiddleInThatOrder) {
    // A fatal check, because the indexing below would run past the end of a shorter table.
    ASSERT_EQ(buttonCodes.size(), 3u);
    EXPECT_EQ(buttonCodes[0].mask, 0x01);
    EXPECT_EQ(buttonCodes[0].code, 272u);  // BTN_LEFT
    EXPECT_EQ(buttonCodes[1].mask, 0x02);
    EXPECT_EQ(buttonCodes[1].code, 273u);  // BTN_RIGHT
    EXPECT_EQ(buttonCodes[2].mask, 0x04);
    EXPECT_EQ(buttonCodes[2].code, 274u);  // BTN_MIDDLE
}

// Each pair is the left key followed by the right one, and the right mask is the left mask shifted
// up by four bits: 0x01 with code 29 is left Ctrl, 0x10 with 97 is right Ctrl. Shift, Alt and Meta
// follow in the same way. A table sorted by mask would fail here, since the position counts too.
TEST(CodeTables, ModifiersKeepTheirSideAndComeInComparisonOrder) {
    const std::pair<uint8_t, uint32_t> expected[] = {
        {0x01, 29}, {0x10, 97},  {0x02, 42},  {0x20, 54},
        {0x04, 56}, {0x40, 100}, {0x08, 125}, {0x80, 126},
    };
    ASSERT_EQ(modifierCodes.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(modifierCodes[i].mask, expected[i].first);
        EXPECT_EQ(modifierCodes[i].code, expected[i].second);
    }
}

// Every usage of the key table with its Linux key, written out one by one.
const std::map<int, uint32_t> kKeyTable = {
    // Letters a to z.
    {0x04, 30},
    {0x05, 48},
    {0x06, 46},
    {0x07, 32},
    {0x08, 18},
    {0x09, 33},
    {0x0A, 34},
    {0x0B, 35},
    {0x0C, 23},
    {0x0D, 36},
    {0x0E, 37},
    {0x0F, 38},
    {0x10, 50},
    {0x11, 49},
    {0x12, 24},
    {0x13, 25},
    {0x14, 16},
    {0x15, 19},
    {0x16, 31},
    {0x17, 20},
    {0x18, 22},
    {0x19, 47},
    {0x1A, 17},
    {0x1B, 45},
    {0x1C, 21},
    {0x1D, 44},
    // Digits 1 to 9 and 0.
    {0x1E, 2},
    {0x1F, 3},
    {0x20, 4},
    {0x21, 5},
    {0x22, 6},
    {0x23, 7},
    {0x24, 8},
    {0x25, 9},
    {0x26, 10},
    {0x27, 11},
    // Enter, Escape, Backspace, Tab, Space.
    {0x28, 28},
    {0x29, 1},
    {0x2A, 14},
    {0x2B, 15},
    {0x2C, 57},
    // Minus, equals, brackets, backslash.
    {0x2D, 12},
    {0x2E, 13},
    {0x2F, 26},
    {0x30, 27},
    {0x31, 43},
    // Semicolon, apostrophe, grave, comma, period, slash.
    {0x33, 39},
    {0x34, 40},
    {0x35, 41},
    {0x36, 51},
    {0x37, 52},
    {0x38, 53},
    // Caps Lock.
    {0x39, 58},
    // F1 to F12.
    {0x3A, 59},
    {0x3B, 60},
    {0x3C, 61},
    {0x3D, 62},
    {0x3E, 63},
    {0x3F, 64},
    {0x40, 65},
    {0x41, 66},
    {0x42, 67},
    {0x43, 68},
    {0x44, 87},
    {0x45, 88},
    // Print Screen, Scroll Lock, Pause.
    {0x46, 99},
    {0x47, 70},
    {0x48, 119},
    // Insert, Home, Page Up, Delete, End, Page Down.
    {0x49, 110},
    {0x4A, 102},
    {0x4B, 104},
    {0x4C, 111},
    {0x4D, 107},
    {0x4E, 109},
    // Right, Left, Down, Up.
    {0x4F, 106},
    {0x50, 105},
    {0x51, 108},
    {0x52, 103},
    // Num Lock, keypad / * - + Enter.
    {0x53, 69},
    {0x54, 98},
    {0x55, 55},
    {0x56, 74},
    {0x57, 78},
    {0x58, 96},
    // Keypad 1 to 9 and 0.
    {0x59, 79},
    {0x5A, 80},
    {0x5B, 81},
    {0x5C, 75},
    {0x5D, 76},
    {0x5E, 77},
    {0x5F, 71},
    {0x60, 72},
    {0x61, 73},
    {0x62, 82},
    // Keypad period, Application.
    {0x63, 83},
    {0x65, 127},
};

TEST(CodeTables, KeyTableHasExactlyTheNinetySixListedUsages) {
    // Guards the list above rather than the implementation: a std::map silently drops a repeated
    // key, so a usage typed twice would leave 95 entries.
    ASSERT_EQ(kKeyTable.size(), 96u);
    const auto& table = hidUsageToKeycode();
    int mapped = 0;
    // Walks every value a report byte can hold, so an entry that the list lacks is caught too: it
    // must read 0, which stands for no key.
    for (int usage = 0; usage < 256; ++usage) {
        SCOPED_TRACE(usage);
        auto it = kKeyTable.find(usage);
        EXPECT_EQ(table[usage], it == kKeyTable.end() ? 0u : it->second);
        if (table[usage] != 0)
            ++mapped;
    }
    // Counts the non-zero entries of the table itself, independently of the lookups in the list.
    EXPECT_EQ(mapped, 96);
    // The usages that are left out on purpose.
    for (int usage : {0x00, 0x01, 0x02, 0x03, 0x32, 0x64, 0x66, 0xE0, 0xE3, 0xE7, 0xFF}) {
        // Named apart from the list, so adding one of these usages to both tables still fails.
        // 0x32 and 0x64 are holes inside otherwise continuous runs, and 0xE0 to 0xE7 are the
        // modifier keys, which reports carry as bits of the first byte.
        EXPECT_EQ(table[usage], 0u) << usage;
    }
    // Compares addresses, not contents: a second call has to hand back the very same object.
    EXPECT_EQ(&hidUsageToKeycode(), &table) << "the table is built once";
}

}  // namespace
}  // namespace qv
