// A small stand-in for the compositor's bus interfaces, for cases that the real headless
// compositor cannot show: a compositor that refuses, answers slowly, or serves a display
// configuration of the test's choosing, and an exact record of what the agent sent.
//
// It connects to the session bus that the environment names (DBUS_SESSION_BUS_ADDRESS, as
// test::PrivateBus exports it), owns "org.gnome.Mutter.RemoteDesktop" and, when a display
// state is given, "org.gnome.Mutter.DisplayConfig", and answers from a test::BusService (on
// GDBus's worker thread, no main loop) until it is destroyed. The objects are served as their
// introspection XML describes them, so a call that does not fit it gets GDBus's own answer
// and is not recorded.
//
// What it serves, modelled on the real compositor:
//   /org/gnome/Mutter/RemoteDesktop, org.gnome.Mutter.RemoteDesktop:
//     CreateSession() -> o: a new session object, numbered from 1, owned by the caller.
//   /org/gnome/Mutter/RemoteDesktop/Session/N, org.gnome.Mutter.RemoteDesktop.Session:
//     Start, Stop, NotifyPointerMotionRelative(dd), NotifyPointerButton(ib),
//     NotifyPointerAxisDiscrete(ui), NotifyKeyboardKeycode(ub) succeed; the clipboard's
//     methods are served as below.
//     A call from any connection but the session's creator answers AccessDenied; a call
//     after Stop, or after the creator's connection left, answers UnknownMethod "Object does
//     not exist at path …"; a second Start answers Failed "Already started"; an input
//     notification before Start answers Failed "Session not started".
//   /org/gnome/Mutter/DisplayConfig, org.gnome.Mutter.DisplayConfig:
//     GetCurrentState() -> the display state given, whatever its type.
//
// The clipboard, as the real compositor (Mutter 43) serves it, with one selection for the
// whole fake: EnableClipboard(a{sv}) enables it for the session (a second time: Failed
// "Already enabled") and, when a PC application owns the selection, first announces it with
// SelectionOwnerChanged; DisableClipboard ends that. Every other clipboard call of a session
// whose clipboard is not enabled answers Failed "Clipboard not enabled".
//   SetSelection(a{sv}) makes the session the owner and announces that (session-is-owner
//     true) before it answers;
//   SelectionRead(s) answers with the read end of a non-blocking pipe that a thread of the
//     fake fills with the selection's content and then closes, whatever type was asked
//     for; FileNotFound "No selection owner available" with no selection, Failed "Tried to
//     read own selection" while the session owns it, LimitsExceeded "Tried to read in
//     parallel" while the fake still writes an earlier read whose reader has not closed it;
//   SelectionWrite(u) answers, for the serial of a transfer that requestTransfer asked for,
//     with the write end of a pipe whose bytes the fake collects until end of file (Failed
//     "Transfer serial N doesn't match any transfer request" otherwise, or the second time);
//   SelectionWriteDone(ub) succeeds.
// A held read (FakeSelection::holdAfter) stands for a source that stops writing part way.
// Signals go to every connection that matches them (no destination), as the real
// compositor sends them.
//
// Every call that reaches a method is recorded in arrival order, whatever the answer, with
// the session it belongs to, its text, its NO_REPLY_EXPECTED flag, its sender and the
// error name it was answered with. Call texts are the member name, with the arguments in
// brackets when there are any: "CreateSession", "Start", "Stop", "GetCurrentState",
// "NotifyPointerMotionRelative(5, 0)", "NotifyPointerMotionRelative(-1, 0.5)",
// "NotifyPointerButton(272, true)", "NotifyPointerAxisDiscrete(0, -3)",
// "NotifyKeyboardKeycode(30, false)". Doubles print in their shortest form, booleans as
// true/false, strings bare, other values as GLib prints them.
//
// The fake also watches the bus for the end of every session creator's connection
// (FakeSession::ownerGone), as the real compositor does to end such sessions.
//
// Thread contract: every public method may be called from any thread; the records are
// guarded by one lock, which the answers take on GDBus's worker thread, and the waits block
// on a condition variable, never on that thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bus.h"

