// Only tests and benchmarks include this: the log's observer, to see what the agent logged.
#pragma once

#include <functional>
#include <string>

namespace qv {

// Receives every message (without the time stamp) that the log takes, as it takes it and in
// its order, before it reaches standard error; not the ones it drops, but the line that
// counts them. Pass nullptr to remove it. Called under the log lock, by the logging thread
// (by the writer for the count of dropped lines).
void setLogObserver(std::function<void(const std::string& message)> observer);

}  // namespace qv
