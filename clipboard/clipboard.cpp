#include "clipboard/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/deadline.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/glib_ptr.h"
#include "base/log.h"
#include "base/task.h"
#include "clipboard/clipboard_testing.h"
#include "clipboard/signal_inbox.h"
#include "compositor/remote_desktop_names.h"
#include "protocol/protocol.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Signals of the session's interface (kRemoteDesktopSessionInterface).
constexpr const char* kSelectionTransfer = "SelectionTransfer";
constexpr const char* kSelectionOwnerChanged = "SelectionOwnerChanged";
constexpr size_t kSignalQueueSize = 16;
// Pastes written at once. An application that asks to paste again and again without reading
// would otherwise tie up a task per paste until each write limit passed; beyond these, a
// paste ends at once, empty.
constexpr int kMostPasteWrites = 4;

// One code point of `text` at `at`, and its length in bytes. A byte that does not begin
// valid UTF-8 stands for itself, outside the range of code points.
gunichar nextCodePoint(std::string_view text, size_t at, size_t* length) {
    char32_t c = 0;
    *length = decodeUtf8(text, at, c);
    if (*length == 0) {
        *length = 1;
        return 0x110000 + static_cast<unsigned char>(text[at]);
    }
    return c;
}

// The simple case folding of one code point: its full folding where that is one code
// point, itself otherwise (İ, whose folding is two code points, folds to nothing else).
gunichar simpleFold(gunichar c) {
    if (c < 0x80)
        return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    if (c >= 0x110000)
        return c;
    gchar utf8[6];
    const gint length = g_unichar_to_utf8(c, utf8);
    const GCharsPtr folded(g_utf8_casefold(utf8, length));
    if (folded != nullptr && g_utf8_strlen(folded.get(), -1) == 1)
        return g_utf8_get_char(folded.get());
    return c;
}

// Equal under simple (one code point to one) case folding.
bool equalFold(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        size_t la = 0, lb = 0;
        const gunichar ca = nextCodePoint(a, i, &la);
        const gunichar cb = nextCodePoint(b, j, &lb);
        if (ca != cb && simpleFold(ca) != simpleFold(cb))
            return false;
        i += la;
        j += lb;
    }
    return i == a.size() && j == b.size();
}

// The "mime-types" option of an owner change: an array of strings, which the session
// interface wraps in a one-member struct ((as)) and Mutter 51's org.gnome.Mutter.Clipboard
// sends bare (as); either is taken, anything else offers nothing.
std::vector<std::string> offeredMimeTypes(GVariant* options) {
    std::vector<std::string> types;
    Variant value(g_variant_lookup_value(options, "mime-types", nullptr));
    if (!value)
        return types;
    GVariant* array = value.get();
    Variant unwrapped;
    if (g_variant_is_of_type(array, G_VARIANT_TYPE("(as)"))) {
        unwrapped = Variant(g_variant_get_child_value(array, 0));
        array = unwrapped.get();
    }
    if (!g_variant_is_of_type(array, G_VARIANT_TYPE_STRING_ARRAY))
        return types;
    const gsize n = g_variant_n_children(array);
    for (gsize i = 0; i < n; ++i) {
        Variant item(g_variant_get_child_value(array, i));
        gsize length = 0;
        const gchar* text = g_variant_get_string(item.get(), &length);
        types.emplace_back(text, length);
    }
    return types;
}

bool sessionIsOwner(GVariant* options) {
    Variant value(g_variant_lookup_value(options, "session-is-owner", G_VARIANT_TYPE_BOOLEAN));
    return value && g_variant_get_boolean(value.get());
}

// The descriptor that a reply of type (h) carries.
Result<UniqueFd> takeDescriptor(ReplyWithFds& reply) {
    gint32 index = -1;
    g_variant_get(reply.reply.get(), "(h)", &index);
    if (index < 0 || static_cast<size_t>(index) >= reply.fds.size() ||
        !reply.fds[static_cast<size_t>(index)].valid()) {
        return Error("no file descriptor in the reply");
    }
    return std::move(reply.fds[static_cast<size_t>(index)]);
}

enum class Wait { Ready, Closed, TimedOut, Failed };

