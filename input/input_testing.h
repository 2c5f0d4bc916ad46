// Only tests and fuzzers include this: how many mouse reports a session's timing has seen.
#pragma once

#include <cstdint>

#include "input/input.h"

namespace qv {

struct TimingStatsAccess {
    static int64_t reports(const TimingStats& stats) { return stats.reports_; }
};

}  // namespace qv
