#include "tests/support/steady_typist.h"

#include <algorithm>
#include <array>
#include <thread>

namespace qv::test {
namespace {

// Linux key codes of the usages a (0x04) to z (0x1D).
constexpr std::array<int, 26> kLetterCodes{30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                           49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

// The text must equal the recorded call exactly, as latenciesUs() compares strings. Press 27 wraps
// to index 1 and gives "NotifyKeyboardKeycode(48, true)".
std::string keyCall(size_t press, bool pressed) {
    return "NotifyKeyboardKeycode(" + std::to_string(kLetterCodes[press % 26]) + ", " +
           (pressed ? "true" : "false") + ")";
}

}  // namespace

Result<void> SteadyTypist::type(MacClient& mac, int presses, std::chrono::microseconds interval) {
    auto next = Clock::now();
    for (int i = 0; i < 2 * presses; ++i) {
        std::this_thread::sleep_until(next);
        // Steps from the planned time, not from the time of waking, so small sleep delays do not
        // add up. At 5 ms, presses are due at 0, 10 and 20 ms and releases at 5, 15 and 25.
        next += interval;
        const bool press = i % 2 == 0;
        const size_t key = pressSent_.size();
        // Stamped before sending, so the latency includes the send itself. The entry stays even if
        // the send fails.
        if (press)
            pressSent_.push_back(Clock::now());
        auto sent = press ? mac.sendKeyboard(
                                client::keyboardReport(0, {static_cast<uint8_t>(0x04 + key % 26)}))
                          : mac.sendKeyboard(client::keyboardReport(0));
        if (!sent)
            return Error::wrap("report " + std::to_string(i), sent.error());
    }
    return {};
}

std::vector<std::string> SteadyTypist::expectedCalls() const {
    std::vector<std::string> calls;
    for (size_t i = 0; i < pressSent_.size(); ++i) {
        calls.push_back(keyCall(i, true));
        calls.push_back(keyCall(i, false));
    }
    return calls;
}

std::vector<FakeCall> SteadyTypist::keyCalls(const std::vector<FakeCall>& calls) {
    std::vector<FakeCall> keys;
    for (const FakeCall& call : calls) {
        if (call.text.rfind("NotifyKeyboardKeycode(", 0) == 0 && !isKeyboardPrime(call.text))
            keys.push_back(call);
    }
    return keys;
}

std::vector<double> SteadyTypist::latenciesUs(const std::vector<FakeCall>& calls) const {
    const std::vector<FakeCall> keys = keyCalls(calls);
    const std::vector<std::string> expected = expectedCalls();
    // Calls are paired by position, so one missing or extra call would shift the later pairs; a
    // mismatch gives no figures at all.
    if (keys.size() != expected.size())
        return {};
    std::vector<double> latencies;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].text != expected[i])
            return {};
        // Even positions are presses: keys[4] belongs to press 2.
        if (i % 2 == 0) {
            latencies.push_back(
                std::chrono::duration<double, std::micro>(keys[i].at - pressSent_[i / 2]).count());
        }
    }
    return latencies;
}

}  // namespace qv::test