// Waits until `fd` is ready for `events` (or has hung up or failed), the bridge is closed
// (`wake` readable), or `deadline` passes. Signals that interrupt the wait are waited out.
Wait waitReady(int fd, short events, int wake, Clock::time_point deadline) {
    for (;;) {
        const int left = msLeft(deadline);
        if (left == 0)
            return Wait::TimedOut;
        pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int r = ::poll(fds, 2, left);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return Wait::Failed;
        }
        if (fds[1].revents != 0)
            return Wait::Closed;
        if (fds[0].revents != 0)
            return Wait::Ready;
    }
}

bool makeNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Reads `fd` to its end: the text, or nothing when it could not be read whole within the
// deadline, was empty or was longer than kMaxClipboardBytes.
std::optional<std::string> readText(int fd, int wake, Clock::time_point deadline) {
    // The compositor hands over a non-blocking pipe whose source has usually written
    // nothing yet; this makes sure of it for any other descriptor too.
    if (!makeNonBlocking(fd))
        return std::nullopt;
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            const size_t room = kMaxClipboardBytes + 1 - text.size();
            text.append(chunk, std::min(static_cast<size_t>(n), room));
            if (text.size() > kMaxClipboardBytes)
                return std::nullopt;
            continue;
        }
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return std::nullopt;
        if (waitReady(fd, POLLIN, wake, deadline) != Wait::Ready)
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    return text;
}

// Writes all of `text` to `fd` within the deadline; false when it could not.
bool writeText(int fd, std::string_view text, int wake, Clock::time_point deadline) {
    if (!makeNonBlocking(fd))
        return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;  // the reader went away (EPIPE) or another failure
        if (waitReady(fd, POLLOUT, wake, deadline) != Wait::Ready)
            return false;
    }
    return true;
}

// A reader that has gone away makes write(2) raise SIGPIPE; on this task it comes back as
// EPIPE instead. The signal stays pending on this thread and goes with it.
void blockBrokenPipeSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::atomic<int> tasksRunning{0};

// A task of a bridge, counted until it has ended and let go of what it held.
Result<void> startBridgeTask(std::function<void()> body) {
    tasksRunning.fetch_add(1);
    auto started = startTask([body = std::move(body)]() mutable {
        body();
        body = nullptr;
        tasksRunning.fetch_sub(1);
    });
    if (!started)
        tasksRunning.fetch_sub(1);
    return started;
}

}  // namespace

int clipboardTasksRunning() {
    return tasksRunning.load();
}

std::optional<std::string> chooseTextMimeType(const std::vector<std::string>& offered) {
    for (std::string_view preferred : textMimeTypes) {
        for (const std::string& type : offered) {
            if (equalFold(type, preferred))
                return type;
        }
    }
    return std::nullopt;
}

struct Clipboard::State : std::enable_shared_from_this<State> {
    std::shared_ptr<RemoteDesktop> rd;
    ClipboardLimits limits;
    std::unique_ptr<SignalInbox> inbox;
    UniqueFd wake;  // an eventfd, readable from the stop on: wakes reads and writes that wait
    Clock::time_point enabledAt;
    // The bridge's stop, requested by close (after it let go of onCopied) or a failed enable; its
    // callback is the wake-up of every task: it closes the inbox, which ends the signal
    // task, and makes the eventfd readable, which ends the reads and writes that wait.
    std::stop_source stop;
    struct WakeOnStop {
        State* state;
        void operator()() const;
    };
    std::optional<std::stop_callback<WakeOnStop>> wakeOnStop;  // once the inbox is attached

    std::mutex textMu;  // the text lock
    // Shared by every paste that writes it, never copied for one.
    std::shared_ptr<const std::string> text = std::make_shared<const std::string>();

    std::atomic<int> writing{0};  // write tasks; only the signal task adds to it
    bool refusalLogged = false;   // the signal task's

    std::mutex readMu;                    // the read lock
    bool reading = false;                 // a reading task runs
    std::optional<std::string> nextRead;  // the type to read once it ends: the newest copy's

    std::mutex closeMu;  // the close lock
    OnCopied onCopied;

    void run();
    void ownerChanged(GVariant* body);
    void transferRequested(GVariant* body);
    void readCopies(std::string mimeType);
    void read(const std::string& mimeType);
    void write(uint32_t serial);
    void endUnwritten(uint32_t serial);
    // The pipe of paste `serial`, which the Mac's text goes into, and the call that ends it.
    Result<UniqueFd> transferPipe(uint32_t serial);
    void transferDone(uint32_t serial, bool written);
    void setText(std::string newText);
    void deliver(const std::string& copied);
    void close();
};

