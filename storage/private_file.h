// The files that hold the agent's secrets (its key, the pairing tokens): read whole, and
// replaced whole so that a crash or a full disk never leaves a half-written file behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// The whole content of a file. Fails for a missing file, a directory, a symbolic link (which
// is not followed), or no permission.
Result<std::string> readWholeFile(const std::string& path);

// The whole content of a file that holds secrets, in a folder already checked as this
// user's own; nothing (and no error) when there is no file at `path`. A symbolic link
// there, as dotfiles managers make, is read through only when the link is this user's and
// points straight at a regular file of theirs, in a folder of theirs that no other user may
// write (nobody else can then swap the file); any other link is refused with an error that
// says what to do, and so is every other reason the file cannot be read.
Result<std::optional<std::string>> readPrivateFile(const std::string& path);

// Moves a damaged file out of the way while keeping it for its owner: renamed within its
// folder to "<name>.corrupt-YYYYMMDD-HHMMSS" (local time), with "-2", "-3", … added when
// that name is taken, never over an existing file, and made 0600. Returns the new path.
Result<std::string> moveAside(const std::string& path);

// Creates `dir` and its missing parents with mode exactly 0700, whatever the umask; an
// existing directory is left as it is.
Result<void> makePrivateDirectories(const std::string& dir);

// The folder that holds secrets, checked before they are read there (symbolic links
// followed; its parents are not looked at): one that another user owns is refused, since
// that user could replace the files in it. A missing folder passes.
Result<void> refuseForeignDirectory(const std::string& dir);

// As refuseForeignDirectory, before secrets are written there (or a key is used from
// there); besides, a folder of this user's own that group or others may use is made 0700,
// with one log line (or one line saying why it could not be).
Result<void> checkPrivateDirectory(const std::string& dir);

// Creates the file's directory as makePrivateDirectories does (checking an existing one as
// checkPrivateDirectory does), then replaces the file with `content`: a temporary file
// beside it, fsync, rename over the old name, fsync of the directory. A new file gets mode
// exactly 0600, whatever the umask; an existing one keeps its permission bits, and one that
// this user may not write is left alone with an error. A symbolic link that readPrivateFile
// reads through is saved through the same way beside its target, renamed over the target,
// so the link stays a link; any other link is left alone with readPrivateFile's error.
Result<void> savePrivateFile(const std::string& path, std::string_view content);

// Whether `path` itself is a symbolic link (not followed); false when nothing is there.
bool isSymbolicLink(const std::string& path);

}  // namespace qv
