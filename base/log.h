// The process-wide logger.
//
// One line per event on standard error: "YYYY/MM/DD HH:MM:SS message" in local time, no
// levels. Safe from any thread; each line is one write(2), so lines never interleave.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

// Writes one line with the current local time.
void logLine(std::string_view message);

// Writes one line, then ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

// The line exactly as logLine writes it, for a given time (seconds since the epoch).
std::string formatLogLine(long epochSeconds, std::string_view message);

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

// Receives every message (without the time stamp) after it has been written. Tests use it
// to see what the agent logged; pass nullptr to remove it. Called under the log lock.
void setLogObserver(std::function<void(const std::string& message)> observer);

}  // namespace qv
