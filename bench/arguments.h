// A benchmark's positional arguments.
#pragma once

#include <cstdlib>

namespace qv::bench {

// argv[index] as a count of at least 1; `fallback` when it is missing or not such a count.
inline int argument(int argc, char** argv, int index, int fallback) {
    if (argc <= index)
        return fallback;
    const int value = std::atoi(argv[index]);
    return value >= 1 ? value : fallback;
}

}  // namespace qv::bench
