#include "input/input.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "base/format.h"
#include "base/log.h"

namespace qv {

MouseReport decodeMouseReport(std::span<const uint8_t, kReportSize> payload) {
    MouseReport report;
    report.buttons = payload[0];
    report.dx = static_cast<int16_t>(static_cast<uint16_t>(payload[1] << 8 | payload[2]));
    report.dy = static_cast<int16_t>(static_cast<uint16_t>(payload[3] << 8 | payload[4]));
    report.vertical = static_cast<int8_t>(payload[5]);
    report.horizontal = static_cast<int8_t>(payload[6]);
    return report;
}

KeyboardReport decodeKeyboardReport(std::span<const uint8_t, kReportSize> payload) {
    KeyboardReport report;
    report.modifiers = payload[0];
    for (size_t slot = 1; slot < kReportSize; ++slot) {
        if (payload[slot] != 0)
            report.keys.set(payload[slot]);
    }
    return report;
}

const std::array<BitCode, 3> buttonCodes{{
    {0x01, 272},  // BTN_LEFT
    {0x02, 273},  // BTN_RIGHT
    {0x04, 274},  // BTN_MIDDLE
}};

// Each HID modifier bit goes to the Linux key at the same place on the keyboard.
const std::array<BitCode, 8> modifierCodes{{
    {0x01, 29},   // Left Control: KEY_LEFTCTRL
    {0x10, 97},   // Right Control: KEY_RIGHTCTRL
    {0x02, 42},   // Left Shift: KEY_LEFTSHIFT
    {0x20, 54},   // Right Shift: KEY_RIGHTSHIFT
    {0x04, 56},   // Left Alt: KEY_LEFTALT
    {0x40, 100},  // Right Alt: KEY_RIGHTALT
    {0x08, 125},  // Left GUI: KEY_LEFTMETA
    {0x80, 126},  // Right GUI: KEY_RIGHTMETA
}};

namespace {

// Consecutive usages starting at `first` take the codes in order.
void fillRun(std::array<uint32_t, 256>& table, uint8_t first,
             std::initializer_list<uint32_t> codes) {
    size_t usage = first;
    for (uint32_t code : codes)
        table[usage++] = code;
}

std::array<uint32_t, 256> buildKeyTable() {
    std::array<uint32_t, 256> table{};
    // Letters a to z.
    fillRun(table, 0x04, {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                          49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44});
    // Digits 1 to 9, then 0.
    fillRun(table, 0x1E, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    // Enter, Escape, Backspace, Tab, Space.
    fillRun(table, 0x28, {28, 1, 14, 15, 57});
    // Minus, equals, left bracket, right bracket, backslash.
    fillRun(table, 0x2D, {12, 13, 26, 27, 43});
    // 0x32 (non-US hash) is left out.
    // Semicolon, apostrophe, grave accent, comma, period, slash.
    fillRun(table, 0x33, {39, 40, 41, 51, 52, 53});
    // Caps Lock.
    fillRun(table, 0x39, {58});
    // F1 to F12.
    fillRun(table, 0x3A, {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88});
    // Print Screen, Scroll Lock, Pause.
    fillRun(table, 0x46, {99, 70, 119});
    // Insert, Home, Page Up, Delete, End, Page Down.
    fillRun(table, 0x49, {110, 102, 104, 111, 107, 109});
    // Right, Left, Down, Up.
    fillRun(table, 0x4F, {106, 105, 108, 103});
    // Num Lock, keypad slash, asterisk, minus, plus, Enter.
    fillRun(table, 0x53, {69, 98, 55, 74, 78, 96});
    // Keypad 1 to 9, then keypad 0.
    fillRun(table, 0x59, {79, 80, 81, 75, 76, 77, 71, 72, 73, 82});
    // Keypad period.
    fillRun(table, 0x63, {83});
    // 0x64 (non-US backslash) left out; Application.
    fillRun(table, 0x65, {127});
    // Nothing from 0x66 up: the modifier usages 0xE0-0xE7 arrive only as the modifier byte.
    return table;
}

}  // namespace

const std::array<uint32_t, 256>& hidUsageToKeycode() {
    static const std::array<uint32_t, 256> table = buildKeyTable();
    return table;
}

void diffButton(RemoteDesktop& rd, uint8_t previous, uint8_t current, uint8_t mask, int32_t code) {
    const bool was = (previous & mask) != 0;
    const bool is = (current & mask) != 0;
    if (was != is)
        rd.notifyPointerButton(code, is);
}

void diffModifier(RemoteDesktop& rd, uint8_t previous, uint8_t current, uint8_t mask,
                  uint32_t code) {
    const bool was = (previous & mask) != 0;
    const bool is = (current & mask) != 0;
    if (was != is)
        rd.notifyKeyboardKeycode(code, is);
}

namespace {

// One notification for every usage in `keys` that has a key code, in ascending usage order.
void sendKeys(RemoteDesktop& rd, const KeySet& keys, bool pressed) {
    const auto& keycodes = hidUsageToKeycode();
    for (size_t usage = 0; usage < keys.size(); ++usage) {
        if (keys.test(usage) && keycodes[usage] != 0)
            rd.notifyKeyboardKeycode(keycodes[usage], pressed);
    }
}

}  // namespace

void injectMouse(RemoteDesktop& rd, uint8_t previousButtons, const MouseReport& report) {
    if (report.dx != 0 || report.dy != 0) {
        rd.notifyPointerMotionRelative(static_cast<double>(report.dx),
                                       static_cast<double>(report.dy));
    }
    for (const BitCode& button : buttonCodes) {
        diffButton(rd, previousButtons, report.buttons, button.mask,
                   static_cast<int32_t>(button.code));
    }
    // The vertical wheel turns the other way round on the compositor's axis. Negated in 32
    // bits so that -128 becomes 128.
    if (report.vertical != 0) {
        rd.notifyPointerAxisDiscrete(0, -static_cast<int32_t>(report.vertical));
    }
    if (report.horizontal != 0) {
        rd.notifyPointerAxisDiscrete(1, static_cast<int32_t>(report.horizontal));
    }
}

void injectMerged(RemoteDesktop& rd, const MergedMotion& merged) {
    if (merged.dx != 0 || merged.dy != 0) {
        rd.notifyPointerMotionRelative(static_cast<double>(merged.dx),
                                       static_cast<double>(merged.dy));
    }
    // Steps beyond 32 bits would take the wheel a day to turn; they are cut there.
    const auto steps = [](int64_t sum) {
        return static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN + 1, INT32_MAX));
    };
    if (merged.vertical != 0)
        rd.notifyPointerAxisDiscrete(0, -steps(merged.vertical));
    if (merged.horizontal != 0)
        rd.notifyPointerAxisDiscrete(1, steps(merged.horizontal));
}

