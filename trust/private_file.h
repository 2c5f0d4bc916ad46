// The files that hold the agent's secrets (its key, the pairing tokens): read whole, and
// replaced whole so that a crash or a full disk never leaves a half-written file behind.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// The whole content of a file. Fails for a missing file, a directory, or no permission.
Result<std::string> readWholeFile(const std::string& path);

// Moves a damaged file out of the way while keeping it for its owner: renamed within its
// folder to "<name>.corrupt-YYYYMMDD-HHMMSS" (local time), with "-2", "-3", … added when
// that name is taken, never over an existing file, and made 0600. Returns the new path.
Result<std::string> moveAside(const std::string& path);

// Creates `dir` and its missing parents with mode exactly 0700, whatever the umask; an
// existing directory is left as it is.
Result<void> makePrivateDirectories(const std::string& dir);

// An existing directory that group or others may use is made 0700, with one log line (or
// one line saying why it could not be). Anything else is left alone, silently.
void tightenPrivateDirectory(const std::string& dir);

// Creates the file's directory as makePrivateDirectories does (tightening an existing one
// as tightenPrivateDirectory does), then replaces the file with `content`: a temporary file
// beside it, fsync, rename over the old name, fsync of the directory. A new file gets mode
// exactly 0600, whatever the umask; an existing one keeps its permission bits, and one that
// this user may not write is left alone with an error.
Result<void> savePrivateFile(const std::string& path, std::string_view content);

}  // namespace qv
