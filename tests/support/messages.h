// Control-channel messages as the Mac writes them, for tests.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace qv::test {

// A byte string from a list of byte values.
inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

// The 7-byte payload of a keyboard report: modifier bits, then up to six usages.
inline std::array<uint8_t, 7> keyReport(uint8_t modifiers,
                                        std::initializer_list<uint8_t> usages = {}) {
    std::array<uint8_t, 7> report{modifiers};
    size_t slot = 1;
    for (uint8_t u : usages)
        report[slot++] = u;
    return report;
}

// Whole messages: tag and payload.
inline std::string keyMessage(uint8_t modifiers, std::initializer_list<uint8_t> usages = {}) {
    auto report = keyReport(modifiers, usages);
    std::string message = "k";
    message.append(report.begin(), report.end());
    return message;
}
inline std::string mouseMessage(int buttons, int dx = 0, int dy = 0, int vertical = 0,
                                int horizontal = 0) {
    return bytes({'m', buttons, (dx >> 8) & 0xFF, dx & 0xFF, (dy >> 8) & 0xFF, dy & 0xFF,
                  vertical & 0xFF, horizontal & 0xFF});
}

}  // namespace qv::test
