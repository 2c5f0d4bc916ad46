// Only tests include this: the pairing dialog's answer as a yes or no.
#pragma once

#include <string>

#include "admission/dialog.h"

namespace qv {

// True only when the user pressed Allow.
inline bool askUser(const std::string& name, const std::string& code) {
    return showPairingDialog(name, code) == DialogAnswer::Allowed;
}

}  // namespace qv
