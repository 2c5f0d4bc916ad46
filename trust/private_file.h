// The files that hold the agent's secrets (its key, the pairing tokens): read whole, and
// replaced whole so that a crash or a full disk never leaves a half-written file behind.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// The whole content of a file. Fails for a missing file, a directory, or no permission.
Result<std::string> readWholeFile(const std::string& path);

// Creates `dir` and its missing parents with mode 0700 (before the umask); an existing
// directory is left as it is.
Result<void> makePrivateDirectories(const std::string& dir);

// Creates the file's directory as makePrivateDirectories does, then replaces the file with
// `content`: a temporary file beside it, fsync, rename over the old name, fsync of the
// directory. A new file gets mode 0600 (before the umask); an existing one keeps its
// permission bits, and one that this user may not write is left alone with an error.
Result<void> savePrivateFile(const std::string& path, std::string_view content);

}  // namespace qv
