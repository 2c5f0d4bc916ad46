/*
 * Plays the compositor's remote desktop, clipboard and display configuration services on the
 * session bus and records what it is asked. A bus call enters through answer, which picks the
 * interface; session calls go on to sessionCall and clipboardCall, which change the state under
 * mu, and waiting tests are woken through changed. Clipboard data moves through pipes on threads
 * of their own, so a stalled peer does not hold up bus calls. Signals are sent with mu released.
 * On destruction the bus service closes first, then stopIo ends the pipe threads, and then they
 * are joined.
 */
#include "tests/support/fake_compositor.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/glib_ptr.h"
#include "tests/support/bus_service.h"

namespace qv::test {

namespace {

constexpr const char* kRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
// sessionPath appends the session's number, so session 3 is served at a path that ends in
// "Session/3".
constexpr const char* kSessionPathPrefix = "/org/gnome/Mutter/RemoteDesktop/Session/";
constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

constexpr const char* kRemoteDesktopXml = R"xml(<node>
  <interface name="org.gnome.Mutter.RemoteDesktop">
    <method name="CreateSession"><arg name="session_path" type="o" direction="out"/></method>
  </interface>
</node>)xml";

// The methods a session object offers. Type h in a reply is an index into the descriptors sent
// along with the message, not a descriptor number.
constexpr const char* kSessionXml = R"xml(<node>
  <interface name="org.gnome.Mutter.RemoteDesktop.Session">
    <method name="Start"/>
    <method name="Stop"/>
    <method name="NotifyPointerMotionRelative">
      <arg name="dx" type="d" direction="in"/><arg name="dy" type="d" direction="in"/>
    </method>
    <method name="NotifyPointerButton">
      <arg name="button" type="i" direction="in"/><arg name="state" type="b" direction="in"/>
    </method>
    <method name="NotifyPointerAxisDiscrete">
      <arg name="axis" type="u" direction="in"/><arg name="steps" type="i" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeycode">
      <arg name="keycode" type="u" direction="in"/><arg name="state" type="b" direction="in"/>
    </method>
    <method name="EnableClipboard"><arg name="options" type="a{sv}" direction="in"/></method>
    <method name="DisableClipboard"/>
    <method name="SetSelection"><arg name="options" type="a{sv}" direction="in"/></method>
    <method name="SelectionWrite">
      <arg name="serial" type="u" direction="in"/><arg name="fd" type="h" direction="out"/>
    </method>
    <method name="SelectionWriteDone">
      <arg name="serial" type="u" direction="in"/><arg name="success" type="b" direction="in"/>
    </method>
    <method name="SelectionRead">
      <arg name="mime_type" type="s" direction="in"/><arg name="fd" type="h" direction="out"/>
    </method>
  </interface>
</node>)xml";

// fakeDisplayState builds a tuple of exactly these four types in this order; a change here needs
// the same change there.
constexpr const char* kDisplayConfigXml = R"xml(<node>
  <interface name="org.gnome.Mutter.DisplayConfig">
    <method name="GetCurrentState">
      <arg name="serial" type="u" direction="out"/>
      <arg name="monitors" type="a((ssss)a(siiddada{sv})a{sv})" direction="out"/>
      <arg name="logical_monitors" type="a(iiduba(ssss)a{sv})" direction="out"/>
      <arg name="properties" type="a{sv}" direction="out"/>
    </method>
  </interface>
</node>)xml";

constexpr const char* kFileNotFound = "org.freedesktop.DBus.Error.FileNotFound";
constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";
// Must equal the interface name in kSessionXml, since answer compares incoming calls with it.
constexpr const char* kSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";

// One argument as call texts show it.
std::string argumentText(GVariant* value) {
    // std::to_chars gives the shortest text that reads back as the same number, so 2.0 shows as
    // "2" and 1.5 as "1.5", where g_variant_print would write "2.0".
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) {
        char buffer[64];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, g_variant_get_double(value)).ptr;
        return std::string(buffer, end);
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        return g_variant_get_boolean(value) ? "true" : "false";
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        // Strings and object paths go in without the quotes g_variant_print would add.
        return g_variant_get_string(value, nullptr);
    }
    // Other types use GLib's text form without type prefixes, so an unsigned 30 is "30" and not
    // "uint32 30".
    return GCharsPtr(g_variant_print(value, FALSE)).get();
}

// Builds the text that waitForCall and callTexts work with: the bare name for a call without
// arguments, such as "Start", otherwise the arguments in brackets, such as
// "NotifyPointerMotionRelative(1.5, -2)".
std::string callText(const gchar* member, GVariant* parameters) {
    std::string text = member;
    const gsize n = parameters ? g_variant_n_children(parameters) : 0;
    if (n == 0)
        return text;
    text += "(";
    for (gsize i = 0; i < n; ++i) {
        if (i > 0)
            text += ", ";
        // g_variant_get_child_value returns a new reference, which the wrapper drops after each
        // round.
        Variant argument(g_variant_get_child_value(parameters, i));
        text += argumentText(argument.get());
    }
    text += ")";
    return text;
}

