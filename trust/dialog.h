// The pairing confirmation dialog: a question drawn by `zenity`, showing the Mac's name and
// the six-digit code. At most one is open at any time.
//
// Called from connection threads, several at once: one gets through, the others are
// turned away at once, never queued.
#pragma once

#include <string>
#include <vector>

namespace qv {

// How long the dialog waits for an answer before it closes itself.
inline constexpr int kDialogTimeoutSeconds = 120;

// Shows the dialog and blocks until it ends. True only when the user pressed Allow; false
// at once, without a dialog, when another one is open.
bool askUser(const std::string& name, const std::string& code);

// The dialog program's argument vector (the program first) for `name` and `code`.
std::vector<std::string> dialogArguments(const std::string& name, const std::string& code);

}  // namespace qv
