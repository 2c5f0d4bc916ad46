// The process-wide logger.
//
// One line per event on standard error: "YYYY/MM/DD HH:MM:SS message" in local time, no
// levels. Safe from any thread, and never waits for standard error: a line is stamped and
// queued by its caller, and a writer task of the logger's own writes the queue out, one
// write(2) per line, so lines never interleave. Whoever reads standard error (a journal under
// load, a terminal, a pipe) may be slow; while the queue is full (kLogQueueBytes) lines are
// dropped and counted, and once it has drained to half, one line says how many went:
// "N log lines dropped: the log could not keep up". Nothing else blocks on the log. While
// no thread can be started for the writer (tried again each second), callers write their own
// lines, under the lock, as a logger without a task would.
//
// Lock: one, the logger's own, held only to queue a line (and to call the observer); the
// writer never holds it while it writes. A fatal line holds it until the process ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

// How many bytes of lines may wait for standard error before lines are dropped.
inline constexpr size_t kLogQueueBytes = 256 * 1024;
// How long a fatal line waits for the lines before it, and then for standard error to take
// it, before the process ends regardless.
inline constexpr std::chrono::milliseconds kFatalLogWait{2000};

// Queues one line with the current local time.
void logLine(std::string_view message);

// Writes what is queued, then the line, then ends the process with exit status 1 by
// std::quick_exit: what is registered with std::at_quick_exit runs, and no destructor of a
// static. Nothing logged after it, from any thread, is written.
[[noreturn]] void logFatal(std::string_view message);

// Waits until every line queued so far has been written (or dropped), at most `timeout`;
// true when nothing is left. For the ends of the process that skip the exit handlers (a
// re-raised signal, _exit); a normal exit flushes by itself.
bool flushLog(std::chrono::milliseconds timeout = kFatalLogWait);

// The line exactly as logLine writes it, for a given time (seconds since the epoch).
std::string formatLogLine(long epochSeconds, std::string_view message);

// The line that reports `count` lines dropped.
std::string droppedLinesMessage(unsigned long long count);

// Makes the messages of GLib and of the libraries built on it (GIO, GTK, the indicator) lines
// of this log, as GLib would print them without its process prefix and time: "GLib-GIO-
// WARNING **: message", "Gtk-Message: message". Written by GLib itself they would go to
// standard error in several writes each, and another thread's line could land in the
// middle of one. Debug and info messages are dropped unless G_MESSAGES_DEBUG asks for them,
// as GLib drops them; a message that ends the process (an error, or a critical with
// G_DEBUG=fatal-criticals) is written before GLib ends it. Once per process, before GLib
// logs anything.
void takeOverGLibMessages();

// Concatenates the pieces as an ostream would print them and logs the result:
// log("screen size: ", w, "x", h).
template <class... Pieces>
void log(Pieces&&... pieces) {
    std::ostringstream text;
    (text << ... << std::forward<Pieces>(pieces));
    logLine(text.str());
}

template <class... Pieces>
[[noreturn]] void fatal(Pieces&&... pieces) {
    std::ostringstream text;
    (text << ... << std::forward<Pieces>(pieces));
    logFatal(text.str());
}

}  // namespace qv
