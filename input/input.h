// The Mac's mouse and keyboard reports and how they become compositor input.
//
// These functions hold no lock and keep no state of their own: the session manager keeps
// the held input (HeldInput) under its server lock and calls them with that lock held.
// They only queue fire-and-forget bus messages, so nothing waits under the lock.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "compositor/remote_desktop.h"
#include "protocol/protocol.h"

namespace qv {

// A set of keyboard usage codes (one bit per 8-bit usage).
using KeySet = std::bitset<256>;

struct MouseReport {
    uint8_t buttons = 0;
    int16_t dx = 0;
    int16_t dy = 0;
    int8_t vertical = 0;
    int8_t horizontal = 0;
};

// The motion and wheel steps of several mouse reports as one: while the Mac's reports come
// faster than they are read (its backlog after a stalled link), those that change no button
// are summed rather than each sent, so that what follows them is not late.
struct MergedMotion {
    int64_t dx = 0;
    int64_t dy = 0;
    int64_t vertical = 0;  // wheel steps as the Mac sends them
    int64_t horizontal = 0;
    std::chrono::steady_clock::time_point since{};  // when the first of them came
    // Mouse reports in a row that came with more of the Mac's input already there: only a
    // real backlog is merged, never the few reports a Mac sends together.
    uint32_t backedUp = 0;

    bool empty() const { return dx == 0 && dy == 0 && vertical == 0 && horizontal == 0; }
    void add(const MouseReport& report) {
        dx += report.dx;
        dy += report.dy;
        vertical += report.vertical;
        horizontal += report.horizontal;
    }
};

// What is held down on the PC through the current remote desktop, and the motion not yet
// sent through it. Guarded by the server lock of the session manager.
struct HeldInput {
    std::shared_ptr<RemoteDesktop> rd;  // none when no session has installed one
    uint8_t lastButtons = 0;
    uint8_t lastModifiers = 0;
    KeySet lastKeys;
    MergedMotion merged;
};

struct KeyboardReport {
    uint8_t modifiers = 0;
    KeySet keys;  // the non-zero slots, each usage once
};

MouseReport decodeMouseReport(std::span<const uint8_t, kReportSize> payload);
KeyboardReport decodeKeyboardReport(std::span<const uint8_t, kReportSize> payload);

struct BitCode {
    uint8_t mask;
    uint32_t code;
};
// Left, right, middle: 272, 273, 274.
extern const std::array<BitCode, 3> buttonCodes;
// Left/right Control, Shift, Alt, GUI in the order they are compared and notified.
extern const std::array<BitCode, 8> modifierCodes;

// The 96-entry key table: Linux key code of a keyboard usage, 0 when the usage has none.
// Built once (the first call builds it; process set-up makes that call).
const std::array<uint32_t, 256>& hidUsageToKeycode();

// Sends NotifyPointerButton(code, bit set in current) when the bit differs.
void diffButton(RemoteDesktop& rd, uint8_t previous, uint8_t current, uint8_t mask, int32_t code);
// Sends NotifyKeyboardKeycode(code, bit set in current) when the bit differs.
void diffModifier(RemoteDesktop& rd, uint8_t previous, uint8_t current, uint8_t mask,
                  uint32_t code);

// Motion, left, right, middle, vertical wheel (negated), horizontal wheel.
void injectMouse(RemoteDesktop& rd, uint8_t previousButtons, const MouseReport& report);
// The merged motion, then the merged wheel steps (the vertical ones negated), as
// injectMouse sends one report's.
void injectMerged(RemoteDesktop& rd, const MergedMotion& merged);
// Modifier changes in table order, then key releases, then key presses; the releases and
// the presses each in ascending usage order.
void injectKeyboard(RemoteDesktop& rd, uint8_t previousModifiers, const KeySet& previousKeys,
                    const KeyboardReport& report);

// Releases every button, key and modifier held, empties the held state and takes the remote
// desktop out of it, returning it. Does nothing at all (and returns none) when no remote
// desktop is installed. The caller holds the lock that guards `held`; the releases only
// queue bus messages, and the caller stops the returned handle (close, which waits for the
// compositor) once it has let go of that lock.
[[nodiscard]] std::shared_ptr<RemoteDesktop> releaseAll(HeldInput& held);

// Gaps between one session's mouse reports; logs a "[TIMING]" line every 50 reports.
class TimingStats {
  public:
    void tick() { tick(std::chrono::steady_clock::now()); }
    void tick(std::chrono::steady_clock::time_point now);

  private:
    friend struct TimingStatsAccess;  // input/input_testing.h

    std::chrono::steady_clock::time_point lastReportAt_{};
    bool haveLast_ = false;
    int64_t reports_ = 0;
    double gapSumMs_ = 0;
    double gapMaxMs_ = 0;
};

}  // namespace qv
