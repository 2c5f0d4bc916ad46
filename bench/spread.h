// How a set of measurements spreads, in the form every benchmark prints.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qv::bench {

struct Spread {
    double best = 0, p50 = 0, p90 = 0, p99 = 0, max = 0;
    size_t count = 0;
};

// Nearest-rank percentiles: the value below which the given share of the measurements lies.
inline Spread spreadOf(std::vector<double> values) {
    Spread s;
    s.count = values.size();
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    auto at = [&](double share) {
        return values[std::min(values.size() - 1, static_cast<size_t>(share * values.size()))];
    };
    s.best = values.front();
    s.p50 = at(0.50);
    s.p90 = at(0.90);
    s.p99 = at(0.99);
    s.max = values.back();
    return s;
}

}  // namespace qv::bench
