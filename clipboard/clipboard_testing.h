// A look inside the clipboard bridge for its tests; the agent never includes this.
#pragma once

namespace qv {

// Tasks of all bridges (signal, read and write tasks) that have not yet ended, each having
// let go of what it held.
int clipboardTasksRunning();

}  // namespace qv
