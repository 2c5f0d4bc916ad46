// Deadlines as poll(2) and its kin take their timeouts.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace qv {

// Milliseconds left until `deadline` for poll(2): -1 without one, 0 once it has passed.
// Rounded up: a part of a millisecond still left is a wait, not a deadline reached. A
// deadline too far ahead for an int is a wait of about twelve days, which the caller's loop
// waits again after.
inline int msLeft(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline)
        return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
            .count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace qv