bool isInputNotification(const std::string& member) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It covers the four Notify methods of kSessionXml.
    return member.rfind("Notify", 0) == 0;
}

// The pipe I/O threads run with SIGPIPE blocked: a reader that has gone shows as EPIPE.
void blockBrokenPipeSignal() {
    // The block is per thread, so the rest of the test process keeps its own handling. Without it,
    // writing to a pipe whose reader has gone would by default kill the whole process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// An eventfd that stays readable once signalled.
UniqueFd makeEvent() {
    return UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}
// Adds one to the event's counter. The waiting threads poll the event but do not read it, so one
// signal wakes each of them, including one that starts to wait later.
void signalEvent(int fd) {
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
}

// The announcement of an owner change: "mime-types" as (as), as Mutter 43 sends it.
GVariant* ownerChangedArguments(const std::vector<std::string>& mimeTypes, bool sessionIsOwner) {
    // The list is wrapped twice: first in a one-element tuple, then in the variant that the
    // dictionary entry holds. The result is floating, and emit consumes it.
    GVariantBuilder types;
    g_variant_builder_init(&types, G_VARIANT_TYPE_STRING_ARRAY);
    for (const std::string& type : mimeTypes)
        g_variant_builder_add(&types, "s", type.c_str());
    GVariant* wrapped = g_variant_new("(@as)", g_variant_builder_end(&types));
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "mime-types", wrapped);
    g_variant_builder_add(&options, "{sv}", "session-is-owner",
                          g_variant_new_boolean(sessionIsOwner));
    return g_variant_new("(a{sv})", &options);
}

}  // namespace

// State shared by three kinds of thread: those that bring bus calls in, the tests' own, and the
// pipe threads. One mutex covers it and one condition variable announces each kind of change, so
// each waiter has to test its own condition again after waking.
struct FakeCompositor::Impl {
    FakeCompositorOptions options;  // guarded by mu (the setters change it)

    // Guarded by mu; waited on through changed.
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::vector<FakeCall> calls;
    // Ended sessions stay in here, marked by their flags, so tests can still look at them and late
    // calls can be refused properly.
    std::map<int, FakeSession> sessions;
    std::map<std::string, int> sessionByPath;
    // Raised before use, so the first session is 1 and 0 stays free to mean "no session" in
    // ownerSession.
    int lastSession = 0;
    Variant displayState;  // setDisplayState may change it

    // The clipboard, guarded by mu. `ownerSession` is the session that owns the selection,
    // 0 when a PC application (or nobody) does.
    std::optional<FakeSelection> selection;
    int ownerSession = 0;
    // The newest read, while the fake still writes into its pipe (whose write end it
    // closes under mu).
    std::optional<size_t> pendingRead;
    // Valid only while pendingRead is set. serveRead closes the descriptor and clears both under
    // one lock, so readStillPending cannot poll a number that has been reused.
    int pendingWriteEnd = -1;
    std::vector<FakeSelectionRead> reads;
    // Runs parallel to reads, index for index; -1 stands for a read that is not held.
    std::vector<int> readReleases;  // per read: an event that lets a held read go on
    // Entries are not erased, so a serial stays known after its transfer is finished.
    std::map<uint32_t, FakeTransfer> transfers;
    uint32_t lastSerial = 0;
    // Pipe I/O threads, joined when the fake goes; stopIo ends any that still wait.
    std::vector<std::thread> ioThreads;
    // Descriptors kept until the fake goes: read releases, undrained pastes' pipes.
    std::vector<UniqueFd> heldDescriptors;
    // Signalled once, by the destructor, and not reset afterwards.
    UniqueFd stopIo = makeEvent();

    // Set before any name is owned, reset first when the fake goes.
    std::unique_ptr<BusService> service;

    void record(FakeCall call) {
        std::lock_guard lock(mu);
        calls.push_back(std::move(call));
        changed.notify_all();
    }

