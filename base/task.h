// Tasks: detached threads whose creation failure is an error value, not an exception or
// an abort, so one refused thread costs one connection and never the process.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace qv {

Result<void> startTask(std::function<void()> body);

}  // namespace qv