Result<std::unique_ptr<Clipboard>> Clipboard::enable(std::shared_ptr<RemoteDesktop> rd,
                                                     OnCopied onCopied, ClipboardLimits limits) {
    auto state = std::make_shared<State>();
    state->rd = std::move(rd);
    state->limits = limits;
    state->onCopied = std::move(onCopied);
    state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->wake.valid())
        return Error::fromErrno("eventfd", errno);

    BusConnection& bus = state->rd->bus();
    const BusObject& session = state->rd->session();
    const std::string compositor = state->rd->compositor();
    const std::string rule = signalMatchRule({.sender = compositor,
                                              .path = session.path,
                                              .interface = kRemoteDesktopSessionInterface,
                                              .member = "",
                                              .arg0 = ""});
    if (auto matched = bus.addMatch(rule); !matched)
        return Error::wrap("AddMatch", matched.error());
    state->inbox = SignalInbox::attach(bus, compositor, session.path,
                                       kRemoteDesktopSessionInterface, kSignalQueueSize);
    state->wakeOnStop.emplace(state->stop.get_token(), State::WakeOnStop{state.get()});

    auto enabled = bus.call(session, "EnableClipboard",
                            g_variant_new("(@a{sv})", g_variant_new("a{sv}", nullptr)), nullptr);
    if (!enabled) {
        state->stop.request_stop();
        return Error::wrap("EnableClipboard", enabled.error());
    }
    state->enabledAt = Clock::now();
    if (auto started = startBridgeTask([state] { state->run(); }); !started) {
        state->stop.request_stop();
        return started.error();
    }
    return std::unique_ptr<Clipboard>(new Clipboard(std::move(state)));
}

Clipboard::~Clipboard() {
    close();
}

void Clipboard::setText(std::string text) {
    state_->setText(std::move(text));
}

void Clipboard::close() {
    state_->close();
}

void Clipboard::State::run() {
    while (auto signal = inbox->pop()) {
        if (signal->member == kSelectionTransfer) {
            transferRequested(signal->body.get());
        } else if (signal->member == kSelectionOwnerChanged) {
            ownerChanged(signal->body.get());
        }
    }
}

void Clipboard::State::transferRequested(GVariant* body) {
    // (su): the type asked for, which changes nothing (every paste gets the same bytes),
    // and the transfer's serial. Without both values there is nothing to answer.
    if (body == nullptr || g_variant_n_children(body) < 2)
        return;
    Variant serialValue(g_variant_get_child_value(body, 1));
    const uint32_t serial = g_variant_is_of_type(serialValue.get(), G_VARIANT_TYPE_UINT32)
                                ? g_variant_get_uint32(serialValue.get())
                                : 0;
    if (writing.load() >= kMostPasteWrites) {
        endUnwritten(serial);
        return;
    }
    writing.fetch_add(1);
    auto self = shared_from_this();
    auto started = startBridgeTask([self, serial] {
        self->write(serial);
        self->writing.fetch_sub(1);
    });
    if (!started) {
        writing.fetch_sub(1);
        log("clipboard write: ", started.error());
    }
}

void Clipboard::State::endUnwritten(uint32_t serial) {
    if (!refusalLogged) {
        refusalLogged = true;
        log("clipboard paste ended empty: ", kMostPasteWrites, " pastes are being written already");
    }
    // Taking the transfer's pipe and closing it ends the paste now, for the pasting
    // application as for the compositor, which would otherwise hold the request for many
    // seconds: the compositor does not end a transfer on its done call alone.
    (void)transferPipe(serial);
    transferDone(serial, false);
}

Result<UniqueFd> Clipboard::State::transferPipe(uint32_t serial) {
    auto reply =
        rd->bus().callWithFds(rd->session(), "SelectionWrite", g_variant_new("(u)", serial), "(h)");
    if (!reply)
        return reply.error();
    return takeDescriptor(*reply);
}

void Clipboard::State::transferDone(uint32_t serial, bool written) {
    (void)rd->bus().call(rd->session(), "SelectionWriteDone",
                         g_variant_new("(ub)", serial, gboolean(written)), nullptr);
}