    // Answers with `body` (null, floating, or a reference it takes over; a non-tuple goes as
    // a one-value tuple) or with an error, after the delay set for `member`.
    BusAnswer respond(GDBusMessage* call, const std::string& member, GVariant* body,
                      const char* errorName = nullptr, const std::string& errorMessage = {},
                      UniqueFd fd = {}) {
        // Takes charge of the body at once, so it is released on the error path as well.
        Variant owned(body);
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(mu);
            // Looked up for each reply, so a delay set during a test applies from the next answer
            // on. It holds for errors as well as for results.
            if (auto found = options.replyDelay.find(member); found != options.replyDelay.end())
                delay = found->second;
        }
        if (errorName != nullptr)
            return BusAnswer(errorReply(call, errorName, errorMessage), delay);
        GVariant* tuple = owned.get();
        // A D-Bus body must be a tuple. A display state given as a bare value is wrapped, while
        // one already in tuple form, as fakeDisplayState prints it, passes unchanged.
        if (tuple != nullptr && !g_variant_is_of_type(tuple, G_VARIANT_TYPE_TUPLE))
            tuple = g_variant_new_tuple(&tuple, 1);
        if (fd.valid())
            return BusAnswer(replyWithFd(call, tuple, std::move(fd)), delay);
        return BusAnswer(replyWith(call, tuple), delay);
    }

    // Turns one incoming message into a FakeCall and a reply. The display configuration and
    // CreateSession are dealt with here, calls on a session go to sessionCall, and a call on some
    // other interface is answered without being recorded.
    BusAnswer answer(GDBusMessage* message) {
        const CallParts parts = partsOf(message);
        FakeCall call;
        call.at = std::chrono::steady_clock::now();
        call.text = callText(parts.member.c_str(), parts.body);
        call.sender = parts.sender;
        call.noReplyExpected =
            g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED;
        const std::string& member = parts.member;

        if (parts.interface == "org.gnome.Mutter.DisplayConfig") {
            record(call);
            GVariant* state;
            {
                std::lock_guard lock(mu);
                // The extra reference keeps this state alive if setDisplayState replaces it before
                // the reply is built; respond takes the reference over.
                state = g_variant_ref(displayState.get());
            }
            return respond(message, member, state);
        }
        if (parts.interface == "org.gnome.Mutter.RemoteDesktop") {
            std::string refusal;
            std::string refusalMessage;
            {
                std::lock_guard lock(mu);
                // Copied, because setCreateSessionError may change the option once the lock is
                // released.
                refusal = options.createSessionError;
                refusalMessage = options.createSessionErrorMessage;
            }
            if (!refusal.empty()) {
                call.error = refusal;
                record(call);
                return respond(message, member, nullptr, refusal.c_str(), refusalMessage);
            }
            // The session is made before the call is recorded, so a test woken by the
            // CreateSession call already finds the session.
            call.session = createSession(call.sender);
            record(call);
            return respond(message, member,
                           g_variant_new("(o)", sessionPath(call.session).c_str()));
        }
        if (parts.interface != kSessionInterface) {
            // What GDBus answers on an object without such an interface (Properties here).
            return noSuchInterface(message);
        }
        {
            std::lock_guard lock(mu);
            // The path is known here because createSession enters it in the map before serving the
            // object. Since entries stay, a call on an ended session gets this far and is refused
            // in sessionCall.
            call.session = sessionByPath.at(parts.path);
        }
        return sessionCall(std::move(call), member, message, parts.body);
    }

    // Registers a session for the bus name `owner` and serves its object. This happens before
    // CreateSession is answered, so the caller can use the path as soon as it has it.
    int createSession(const std::string& owner) {
        FakeSession session;
        {
            std::lock_guard lock(mu);
            session.id = ++lastSession;
            session.path = sessionPath(session.id);
            session.owner = owner;
            sessionByPath[session.path] = session.id;
            sessions[session.id] = session;
        }
        // Served last and without the lock: calls can arrive from here on, and they need both map
        // entries and mu.
        service->serveObject(session.path, kSessionXml);
        return session.id;
    }

    // Checks the session's state and the caller first, then carries out the member. The state
    // change and the record of the call happen under one lock, so a test that sees the call also
    // sees its effect. Refused calls are recorded too, with their error name.
    BusAnswer sessionCall(FakeCall call, const std::string& member, GDBusMessage* message,
                          GVariant* parameters) {
        const char* errorName = nullptr;
        std::string errorMessage;
        GVariant* body = nullptr;
        UniqueFd replyFd;
        GVariant* announcement = nullptr;
        // Kept apart because `call` is moved into the record before the announcement needs the
        // number.
        const int sessionId = call.session;
        {
            std::lock_guard lock(mu);
            FakeSession& session = sessions.at(call.session);
            // Tested before the owner, so a stranger calling an ended session also learns that the
            // object is gone.
            if (session.stopped || session.ownerGone) {
                // The real compositor removes an ended session's object.
                errorName = kUnknownMethod;
                errorMessage = "Object does not exist at path " + session.path;
            } else if (call.sender != session.owner) {
                errorName = kAccessDenied;
                errorMessage = "Permission denied";
            } else if (member == "Start") {
                if (!options.startError.empty()) {
                    // The pointer is used after the lock is released. That holds because no setter
                    // changes startError or enableClipboardError; a new setter for either would
                    // need a copy here.
                    errorName = options.startError.c_str();
                    errorMessage = options.startErrorMessage;
                } else if (session.started) {
                    errorName = kFailed;
                    errorMessage = "Already started";
                } else {
                    session.started = true;
                }
            } else if (member == "Stop") {
                // Accepted whether or not the session was started; later calls then fail the check
                // at the top.
                session.stopped = true;
            } else if (isInputNotification(member) && !session.started) {
                // An input event before Start is refused. After Start it matches no branch and is
                // merely recorded and answered with an empty reply.
                errorName = kFailed;
                errorMessage = "Session not started";
            } else if (isClipboardCall(member)) {
                // Clipboard calls depend on EnableClipboard and not on Start, so they work in a
                // session that has not been started.
                clipboardCall(session, member, parameters, &errorName, &errorMessage, &replyFd,
                              &announcement);
                // Index 0 refers to the single descriptor that travels with the reply.
                if (replyFd.valid())
                    body = g_variant_new("(h)", 0);
            }
            call.error = errorName ? errorName : "";
            calls.push_back(std::move(call));
            changed.notify_all();
        }
        // The real compositor announces an owner change before it answers the call that
        // made it.
        if (announcement)
            emit(sessionPath(sessionId), "SelectionOwnerChanged", announcement);
        return respond(message, member, body, errorName, errorMessage, std::move(replyFd));
    }

    // Has to name each member that clipboardCall deals with; one left out would be answered as a
    // success without any effect.
    static bool isClipboardCall(const std::string& member) {
        return member == "EnableClipboard" || member == "DisableClipboard" ||
               member == "SetSelection" || member == "SelectionRead" ||
               member == "SelectionWrite" || member == "SelectionWriteDone";
    }

    static std::string sessionPath(int id) { return kSessionPathPrefix + std::to_string(id); }

    // Sends a signal of the session interface (a floating `arguments` is consumed), from
    // any thread.
    void emit(const std::string& path, const std::string& member, GVariant* arguments,
              const char* interface = kSessionInterface) {
        service->emitSignal(path, interface, member, arguments);
    }

    // The end of a session creator's connection, as the real compositor watches for it.
    void departed(const std::string& name) {
        // One connection may own several sessions, so the whole map is searched. The sessions are
        // marked and not erased, which is what waitForOwnerGone looks for.
        std::lock_guard lock(mu);
        for (auto& [id, session] : sessions) {
            if (session.owner == name)
                session.ownerGone = true;
        }
        changed.notify_all();
    }

    // A clipboard call of `session`, under mu. Sets the answer: an error, or a descriptor
    // to hand over; and an owner change to announce first.
    void clipboardCall(FakeSession& session, const std::string& member, GVariant* parameters,
                       const char** errorName, std::string* errorMessage, UniqueFd* replyFd,
                       GVariant** announcement) {
        // Handled before the check for an enabled clipboard, since this is the call that enables
        // it.
        if (member == "EnableClipboard") {
            if (!options.enableClipboardError.empty()) {
                *errorName = options.enableClipboardError.c_str();
                *errorMessage = "the fake compositor refuses the clipboard";
            } else if (session.clipboardEnabled) {
                *errorName = kFailed;
                *errorMessage = "Already enabled";
            } else {
                session.clipboardEnabled = true;
                // A newly enabled session is told about a selection that exists already, unless it
                // owns that selection itself. With no selection there is no announcement.
                if (selection && ownerSession != session.id)
                    *announcement = ownerChangedArguments(selection->mimeTypes, false);
            }
            return;
        }
        // A repeated DisableClipboard also ends here, because the first one cleared the flag.
        if (!session.clipboardEnabled) {
            *errorName = kFailed;
            *errorMessage = "Clipboard not enabled";
            return;
        }
        if (member == "DisableClipboard") {
            // Only this session's access ends; the current selection and its owner stay as they
            // are.
            session.clipboardEnabled = false;
        } else if (member == "SetSelection") {
            // This local hides the member `options` within the branch.
            Variant options(g_variant_get_child_value(parameters, 0));
            Variant types(
                g_variant_lookup_value(options.get(), "mime-types", G_VARIANT_TYPE_STRING_ARRAY));
            std::vector<std::string> offered;
            // The lookup yields null when the entry is absent or has another type. The session
            // then becomes the owner of a selection that offers no types.
            if (types) {
                gsize n = 0;
                // The strings stay the variant's; only the array is the caller's.
                std::unique_ptr<const gchar*[], GFree> strv(g_variant_get_strv(types.get(), &n));
                offered.assign(strv.get(), strv.get() + n);
            }
            // Owner and selection change together under mu, so a read sees either the old pair or
            // the new one.
            ownerSession = session.id;
            selection = FakeSelection{offered, "", std::nullopt};
            *announcement = ownerChangedArguments(offered, true);
        } else if (member == "SelectionRead") {
            const gchar* mimeType = nullptr;
            // The & form borrows the string from `parameters`, which spares a copy to free;
            // startRead makes its own.
            g_variant_get(parameters, "(&s)", &mimeType);
            if (!selection) {
                *errorName = kFileNotFound;
                *errorMessage = "No selection owner available";
            } else if (ownerSession == session.id) {
                *errorName = kFailed;
                *errorMessage = "Tried to read own selection";
            } else if (readStillPending()) {
                *errorName = kLimitsExceeded;
                *errorMessage = "Tried to read in parallel";
            } else {
                *replyFd = startRead(session.id, mimeType);
            }
        } else if (member == "SelectionWrite") {
            guint32 serial = 0;
            g_variant_get(parameters, "(u)", &serial);
            auto it = transfers.find(serial);
            // A serial can be answered once. A second SelectionWrite for it gets the same error as
            // an unknown serial.
            if (it == transfers.end() || it->second.answered) {
                *errorName = kFailed;
                *errorMessage = "Transfer serial " + std::to_string(serial) +
                                " doesn't match any transfer request";
            } else {
                *replyFd = startCollecting(serial);
            }
        }
    }

    // A read of the current selection: the pipe's read end (non-blocking, as the real
    // compositor makes it) for the caller; a thread writes into the other end. Under mu.
    UniqueFd startRead(int session, const std::string& mimeType) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return {};
        UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
        fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
        // The writing side does not block either, so a full pipe sends the thread to waitOn, where
        // stopIo can reach it; a blocking write could keep the destructor's join waiting.
        fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK);
        const size_t index = reads.size();
        reads.push_back(FakeSelectionRead{session, mimeType, 0, false, false});
        if (selection->holdAfter) {
            // The event is owned by heldDescriptors until the fake goes, so its number remains
            // valid for the thread and for releaseSelectionReads even when the vector grows.
            heldDescriptors.push_back(makeEvent());
            readReleases.push_back(heldDescriptors.back().get());
        } else {
            readReleases.push_back(-1);
        }
        // May replace an older read whose reader has closed the pipe but whose thread is not done
        // yet.
        pendingRead = index;
        // Taken before the descriptor is moved into the thread below, after which writeEnd is
        // empty.
        pendingWriteEnd = writeEnd.get();
        // The thread gets copies of the content and the hold, since the selection may be replaced
        // while it writes. The shared pointer lets the lambda, whose captures are constant, move
        // the descriptor on to serveRead.
        ioThreads.emplace_back([this, index, content = selection->content,
                                hold = selection->holdAfter, release = readReleases[index],
                                fd = std::make_shared<UniqueFd>(std::move(writeEnd))] {
            serveRead(index, content, hold, release, std::move(*fd));
        });
        return readEnd;
    }

    // Whether the newest read still counts as under way, as the real compositor sees it at
    // the next SelectionRead: until the fake is done with it, unless its reader has closed
    // the pipe already. Under mu.
    bool readStillPending() {
        if (!pendingRead)
            return false;
        // Asks for no events, because poll reports POLLERR regardless, and on a pipe's write end
        // that means no read end is open. The zero timeout makes it a mere look, fit to be done
        // under mu.
        pollfd p{pendingWriteEnd, 0, 0};
        return !(poll(&p, 1, 0) == 1 && (p.revents & POLLERR));
    }

    // Waits for `fd` to accept `events` (0: only for its reader to go), for `also`, or for
    // the fake to end. Which one: 0 fd, 1 also, 2 end.
    int waitOn(int fd, short events, int also) {
        for (;;) {
            // The third entry is counted only when `also` is a descriptor; otherwise poll sees
            // just the first two.
            pollfd fds[3] = {{fd, events, 0}, {stopIo.get(), POLLIN, 0}, {also, POLLIN, 0}};
            if (poll(fds, also >= 0 ? 3 : 2, -1) < 0)
                continue;
            // Looked at first, so the end of the fake wins when several descriptors are ready
            // together.
            if (fds[1].revents != 0)
                return 2;
            // Counts any result, including errors and hang-ups. With `events` at 0 these are the
            // only ones possible, which is how a held read notices that its reader has gone.
            if (fds[0].revents != 0)
                return 0;
            if (also >= 0 && fds[2].revents != 0)
                return 1;
        }
    }

    // Writes content[from, to) to the pipe; false when the reader went away first.
    bool writeRange(size_t index, int fd, const std::string& content, size_t from, size_t to) {
        // The pipe may take just a part of the data, so `from` moves on by what was accepted. With
        // 10 bytes to write and 4 taken, the next round offers the last 6.
        while (from < to) {
            ssize_t n = ::write(fd, content.data() + from, to - from);
            if (n > 0) {
                from += static_cast<size_t>(n);
                std::lock_guard lock(mu);
                // Updated after each part, so a test can watch how far a stalled read has come.
                // The index stays right as reads grows, where a reference could dangle.
                reads[index].written = from;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {
                // When the reader goes during this wait, waitOn returns 0 and the next write fails
                // with EPIPE, which leads to the return at the bottom.
                if (waitOn(fd, POLLOUT, -1) == 2)
                    return false;
                continue;
            }
            return false;  // EPIPE: the reader has closed its end
        }
        return true;
    }

    // Runs on a read's own thread: writes the first part, waits if the selection asks for a hold,
    // then writes the rest. It closes the pipe at the end, which the reader sees as the end of the
    // data.
    void serveRead(size_t index, const std::string& content, std::optional<size_t> hold,
                   int release, UniqueFd fd) {
        blockBrokenPipeSignal();
        // With 10 bytes and a hold after 4, this is 4 and the remaining 6 wait for the release. A
        // hold of 20 is cut to 10: everything is written, but the end is still held back. Without
        // a hold it is the full 10.
        const size_t firstPart = std::min(content.size(), hold.value_or(content.size()));
        bool whole = writeRange(index, fd.get(), content, 0, firstPart);
        if (whole && hold) {
            // Held: neither more bytes nor the end, until released or the reader goes.
            const int woke = waitOn(fd.get(), 0, release);
            // Result 1 is the release. If the reader goes first (0) or the fake ends (2), the rest
            // is not written.
            whole = woke == 1 && writeRange(index, fd.get(), content, firstPart, content.size());
        }
        std::lock_guard lock(mu);
        // Closed under mu and before pendingRead is cleared, in keeping with readStillPending,
        // which polls this descriptor under the same lock.
        fd.reset();
        // A newer read may have taken over the pending place meanwhile; the older thread must not
        // clear it.
        if (pendingRead == index) {
            pendingRead.reset();
            pendingWriteEnd = -1;
        }
        reads[index].ended = true;
        reads[index].readerClosed = !whole;
        changed.notify_all();
    }

    // A transfer's pipe: the write end for the caller; a thread collects what comes out of
    // the read end. Under mu.
    UniqueFd startCollecting(uint32_t serial) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return {};
        UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
        fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
        // Marked under mu as the descriptor is handed out, which makes a second SelectionWrite for
        // the serial fail.
        transfers[serial].answered = true;
        if (!transfers[serial].drain) {
            // Keeping the read end open makes the writer run into a full pipe; closing it would
            // give EPIPE instead. Such a transfer is not marked finished, so waitForTransfer runs
            // to its timeout.
            heldDescriptors.push_back(std::move(readEnd));  // never read
            return writeEnd;
        }
        ioThreads.emplace_back([this, serial, fd = std::make_shared<UniqueFd>(std::move(readEnd))] {
            collect(serial, std::move(*fd));
        });
        return writeEnd;
    }

    // Gathers the bytes locally and publishes them in one step at the end, so a test sees either
    // no data or all that was collected. The end comes once each copy of the write end is closed.
    void collect(uint32_t serial, UniqueFd fd) {
        std::string data;
        char chunk[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
            if (n > 0) {
                data.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                // A writer that closes also wakes this wait, and the next read then returns 0.
                // When the fake ends instead, the transfer is left unfinished.
                if (errno == EAGAIN && waitOn(fd.get(), POLLIN, -1) == 2)
                    return;
                continue;
            }
            break;  // end of file (or a failure, which ends it too)
        }
        std::lock_guard lock(mu);
        transfers[serial].finished = true;
        transfers[serial].written = std::move(data);
        changed.notify_all();
    }
};

