// The clipboard bridge: text between the PC's clipboard selection and the Mac, through the
// compositor's remote-desktop session.
//
// Text from the Mac (setText) becomes the PC's selection and is written to every PC
// application that pastes; text that a PC application copies is read and handed to the
// onCopied function, which sends it to the Mac. One bridge per remote-desktop session.
// A copy that is empty, or longer than a clipboard message carries (kMaxClipboardBytes),
// is dropped.
//
// Tasks and locks: the bus connection's own worker thread (GDBus) puts the session's
// signals into a queue of 16; the bridge's signal task takes them one at a time and starts
// a task for each paste (write), at most four at once, and one reading task for copies (reads
// run one after another, as the compositor serves one read per session at a time). A paste
// beyond the four ends at once, empty ("clipboard paste ended empty: …", once a bridge); the
// pastes share the text rather than copy it. setText runs on the
// caller's task (the session's reading task) and close on the task that ends the session.
// Locks: the text lock (guards the text alone, never held across a bus call), the read
// lock (whether a read runs and which read is due next) and the close lock (the onCopied
// function, never held while onCopied runs). None of them nests.
//
// close() never waits: it requests the bridge's stop, whose callback stops the signal task
// and wakes the read and write tasks (an eventfd they poll with their pipe), which end on
// their own; a copy that finishes after close reaches nobody. Tasks keep what they
// use alive, so they may outlive both the bridge object and the session.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "compositor/remote_desktop.h"

namespace qv {

// The text types, in order of preference: what a copy is read as, and what the bridge
// announces for text from the Mac.
inline constexpr std::array<std::string_view, 5> textMimeTypes = {
    "text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT",
};

// The offered type to read a copy as: for the first preferred text type that any offered
// type equals ignoring case, the first such offered type, exactly as offered.
std::optional<std::string> chooseTextMimeType(const std::vector<std::string>& offered);

// Hands text copied on the PC to the Mac.
using OnCopied = std::function<void(const std::string& text)>;

struct ClipboardLimits {
    // A copy whose source has not finished within this is dropped, like an unreadable one.
    std::chrono::milliseconds read{5000};
    // A paste whose reader has not taken the whole text within this fails.
    std::chrono::milliseconds write{5000};
    // Owner changes this soon after enabling describe what the clipboard held before the
    // session began; the Mac is not sent that.
    std::chrono::milliseconds quietAfterEnable{1000};
};

class Clipboard {
  public:
    // Subscribes to the session's signals on `rd`'s connection, enables the compositor's
    // clipboard and starts the signal task. The errors name the failing step ("AddMatch: …",
    // "EnableClipboard: …"). `onCopied` is called on a reading task, one copy at a time.
    static Result<std::unique_ptr<Clipboard>> enable(std::shared_ptr<RemoteDesktop> rd,
                                                     OnCopied onCopied,
                                                     ClipboardLimits limits = {});

    // Closes the bridge.
    ~Clipboard();
    Clipboard(const Clipboard&) = delete;
    Clipboard& operator=(const Clipboard&) = delete;

    // Makes `text` the PC's selection (announced as the five textMimeTypes), on every call,
    // even when the text has not changed. A refusal is logged ("clipboard set: …").
    void setText(std::string text);

    // Stops the bridge without waiting for anything: later signals reach nobody, and a copy
    // still being read is dropped (one already being handed to onCopied may still arrive;
    // its call is not waited for). Safe to call more than once, from any task.
    void close();

    struct State;

  private:
    explicit Clipboard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

inline Result<std::unique_ptr<Clipboard>> enableClipboard(std::shared_ptr<RemoteDesktop> rd,
                                                          OnCopied onCopied,
                                                          ClipboardLimits limits = {}) {
    return Clipboard::enable(std::move(rd), std::move(onCopied), limits);
}

}  // namespace qv
