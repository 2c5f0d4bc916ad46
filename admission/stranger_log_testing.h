// Only tests include this: a stranger log's summaries, written when a test moved its clock.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "admission/stranger_log.h"
#include "base/log.h"

namespace qv {

struct StrangerLogAccess {
    // Logs the summaries of the minutes that are over, as the next note would.
    static void summarize(StrangerLog& log) {
        std::vector<std::string> lines;
        {
            std::lock_guard lock(log.mu_);
            log.collectEnded(log.now_(), lines);
        }
        for (const std::string& line : lines)
            logLine(line);
    }
};

}  // namespace qv