// Sets up the state before the bus service exists, since calls may come in on other threads
// afterwards. Throws when no session bus address is set or the display state cannot be parsed.
FakeCompositor::FakeCompositor(FakeCompositorOptions options) : impl_(std::make_unique<Impl>()) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        throw std::runtime_error("fake compositor: no session bus address");
    impl_->options = std::move(options);
    if (impl_->options.displayState)
        impl_->displayState = parseVariant(*impl_->options.displayState);
    // The callbacks hold the Impl and not the FakeCompositor, so they depend on the heap object
    // alone.
    Impl* impl = impl_.get();
    impl_->service = std::make_unique<BusService>(
        BusService::Options{.bus = BusType::Session,
                            .answer = [impl](GDBusMessage* call) { return impl->answer(call); },
                            .departed = [impl](const std::string& name) { impl->departed(name); },
                            .what = "fake compositor"});
    if (impl_->options.remoteDesktop) {
        // The object is served before the name is owned, so a client that waits for the name finds
        // the object in place.
        impl_->service->serveObject(kRemoteDesktopPath, kRemoteDesktopXml);
        impl_->service->own(kRemoteDesktopName);
    }
    // Decided once, here: without an initial display state the service is not offered, and a later
    // setDisplayState does not add it.
    if (impl_->options.displayState) {
        impl_->service->serveObject(kDisplayConfigPath, kDisplayConfigXml);
        impl_->service->own(kDisplayConfigName);
    }
}

