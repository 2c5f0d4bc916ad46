// How a benchmark that runs the agent gives up: what went wrong, then the end of the agent's
// log, where the reason usually is.
#pragma once

#include <cstdio>
#include <string>

namespace qv::bench {

inline int fail(const std::string& what, const std::string& agentLog = {}) {
    std::fprintf(stderr, "%s\n", what.c_str());
    if (!agentLog.empty()) {
        const size_t tail = agentLog.size() > 4000 ? agentLog.size() - 4000 : 0;
        std::fprintf(stderr, "--- agent log (end) ---\n%s", agentLog.substr(tail).c_str());
    }
    return 1;
}

}  // namespace qv::bench
