// Copies and pastes of real Wayland clients (wl-clipboard) on a HeadlessMutter.
//
// A copy is `wl-copy --foreground --type text/plain`, which offers the usual text types
// ("text/plain", "text/plain;charset=utf-8", "TEXT", "STRING", "UTF8_STRING") and hands each
// paste to `cat` with the paste's descriptor as standard output. The test's own writer
// (tests/clipboard/copy_source.cpp) stands first in wl-copy's PATH under that name, so a
// copy can carry any bytes (1 MiB and more, which no argument could) and can stall part way
// like an application that hangs while it is pasted from.
//
// Thread contract: construct, use and destroy on one thread (the test's).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/environment.h"
#include "tests/support/headless_mutter.h"

namespace qv::test {

struct WaylandCopyOptions {
    // Bytes each paste gets before the writer stalls for good; nullopt writes the whole
    // text and ends.
    std::optional<size_t> stallAfter = std::nullopt;
};

class WaylandCopy {
  public:
    // Copies `text`. `writerProgram` is the built copy_source program; `dir` an existing
    // directory for this copy's files.
    WaylandCopy(const HeadlessMutter& compositor, const std::filesystem::path& writerProgram,
                const std::filesystem::path& dir, const std::string& text,
                WaylandCopyOptions options = {});
    // Stops wl-copy and stalled writers, each by its own process id.
    ~WaylandCopy();
    WaylandCopy(const WaylandCopy&) = delete;
    WaylandCopy& operator=(const WaylandCopy&) = delete;

    // A paste has reached the point where its writer stalls. wl-copy serves one paste at a
    // time, so no other paste of this copy gets anything after that (the compositor's own
    // clipboard manager reads every new copy as soon as it is made, often first).
    bool waitStalled(std::chrono::milliseconds timeout);
    // Ends the stalled writers now (their pastes then end with what they had written).
    void endStalledWriters();
    std::string log() const { return copy_ ? copy_->log() : ""; }

  private:
    std::filesystem::path dir_;
    std::optional<ChildService> copy_;
};

// wl-clipboard needs a keyboard on the seat, which the headless compositor makes with the
// first key event of a remote-desktop session: waits until it is there.
bool waitForSeatKeyboard(const HeadlessMutter& compositor, std::chrono::milliseconds timeout);

// `wl-paste --no-newline`, with `--type` when a type is given: what a pasting application
// receives, in `out`.
CommandResult waylandPaste(const HeadlessMutter& compositor, const std::string& type = "",
                           std::chrono::milliseconds timeout = 10s);

}  // namespace qv::test