void Clipboard::State::ownerChanged(GVariant* body) {
    if (body == nullptr || g_variant_n_children(body) < 1)
        return;
    Variant first(g_variant_get_child_value(body, 0));
    Variant options = g_variant_is_of_type(first.get(), G_VARIANT_TYPE_VARDICT)
                          ? std::move(first)
                          : Variant(g_variant_new("a{sv}", nullptr));
    if (sessionIsOwner(options.get())) {
        // The newest selection is the Mac's own text: a read still due would only read it
        // back (or be refused), so none is.
        std::lock_guard lock(readMu);
        nextRead.reset();
        return;
    }
    if (Clock::now() - enabledAt < limits.quietAfterEnable)
        return;
    std::optional<std::string> type = chooseTextMimeType(offeredMimeTypes(options.get()));
    {
        std::lock_guard lock(readMu);
        if (reading) {
            // The compositor serves one read per session at a time: the running read
            // decides what comes next when it ends, and only the newest copy counts.
            nextRead = std::move(type);
            return;
        }
        if (!type)
            return;
        reading = true;
    }
    auto self = shared_from_this();
    if (auto started = startBridgeTask([self, type] { self->readCopies(*type); }); !started) {
        log("clipboard read: ", started.error());
        std::lock_guard lock(readMu);
        reading = false;
    }
}

void Clipboard::State::readCopies(std::string mimeType) {
    for (;;) {
        read(mimeType);
        std::lock_guard lock(readMu);
        if (stop.stop_requested() || !nextRead) {
            reading = false;
            nextRead.reset();
            return;
        }
        mimeType = std::move(*nextRead);
        nextRead.reset();
    }
}

void Clipboard::State::read(const std::string& mimeType) {
    auto reply = rd->bus().callWithFds(rd->session(), "SelectionRead",
                                       g_variant_new("(s)", mimeType.c_str()), "(h)");
    if (!reply) {
        log("clipboard read: ", reply.error());
        return;
    }
    auto fd = takeDescriptor(*reply);
    if (!fd) {
        log("clipboard read: ", fd.error());
        return;
    }
    // Unreadable, empty, over-long or unfinished copies are dropped without a word.
    if (auto copied = readText(fd->get(), wake.get(), Clock::now() + limits.read))
        deliver(*copied);
}

void Clipboard::State::write(uint32_t serial) {
    blockBrokenPipeSignal();
    std::shared_ptr<const std::string> shared;
    {
        std::lock_guard lock(textMu);
        shared = text;
    }
    auto fd = transferPipe(serial);
    if (!fd) {
        log("clipboard write: ", fd.error());
        return;
    }
    const bool written = writeText(fd->get(), *shared, wake.get(), Clock::now() + limits.write);
    fd->reset();
    transferDone(serial, written);
}

void Clipboard::State::setText(std::string newText) {
    auto shared = std::make_shared<const std::string>(std::move(newText));
    {
        std::lock_guard lock(textMu);
        text = std::move(shared);
    }
    {
        // The Mac's text is about to be the newest selection: a PC copy still waiting to be
        // read would only be read back (or be refused), whether or not the compositor's
        // owner change reaches the signal task before the running read ends.
        std::lock_guard lock(readMu);
        nextRead.reset();
    }
    if (stop.stop_requested())
        return;
    GVariantBuilder types;
    g_variant_builder_init(&types, G_VARIANT_TYPE_STRING_ARRAY);
    for (std::string_view type : textMimeTypes)
        g_variant_builder_add(&types, "s", std::string(type).c_str());
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "mime-types", g_variant_builder_end(&types));
    auto set =
        rd->bus().call(rd->session(), "SetSelection", g_variant_new("(a{sv})", &options), nullptr);
    if (!set)
        log("clipboard set: ", set.error());
}

void Clipboard::State::deliver(const std::string& copied) {
    OnCopied send;
    {
        std::lock_guard lock(closeMu);
        send = onCopied;  // none from close on
    }
    if (send)
        send(copied);
}

void Clipboard::State::close() {
    OnCopied dropped;
    {
        // What the function holds (the session's connection) need not wait for the tasks.
        std::lock_guard lock(closeMu);
        dropped = std::exchange(onCopied, nullptr);
    }
    stop.request_stop();  // its callback wakes every task; nothing from a second close
}

void Clipboard::State::WakeOnStop::operator()() const {
    state->inbox->close();
    const uint64_t one = 1;
    (void)!::write(state->wake.get(), &one, sizeof one);
}

}  // namespace qv