FakeCompositor::~FakeCompositor() {
    // No call comes in and no late reply goes out from here on; then the pipes' threads end.
    impl_->service->close();
    signalEvent(impl_->stopIo.get());
    std::vector<std::thread> io;
    {
        std::lock_guard lock(impl_->mu);
        // Moved out so that the joins run without mu, which the pipe threads need for their last
        // step; joining under the lock would deadlock.
        io.swap(impl_->ioThreads);
    }
    for (std::thread& t : io)
        t.join();
}

std::vector<FakeCall> FakeCompositor::calls() const {
    std::lock_guard lock(impl_->mu);
    return impl_->calls;
}

std::vector<std::string> FakeCompositor::callTexts(int session) const {
    std::lock_guard lock(impl_->mu);
    std::vector<std::string> texts;
    for (const FakeCall& call : impl_->calls) {
        // Refused calls are included, as the record holds those too.
        if (call.session == session)
            texts.push_back(call.text);
    }
    return texts;
}

bool FakeCompositor::waitForCallCount(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    // Counts the calls since the last clear(), including those that came before the wait.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->calls.size() >= count; });
}

bool FakeCompositor::waitForCall(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] {
        for (const FakeCall& call : impl_->calls) {
            // The whole text must match, arguments included, and a call recorded earlier satisfies
            // the wait at once. Use clear() first to wait for a repeat.
            if (call.text == text)
                return true;
        }
        return false;
    });
}

