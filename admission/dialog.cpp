#include "admission/dialog.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/format.h"
#include "base/glib_ptr.h"
#include "base/log.h"
#include "base/process.h"

namespace qv {
namespace {

// Set while a dialog is open. Taken only by a try that never waits, so a flag does what a
// lock would, and nothing is ever held while the request logs or the dialog runs.
std::atomic<bool> dialogOpen{false};

// The dialog's turn, from a successful try until it goes.
class DialogTurn {
  public:
    DialogTurn() : taken_(!dialogOpen.exchange(true, std::memory_order_acquire)) {}
    ~DialogTurn() { release(); }
    DialogTurn(const DialogTurn&) = delete;
    DialogTurn& operator=(const DialogTurn&) = delete;
    bool taken() const { return taken_; }
    void release() {
        if (taken_)
            dialogOpen.store(false, std::memory_order_release);
        taken_ = false;
    }

  private:
    bool taken_;
};

// The Mac's name as text that the dialog shows literally. The name comes from the network:
// invalid UTF-8 would make the dialog program refuse its arguments, control characters
// would lay out the text (line breaks) or vanish, line and paragraph separators would push
// the code out of sight and bidirectional controls reorder what the user reads, markup
// would be read as markup, and the program turns backslash sequences into controls. So:
// invalid bytes (NUL included) become U+FFFD, controls their visible escapes (\n, \t, \r,
// \xHH), the invisible characters the log's quoting escapes theirs (\uHHHH, \UHHHHHHHH),
// & < > ' " character references, and each backslash is doubled.
std::string displayName(const std::string& name) {
    GCharsPtr valid(g_utf8_make_valid(name.data(), static_cast<gssize>(name.size())));
    const std::string_view validText(valid.get());
    std::string visible;
    for (size_t i = 0; i < validText.size();) {
        char32_t c = 0;
        const size_t length = std::max<size_t>(decodeUtf8(validText, i, c), 1);
        switch (c) {
            case '\n':
                visible += "\\n";
                break;
            case '\t':
                visible += "\\t";
                break;
            case '\r':
                visible += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    visible += "\\x" + hex02(static_cast<uint8_t>(c));
                } else if (invisibleCodePoint(c)) {
                    char escape[16];
                    std::snprintf(escape, sizeof escape, c > 0xFFFF ? "\\U%08x" : "\\u%04x",
                                  static_cast<unsigned>(c));
                    visible += escape;
                } else {
                    visible.append(validText.substr(i, length));
                }
        }
        i += length;
    }
    GCharsPtr escaped(g_markup_escape_text(visible.data(), static_cast<gssize>(visible.size())));
    std::string text;
    for (const char* p = escaped.get(); *p != '\0'; ++p) {
        text += *p;
        if (*p == '\\')
            text += '\\';
    }
    return text;
}

// The dialog program rejects non-ASCII arguments (the typographic quotes) unless its locale
// is UTF-8.
bool localeIsUtf8() {
    const char* ctype = nullptr;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            ctype = value;
            break;
        }
    }
    if (ctype == nullptr)
        return false;
    GCharsPtr lower(g_ascii_strdown(ctype, -1));
    std::string_view text(lower.get());
    return text.find("utf-8") != std::string_view::npos ||
           text.find("utf8") != std::string_view::npos;
}

}  // namespace

std::vector<std::string> dialogArguments(const std::string& name, const std::string& code) {
    std::string text = "\u201c" + displayName(name) +
                       "\u201d wants to use its keyboard and mouse on this PC.\n\n"
                       "Allow only if the Mac shows this code:\n\n<big><b>" +
                       code.substr(0, 3) + " " + (code.size() > 3 ? code.substr(3) : "") +
                       "</b></big>";
    return {"zenity",
            "--question",
            "--title=Quorvane",
            "--text=" + text,
            "--ok-label=Allow",
            "--cancel-label=Don\u2019t Allow",
            "--icon-name=dialog-password",
            "--timeout=" + std::to_string(kDialogTimeoutSeconds)};
}

DialogAnswer showPairingDialog(const std::string& name, const std::string& code,
                               const std::function<void()>& opening) {
    DialogTurn turn;
    if (!turn.taken())
        return DialogAnswer::Busy;
    if (opening)
        opening();
    ProcessOptions options;
    if (!localeIsUtf8())
        options.extraEnvironment.push_back("LC_ALL=C.UTF-8");
    // The dialog's own time limit, and a margin for a dialog that ignores it.
    options.timeout = std::chrono::seconds(kDialogTimeoutSeconds + 5);
    auto outcome = runProcess(dialogArguments(name, code), options);
    turn.release();  // the dialog is over: the next request may have its turn
    if (!outcome) {
        if (outcome.error().is(ErrorKind::TimedOut))
            log("pairing dialog did not answer: ", outcome.error());
        else
            log("pairing dialog could not open: ", outcome.error());
        return DialogAnswer::NotShown;
    }
    return outcome->succeeded() ? DialogAnswer::Allowed : DialogAnswer::Refused;
}

}  // namespace qv
