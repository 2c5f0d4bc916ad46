// Tasks: detached threads whose creation failure is an error value, not an exception or
// an abort, so one refused thread costs one connection and never the process.
#pragma once

#include <functional>
#include <string_view>

#include "core/error.h"

namespace qv {

Result<void> startTask(std::function<void()> body);

// Makes every startTask fail as the system does when it cannot create a thread. Tests use
// it to show what the agent does then; nothing else calls it.
void refuseTasksForTesting(bool refuse);

}  // namespace qv