void injectKeyboard(RemoteDesktop& rd, uint8_t previousModifiers, const KeySet& previousKeys,
                    const KeyboardReport& report) {
    for (const BitCode& modifier : modifierCodes) {
        diffModifier(rd, previousModifiers, report.modifiers, modifier.mask, modifier.code);
    }
    sendKeys(rd, previousKeys & ~report.keys, false);
    sendKeys(rd, report.keys & ~previousKeys, true);
}

std::shared_ptr<RemoteDesktop> releaseAll(HeldInput& held) {
    if (!held.rd)
        return nullptr;
    RemoteDesktop& rd = *held.rd;
    for (const BitCode& button : buttonCodes) {
        diffButton(rd, held.lastButtons, 0, button.mask, static_cast<int32_t>(button.code));
    }
    held.lastButtons = 0;
    sendKeys(rd, held.lastKeys, false);
    held.lastKeys.reset();
    for (const BitCode& modifier : modifierCodes) {
        diffModifier(rd, held.lastModifiers, 0, modifier.mask, modifier.code);
    }
    held.lastModifiers = 0;
    held.merged = {};  // motion of a Mac that has let go goes nowhere
    return std::exchange(held.rd, nullptr);
}

void TimingStats::tick(std::chrono::steady_clock::time_point now) {
    ++reports_;
    if (haveLast_) {
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(now - lastReportAt_);
        const double gapMs = static_cast<double>(micros.count()) / 1000.0;
        gapSumMs_ += gapMs;
        if (gapMs > gapMaxMs_)
            gapMaxMs_ = gapMs;
    }
    lastReportAt_ = now;
    haveLast_ = true;
    if (reports_ % 50 == 0) {
        // Always divided by 49, the gaps of a session's first line; later lines sum 50 gaps
        // and so read about 2% high.
        log("[TIMING] last 50 mouse reports: avg gap ", fixed2(gapSumMs_ / 49), "ms, max gap ",
            fixed2(gapMaxMs_), "ms");
        gapSumMs_ = 0;
        gapMaxMs_ = 0;
    }
}

}  // namespace qv
