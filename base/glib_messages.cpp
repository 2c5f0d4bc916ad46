// GLib's messages as lines of the process's log (base/log.h).
#include <glib.h>

#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"

namespace qv {
namespace {

// Longer messages are cut there: a line of the log stays a line a reader can take in.
constexpr size_t kLongestMessage = 4096;

std::string_view fieldText(const GLogField& field) {
    if (field.value == nullptr)
        return {};
    const auto* text = static_cast<const char*>(field.value);
    return field.length < 0 ? std::string_view(text)
                            : std::string_view(text, static_cast<size_t>(field.length));
}

// GLib's own names of the levels, and whether it marks the level as alarming ("**").
std::pair<const char*, bool> levelName(GLogLevelFlags level) {
    if ((level & G_LOG_LEVEL_ERROR) != 0)
        return {"ERROR", true};
    if ((level & G_LOG_LEVEL_CRITICAL) != 0)
        return {"CRITICAL", true};
    if ((level & G_LOG_LEVEL_WARNING) != 0)
        return {"WARNING", true};
    if ((level & G_LOG_LEVEL_MESSAGE) != 0)
        return {"Message", false};
    if ((level & G_LOG_LEVEL_INFO) != 0)
        return {"INFO", false};
    return {"DEBUG", false};
}

GLogWriterOutput writeToLog(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    std::string_view domain, message;
    for (gsize i = 0; i < count; ++i) {
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
            domain = fieldText(fields[i]);
        else if (std::strcmp(fields[i].key, "MESSAGE") == 0)
            message = fieldText(fields[i]);
    }
    const std::string domainName(domain);
    if (g_log_writer_default_would_drop(level, domain.empty() ? nullptr : domainName.c_str()))
        return G_LOG_WRITER_HANDLED;

    const auto [name, alarming] = levelName(level);
    std::string line = domainName.empty() ? std::string(name) : domainName + "-" + name;
    line += alarming ? " **: " : ": ";
    const bool cut = message.size() > kLongestMessage;
    for (char c : message.substr(0, kLongestMessage))
        line += c == '\n' || c == '\r' ? ' ' : c;  // one message, one line
    if (cut)
        line += "…";
    logLine(line);
    // GLib ends the process after an error, and after a critical when G_DEBUG asks it to,
    // once this returns, without telling the writer which: the line must be out before
    // then. Either is rare enough to wait for.
    if ((level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0)
        (void)flushLog();
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void takeOverGLibMessages() {
    g_log_set_writer_func(writeToLog, nullptr, nullptr);
}

}  // namespace qv