namespace qv::test {

struct FakeCall {
    int session = 0;  // the session the call concerns (CreateSession: the new one); 0 for none
    std::string text;
    bool noReplyExpected = false;  // the call carried the NO_REPLY_EXPECTED flag
    std::string sender;            // the caller's unique bus name
    std::string error;             // the D-Bus error name answered; "" for success
    // When the fake took the call, for latency figures.
    std::chrono::steady_clock::time_point at{};
};

struct FakeSession {
    int id = 0;
    std::string path;   // its object path
    std::string owner;  // unique name of the connection that created it
    bool started = false;
    bool stopped = false;
    bool ownerGone = false;  // that connection has left the bus
    bool clipboardEnabled = false;
};

struct FakeCompositorOptions {
    // Own "org.gnome.Mutter.RemoteDesktop"; false gives a bus without the service.
    bool remoteDesktop = true;
    // When not empty, Start answers this D-Bus error name (e.g.
    // "org.freedesktop.DBus.Error.Failed") with startErrorMessage.
    std::string startError;
    std::string startErrorMessage = "the fake compositor refuses to start";
    // When not empty, CreateSession answers this D-Bus error name with
    // createSessionErrorMessage and makes no session, as the real compositor does while
    // remote access is inhibited (the screen shield is up).
    std::string createSessionError;
    std::string createSessionErrorMessage = "Session creation inhibited";
    // When set, "org.gnome.Mutter.DisplayConfig" is owned and GetCurrentState answers
    // with this value, in GLib's text form (see parseVariant), whatever its type; a
    // non-tuple is sent as a one-value tuple. fakeDisplayState below writes one.
    std::optional<std::string> displayState;
    // Answers to these members wait this long before they are sent; the call is recorded
    // when it arrives. E.g. {{"Stop", 2s}}.
    std::map<std::string, std::chrono::milliseconds> replyDelay;
    // When not empty, EnableClipboard answers this D-Bus error name.
    std::string enableClipboardError;
};

// What a PC application's copy offers and what reading it yields.
struct FakeSelection {
    std::vector<std::string> mimeTypes{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                       "STRING", "TEXT"};
    std::string content = {};  // what every read yields, whatever type it asks for
    // A read writes this many bytes and then holds, neither writing nor closing, until
    // releaseSelectionReads (then it writes the rest), its reader closes, or the fake goes.
    std::optional<size_t> holdAfter = std::nullopt;
};

// One SelectionRead that the fake served.
struct FakeSelectionRead {
    int session = 0;
    std::string mimeType;
    size_t written = 0;         // bytes that went into the pipe
    bool ended = false;         // the fake has closed its end
    bool readerClosed = false;  // the reader closed its end before the fake had written all
};

// One transfer that requestTransfer asked for.
struct FakeTransfer {
    int session = 0;
    std::string mimeType;
    bool drain = true;      // the paste reads its pipe
    bool answered = false;  // SelectionWrite has handed out its pipe
    bool finished = false;  // the writer closed its end
    std::string written;    // what came through the pipe
};

class FakeCompositor {
  public:
    // Connects, owns its names and serves; throws std::runtime_error when it cannot.
    explicit FakeCompositor(FakeCompositorOptions options = {});
    // Stops serving, releases its names and closes its connection.
    ~FakeCompositor();
    FakeCompositor(const FakeCompositor&) = delete;
    FakeCompositor& operator=(const FakeCompositor&) = delete;

    std::vector<FakeCall> calls() const;
    // The texts of the calls of one session, in arrival order.
    std::vector<std::string> callTexts(int session) const;
    // Waits until at least `count` calls are recorded in all.
    bool waitForCallCount(size_t count, std::chrono::milliseconds timeout) const;
    // Waits until a call with this text is recorded (for any session).
    bool waitForCall(const std::string& text, std::chrono::milliseconds timeout) const;
    // Forgets the recorded calls (the sessions stay).
    void clear();