void FakeCompositor::clear() {
    std::lock_guard lock(impl_->mu);
    // Empties the call record alone: sessions, selection, reads and transfers stay, and the
    // numbering of sessions and serials goes on.
    impl_->calls.clear();
}

std::vector<FakeSession> FakeCompositor::sessions() const {
    std::lock_guard lock(impl_->mu);
    std::vector<FakeSession> result;
    for (const auto& [id, session] : impl_->sessions)
        result.push_back(session);
    return result;
}

std::optional<FakeSession> FakeCompositor::session(int id) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->sessions.find(id);
    if (it == impl_->sessions.end())
        return std::nullopt;
    return it->second;
}

int FakeCompositor::lastSession() const {
    std::lock_guard lock(impl_->mu);
    return impl_->lastSession;
}

bool FakeCompositor::waitForOwnerGone(int session, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] {
        auto it = impl_->sessions.find(session);
        // An unknown session is not an error; the wait simply goes on until the timeout.
        return it != impl_->sessions.end() && it->second.ownerGone;
    });
}

std::string FakeCompositor::uniqueName() const {
    return impl_->service->uniqueName();
}

void FakeCompositor::copy(int session, FakeSelection selection) {
    // Built first, because the selection is moved away below.
    GVariant* announcement = ownerChangedArguments(selection.mimeTypes, false);
    {
        std::lock_guard lock(impl_->mu);
        impl_->selection = std::move(selection);
        // With no session as owner, any session whose clipboard is enabled may read the selection.
        impl_->ownerSession = 0;
    }
    // Sent after the state has changed, so a client that reads in response to the signal gets the
    // new selection.
    impl_->emit(Impl::sessionPath(session), "SelectionOwnerChanged", announcement);
}

