// The pairing confirmation dialog: a question drawn by `zenity`, showing the Mac's name and
// the six-digit code. At most one is open at any time.
//
// Called from connection threads, several at once: one gets through, the others are
// turned away at once, never queued.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qv {

// How long the dialog waits for an answer before it closes itself.
inline constexpr int kDialogTimeoutSeconds = 120;

enum class DialogAnswer {
    Allowed,   // the user pressed Allow
    Refused,   // Don't Allow, the window closed, or the dialog timed out
    NotShown,  // the program could not start, or did not end (logged)
    Busy,      // another dialog was open: none shown, nothing logged
};

// Shows the dialog and blocks until it ends; returns Busy at once, without a dialog, when
// another one is open. `opening` runs once this request has the dialog's turn, just before
// the dialog opens, with no lock held (the request's own log line goes there).
DialogAnswer showPairingDialog(const std::string& name, const std::string& code,
                               const std::function<void()>& opening = {});

// The dialog program's argument vector (the program first) for `name` and `code`.
std::vector<std::string> dialogArguments(const std::string& name, const std::string& code);

}  // namespace qv