    std::vector<FakeSession> sessions() const;
    std::optional<FakeSession> session(int id) const;
    // The id of the newest session; 0 before the first.
    int lastSession() const;
    bool waitForOwnerGone(int session, std::chrono::milliseconds timeout) const;

    // The fake's own unique bus name.
    std::string uniqueName() const;

    // From now on GetCurrentState answers `state` (as FakeCompositorOptions::displayState;
    // the fake must have been made with one).
    void setDisplayState(const std::string& state);
    // From now on CreateSession answers this error ("": it succeeds again), as
    // FakeCompositorOptions::createSessionError.
    void setCreateSessionError(const std::string& errorName);
    // From now on answers to `member` wait `delay` (as FakeCompositorOptions::replyDelay).
    void setReplyDelay(const std::string& member, std::chrono::milliseconds delay);

    // --- Clipboard ---
    // A PC application copies: `selection` becomes the clipboard's content and the session
    // is told with SelectionOwnerChanged, its "mime-types" wrapped in a struct ((as)), as
    // the real compositor sends them, and "session-is-owner" false.
    void copy(int session, FakeSelection selection);
    // Makes `selection` (nullopt: none) the clipboard's content without telling anyone, for
    // a test that announces it itself (emitSessionSignal).
    void setSelection(std::optional<FakeSelection> selection);
    // Sends a signal of the session interface from the session's object, with arguments in
    // GLib's text form (a tuple), e.g. emitSessionSignal(1, "SelectionTransfer", "('TEXT',
    // uint32 7)"). For signals of any shape, malformed ones included.
    void emitSessionSignal(int session, const std::string& member, const std::string& arguments);
    // The same on another interface of the session's object: Mutter 51's sessions also
    // implement "org.gnome.Mutter.Clipboard" and send each clipboard signal on both.
    void emitSessionSignal(int session, const std::string& interface, const std::string& member,
                           const std::string& arguments);
    // A PC application pastes as `mimeType`: sends SelectionTransfer with a new serial
    // (1, 2, ...), which it returns. With `drain` false the paste never reads its pipe.
    uint32_t requestTransfer(int session, const std::string& mimeType, bool drain = true);
    // The transfer once its writer has closed the pipe; nullopt if that does not happen in
    // time.
    std::optional<FakeTransfer> waitForTransfer(uint32_t serial,
                                                std::chrono::milliseconds timeout) const;
    std::vector<FakeSelectionRead> selectionReads() const;
    // Waits until `count` reads have been served and have ended.
    bool waitForEndedReads(size_t count, std::chrono::milliseconds timeout) const;
    // Lets every held read write the rest of its content.
    void releaseSelectionReads();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The agent primes each new session's keyboard with key code 0, which no report of the Mac
// ever gives (a usage without a key code is never sent): true for the prime's press and
// release, so tests that check the Mac's input can leave them out.
inline bool isKeyboardPrime(const std::string& callText) {
    return callText.starts_with("NotifyKeyboardKeycode(0, ");
}

// Parses GLib's text form of a value, e.g. "(uint32 1, @a((ssss)a(siiddada{sv})a{sv}) [],
// @a(iiduba(ssss)a{sv}) [], @a{sv} {})". Throws std::runtime_error on bad text.
Variant parseVariant(const std::string& text);

// A simple description of one monitor for fakeDisplayState.
struct FakeMonitor {
    std::string connector;
    int width = 0;
    int height = 0;
    double scale = 1.0;
    bool primary = false;
};

// The text form of a GetCurrentState reply in which each monitor has one current mode and a logical
// monitor of its own, laid out left to right, with the vendor, product and serial that the real
// headless compositor gives its virtual monitors.
std::string fakeDisplayState(const std::vector<FakeMonitor>& monitors);

}  // namespace qv::test