void FakeCompositor::setDisplayState(const std::string& state) {
    // Parsed before the lock is taken, so a malformed text throws without touching the current
    // state.
    Variant parsed = parseVariant(state);
    std::lock_guard lock(impl_->mu);
    impl_->displayState = std::move(parsed);
}

void FakeCompositor::setCreateSessionError(const std::string& errorName) {
    std::lock_guard lock(impl_->mu);
    impl_->options.createSessionError = errorName;
}

void FakeCompositor::setReplyDelay(const std::string& member, std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mu);
    impl_->options.replyDelay[member] = delay;
}

void FakeCompositor::setSelection(std::optional<FakeSelection> selection) {
    std::lock_guard lock(impl_->mu);
    // Unlike copy, this sends no signal. An empty optional leaves nothing to read, and
    // SelectionRead then fails with the file-not-found error.
    impl_->selection = std::move(selection);
    impl_->ownerSession = 0;
}

void FakeCompositor::emitSessionSignal(int session, const std::string& member,
                                       const std::string& arguments) {
    Variant parsed = parseVariant(arguments);
    impl_->emit(Impl::sessionPath(session), member, parsed.get());
}

void FakeCompositor::emitSessionSignal(int session, const std::string& interface,
                                       const std::string& member, const std::string& arguments) {
    Variant parsed = parseVariant(arguments);
    impl_->emit(Impl::sessionPath(session), member, parsed.get(), interface.c_str());
}

uint32_t FakeCompositor::requestTransfer(int session, const std::string& mimeType, bool drain) {
    uint32_t serial;
    {
        std::lock_guard lock(impl_->mu);
        serial = ++impl_->lastSerial;
        // Entered before the signal goes out, so a prompt SelectionWrite finds its serial. The
        // first serial is 1, and the sessions share one sequence.
        impl_->transfers[serial] = FakeTransfer{session, mimeType, drain, false, false, ""};
    }
    impl_->emit(Impl::sessionPath(session), "SelectionTransfer",
                g_variant_new("(su)", mimeType.c_str(), serial));
    return serial;
}

