// A seam for tests: a check that every task start (detached or owned) consults first, so a
// test can make starts fail as the system does when it can create no more threads, without
// any switch in the agent's code. Production never installs one.
#pragma once

namespace qv {

// Returns the errno a start is to fail with, as the system's thread creation would, or 0
// to let it go ahead.
using TaskStartCheck = int (*)();

// Installs `check` (nullptr: none) for every later start, from any thread.
void setTaskStartCheck(TaskStartCheck check);

}  // namespace qv