std::optional<FakeTransfer> FakeCompositor::waitForTransfer(
    uint32_t serial, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    bool done = impl_->changed.wait_for(lock, timeout, [&] {
        // A serial that was not handed out is waited for until the timeout, like one that is still
        // unfinished.
        auto it = impl_->transfers.find(serial);
        return it != impl_->transfers.end() && it->second.finished;
    });
    if (!done)
        return std::nullopt;
    return impl_->transfers.at(serial);
}

std::vector<FakeSelectionRead> FakeCompositor::selectionReads() const {
    std::lock_guard lock(impl_->mu);
    return impl_->reads;
}

bool FakeCompositor::waitForEndedReads(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] {
        size_t ended = 0;
        for (const FakeSelectionRead& read : impl_->reads)
            ended += read.ended ? 1 : 0;
        // Reads that ended early count as well as complete ones, from the start of the fake on;
        // clear() does not reset them.
        return ended >= count;
    });
}

void FakeCompositor::releaseSelectionReads() {
    std::lock_guard lock(impl_->mu);
    // Signals the held reads of the past too, which has no effect on those that have ended. A read
    // that starts later has an event of its own and is held afresh.
    for (int release : impl_->readReleases) {
        if (release >= 0)
            signalEvent(release);
    }
}

Variant parseVariant(const std::string& text) {
    GError* error = nullptr;
    // No expected type is given, so the text must carry its own type marks where they matter, such
    // as "uint32 1" for a value that is not a plain int.
    GVariant* value = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error);
    if (value == nullptr) {
        throw std::runtime_error("parseVariant: " + errorFromGError(error).message());
    }
    return Variant(value);
}

// Lays the monitors out from left to right, each with a single mode, and returns the state as text
// for FakeCompositorOptions or setDisplayState.
std::string fakeDisplayState(const std::vector<FakeMonitor>& monitors) {
    GVariantBuilder physical;
    GVariantBuilder logical;
    g_variant_builder_init(&physical, G_VARIANT_TYPE("a((ssss)a(siiddada{sv})a{sv})"));
    g_variant_builder_init(&logical, G_VARIANT_TYPE("a(iiduba(ssss)a{sv})"));
    int x = 0;
    for (size_t i = 0; i < monitors.size(); ++i) {
        const FakeMonitor& m = monitors[i];
        char serial[32];
        g_snprintf(serial, sizeof serial, "0x%02zx", i);
        // Held by a wrapper because both arrays below use this value; a floating one would be
        // consumed by the first.
        Variant spec(g_variant_new("(ssss)", m.connector.c_str(), "MetaVendor",
                                   "MetaVirtualMonitor", serial));
        GVariant* specValue = spec.get();

        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "is-current", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&props, "{sv}", "is-preferred", g_variant_new_boolean(TRUE));
        const double scales[] = {1.0, 2.0};
        GCharsPtr id(g_strdup_printf("%dx%d@60.000", m.width, m.height));
        GVariant* mode = g_variant_new(
            "(siidd@ada{sv})", id.get(), m.width, m.height, 60.0, 1.0,
            g_variant_new_fixed_array(G_VARIANT_TYPE_DOUBLE, scales, 2, sizeof(double)), &props);
        GVariant* modes = g_variant_new_array(G_VARIANT_TYPE("(siiddada{sv})"), &mode, 1);
        g_variant_builder_add(&physical, "(@(ssss)@a(siiddada{sv})@a{sv})", specValue, modes,
                              g_variant_new("a{sv}", nullptr));
        g_variant_builder_add(&logical, "(iidub@a(ssss)@a{sv})", x, 0, m.scale, 0u,
                              gboolean(m.primary),
                              g_variant_new_array(G_VARIANT_TYPE("(ssss)"), &specValue, 1),
                              g_variant_new("a{sv}", nullptr));
        // Positions are in scaled units: a monitor 3840 wide at scale 2 takes up 1920, so the next
        // one starts at x = 1920. A fraction is cut off.
        x += static_cast<int>(m.width / m.scale);
    }
    Variant reply(g_variant_new("(u@a((ssss)a(siiddada{sv})a{sv})@a(iiduba(ssss)a{sv})@a{sv})", 1u,
                                g_variant_builder_end(&physical), g_variant_builder_end(&logical),
                                g_variant_new("a{sv}", nullptr)));
    // Printed with type marks, so that parseVariant gets the same types back; without them an
    // empty dictionary, for one, could not be parsed.
    return GCharsPtr(g_variant_print(reply.get(), TRUE)).get();
}

}  // namespace qv::test
