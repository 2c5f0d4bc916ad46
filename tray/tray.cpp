#include "tray/tray.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <vector>

#include "base/bus.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/task.h"

namespace qv {
namespace {

// The name under which the indicator registers with the desktop (and its object path).
constexpr const char* kIndicatorId = "quorvane";
constexpr const char* kIconDescription = "Quorvane";
// The status area's end of the session bus, which items register with.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// How long an indicator may take to register with a watcher that is there before it is made
// again. A new indicator may meet the same trouble on a busy machine, so the first few tries
// come at this pace; after them the wait doubles with each try, up to 16 times, for a watcher
// that keeps refusing.
constexpr unsigned kRegistrationPatienceMs = 3000;
constexpr unsigned kQuickRemakes = 5;
constexpr unsigned kMostPatienceDoublings = 4;

// The icon file's troubles are reported on standard output, one line each.
void printLine(const std::string& text) {
    std::string line = text;
    line += '\n';
    // The text and its newline go out in one call, and the flush makes them appear at once even
    // when standard output is a pipe.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The icon files that this process has written and not yet deleted. Kept process-wide, not
// on the toolkit's thread alone, since a way out that never passes through the toolkit's
// loop (a termination signal at logout, a fatal error's quick exit) must still take them
// along. Never destroyed: a signal may come while the process's statics are being destroyed.
struct IconFiles {
    std::mutex mu;  // taken alone, for one file system call at most
    std::set<std::string> paths;
    bool closed = false;  // after removeIconFilesForExit: no new file is written
};

IconFiles& iconFiles() {
    static auto* files = [] {
        // A fatal error ends the process by std::quick_exit (base/log.h); a service that
        // keeps failing at start-up would otherwise leave a file behind with every restart.
        std::at_quick_exit(&Tray::removeIconFilesForExit);
        return new IconFiles();
    }();
    return *files;
}

std::string temporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// Every call into libayatana-appindicator3. Its later releases (Debian 13's among them) mark
// this API deprecated in favour of a successor that Debian 12 lacks; the warning is held
// back here alone, so that both releases build with warnings as errors and any other
// deprecation still shows.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
namespace appindicator {

AppIndicator* create(GtkMenu* menu) {
    AppIndicator* made =
        app_indicator_new(kIndicatorId, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(made, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(made, menu);
    return made;
}

// Takes the indicator off the bus for good, however many references to it are left. Its
// object path is the same for every indicator with our id, so a successor can only register
// once this one is gone; and an indicator whose first registration went wrong may hold a
// reference to itself that is never dropped. Its dispose handler, run here and again when
// the last reference goes, releases everything once except the menu server, which is
// therefore released through its property first.
void withdraw(AppIndicator* shown) {
    g_object_set(shown, "dbus-menu-server", nullptr, nullptr);
    g_object_run_dispose(G_OBJECT(shown));
}

void setIcon(AppIndicator* shown, const std::string& path) {
    app_indicator_set_icon_full(shown, path.c_str(), kIconDescription);
    app_indicator_set_attention_icon_full(shown, path.c_str(), kIconDescription);
}

void setTitle(AppIndicator* shown, const std::string& title) {
    app_indicator_set_title(shown, title.c_str());
    app_indicator_set_label(shown, title.c_str(), title.c_str());
}

void hide(AppIndicator* shown) {
    app_indicator_set_status(shown, APP_INDICATOR_STATUS_PASSIVE);
}

}  // namespace appindicator
#pragma GCC diagnostic pop

}  // namespace

struct Tray::Toolkit {
    Toolkit() {
        menu.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
        makeIndicator();
        watcherWatch =
            g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                             onWatcherAppeared, onWatcherVanished, this, nullptr);
    }
    // The menu is destroyed, then its reference and the indicator's are dropped.
    ~Toolkit() {
        cancelRegistrationCheck();
        g_bus_unwatch_name(watcherWatch);
        g_signal_handlers_disconnect_by_data(indicator.get(), this);
        gtk_widget_destroy(menu.get());
    }
    Toolkit(const Toolkit&) = delete;
    Toolkit& operator=(const Toolkit&) = delete;

    void setIcon(const std::vector<uint8_t>& png) {
        removeIconFile();
        const std::string pattern = temporaryDirectory() + "/quorvane-icon-XXXXXX.png";
        std::string path = pattern;
        int fd = -1;
        {
            // Made and recorded in one step, so that the way out either deletes this file or
            // comes first and keeps it from being made.
            IconFiles& files = iconFiles();
            std::lock_guard lock(files.mu);
            if (files.closed)
                return;
            fd = mkostemps(path.data(), 4, O_CLOEXEC);  // mode 0600
            if (fd >= 0)
                files.paths.insert(path);
        }
        if (fd < 0) {
            printLine("failed to create temp icon file " + pattern + ": " + std::strerror(errno));
            return;
        }
        const std::string failedWrite = "failed to write temp icon file " + path;
        auto written =
            writeAll(fd, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()),
                     failedWrite);
        if (::close(fd) != 0 && written)
            written = Error::fromErrno(failedWrite, errno);
        if (!written) {
            printLine(written.error().message());
            forgetIconFile(path);
            ::unlink(path.c_str());
            return;
        }
        iconPath = path;
        appindicator::setIcon(indicator.get(), path);
    }

    // An indicator may never register with a watcher that is there: the library asks for the
    // session bus and watches the watcher's name at the same time, and when the name's owner
    // is known first it never makes its proxy for the watcher (all that shows is a critical
    // from g_dbus_proxy_new); a watcher may also refuse a registration. So while a watcher
    // is on the bus and the indicator has not registered with it for a while, a new indicator
    // with the same menu, icon and title takes its place.
    void makeIndicator() {
        if (indicator) {
            g_signal_handlers_disconnect_by_data(indicator.get(), this);
            appindicator::withdraw(indicator.get());
            indicator.reset();
        }
        registered = false;
        indicator.reset(appindicator::create(GTK_MENU(menu.get())));
        g_signal_connect(indicator.get(), "connection-changed", G_CALLBACK(onConnectionChanged),
                         this);
        if (!iconPath.empty())
            appindicator::setIcon(indicator.get(), iconPath);
        if (!title.empty())
            appindicator::setTitle(indicator.get(), title);
    }

    void armRegistrationCheck() {
        if (registrationCheck != 0 || registered || !watcherPresent || quitting)
            return;
        const unsigned doublings =
            remakes < kQuickRemakes ? 0
                                    : std::min(remakes - kQuickRemakes + 1, kMostPatienceDoublings);
        const unsigned patience = kRegistrationPatienceMs << doublings;
        registrationCheck = g_timeout_add(patience, onRegistrationCheck, this);
    }

    void cancelRegistrationCheck() {
        if (registrationCheck != 0)
            g_source_remove(registrationCheck);
        registrationCheck = 0;
    }

    static int onRegistrationCheck(void* self) {
        auto* toolkit = static_cast<Toolkit*>(self);
        toolkit->registrationCheck = 0;
        if (!toolkit->registered && toolkit->watcherPresent && !toolkit->quitting) {
            log("tray: the status area has not taken the indicator; offering it again");
            toolkit->makeIndicator();
            ++toolkit->remakes;
            toolkit->armRegistrationCheck();
        }
        return G_SOURCE_REMOVE;
    }

    static void onConnectionChanged(AppIndicator*, gboolean connected, gpointer self) {
        auto* toolkit = static_cast<Toolkit*>(self);
        toolkit->registered = connected != FALSE;
        if (toolkit->registered)
            toolkit->cancelRegistrationCheck();
        else
            toolkit->armRegistrationCheck();
    }

    static void onWatcherAppeared(GDBusConnection*, const char*, const char*, gpointer self) {
        auto* toolkit = static_cast<Toolkit*>(self);
        toolkit->watcherPresent = true;
        toolkit->armRegistrationCheck();
    }

    static void onWatcherVanished(GDBusConnection*, const char*, gpointer self) {
        auto* toolkit = static_cast<Toolkit*>(self);
        toolkit->watcherPresent = false;
        toolkit->cancelRegistrationCheck();
    }

    static void forgetIconFile(const std::string& path) {
        IconFiles& files = iconFiles();
        std::lock_guard lock(files.mu);
        files.paths.erase(path);
    }

    // A file that is already gone (the way out may have come first) needs no report.
    void removeIconFile() {
        if (iconPath.empty())
            return;
        forgetIconFile(iconPath);
        if (::unlink(iconPath.c_str()) != 0 && errno != ENOENT) {
            printLine("failed to remove temp icon file " + iconPath + ": " + std::strerror(errno));
        }
        iconPath.clear();
    }

    void setTitle(const std::string& shown) {
        title = shown;
        appindicator::setTitle(indicator.get(), title);
    }

    void addItem(const std::shared_ptr<TrayItem>& item) {
        GtkWidget* widget = gtk_menu_item_new_with_label("");
        g_signal_connect(widget, "activate", G_CALLBACK(onActivate), item.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), widget);
        gtk_widget_show(widget);
        // Must be set before update() runs, which reads the widget from the item. That update then
        // replaces the empty label with the item's current title and state.
        item->widget_ = widget;
        items.push_back(item);
        update(*item);
    }

    void addSeparator() {
        GtkWidget* widget = gtk_separator_menu_item_new();
        gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), widget);
        gtk_widget_show(widget);
    }

    void update(TrayItem& item) {
        std::string title;
        bool disabled = false;
        {
            // The state is copied under the item's lock and GTK is called after its release, so
            // threads changing the item never wait for GTK.
            std::lock_guard lock(item.mu_);
            title = item.title_;
            disabled = item.disabled_;
        }
        // Only what changed, so that an unchanged status line costs the panel nothing.
        auto* widget = static_cast<GtkWidget*>(item.widget_);
        if (g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(widget)), title.c_str()) != 0)
            gtk_menu_item_set_label(GTK_MENU_ITEM(widget), title.c_str());
        // Sensitive is the opposite of disabled, so equal values mean the widget is out of date:
        // still sensitive while disabled is true, for instance.
        if (gtk_widget_get_sensitive(widget) == disabled)
            gtk_widget_set_sensitive(widget, !disabled);
    }

    void quit() {
        if (quitting)
            return;
        quitting = true;
        cancelRegistrationCheck();
        removeIconFile();
        appindicator::hide(indicator.get());
        gtk_main_quit();
    }

    static void onActivate(GtkMenuItem*, gpointer item) {
        // An exception must not travel up through GTK's C code, which called this handler.
        try {
            static_cast<TrayItem*>(item)->deliverClick();
        } catch (const std::exception& e) {
            log("tray click: ", e.what());
        }
    }

    GObjectPtr<AppIndicator> indicator;
    GObjectPtr<GtkWidget> menu;  // after the indicator: released before it
    std::string iconPath;        // the current icon's file; empty when there is none
    std::string title;
    bool quitting = false;
    unsigned watcherWatch = 0;       // the watch on the watcher's name
    bool watcherPresent = false;     // a watcher owns its name
    bool registered = false;         // the indicator is registered with it
    unsigned registrationCheck = 0;  // the timeout that checks on the registration, or 0
    unsigned remakes = 0;            // indicators made again so far
    // Kept while their widgets exist, since each widget's click handler points at its item.
    std::vector<std::shared_ptr<TrayItem>> items;
};

// The title is stored first and read again when the queued update runs, so of two quick calls the
// later title is what ends up shown.
void TrayItem::setTitle(std::string title) {
    {
        std::lock_guard lock(mu_);
        title_ = std::move(title);
    }
    requestUpdate();
}

void TrayItem::disable() {
    {
        std::lock_guard lock(mu_);
        disabled_ = true;
    }
    requestUpdate();
}

void TrayItem::requestUpdate() {
    // The tray holds this item from its add request on, which comes before any update.
    if (auto tray = tray_.lock())
        tray->request([this](Tray::Toolkit& toolkit) { toolkit.update(*this); });
}

bool TrayItem::waitForClick(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    const uint64_t seen = clicks_;
    ++waiting_;
    const bool clicked = clicked_.wait(lock, stop, [&] { return clicks_ != seen; });
    --waiting_;
    return clicked;
}

void TrayItem::deliverClick() {
    std::lock_guard lock(mu_);
    // With nobody waiting the click is not counted, so it cannot set off an action later.
    if (waiting_ == 0)
        return;
    ++clicks_;
    clicked_.notify_all();
}

Tray::Tray() : toolkit_(std::make_unique<Toolkit>()) {}

Tray::~Tray() = default;

Result<void> Tray::run(Ready ready, std::function<void()> exit) {
    // Unlike gtk_init, this reports a missing display to the caller instead of ending the process.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return Error(std::string("cannot open display: ") + (display != nullptr ? display : ""));
    }
    std::shared_ptr<Tray> tray(new Tray());
    // The callback runs on another task because this thread is about to enter the loop. What it
    // requests before gtk_main starts stays queued until then.
    auto started = startTask([ready = std::move(ready), tray] { ready(tray); });
    if (!started) {
        tray->end();
        return Error::wrap("start tray task", started.error());
    }
    gtk_main();
    // Called here and not left to the destructor: other tasks may still hold the tray, and the
    // last of them would destroy the GTK objects on its own thread.
    tray->end();
    if (exit)
        exit();
    return {};
}

// One idle callback serves all that is queued before it runs: three requests in a row add one
// source, and drain then runs the three in order.
void Tray::request(std::function<void(Toolkit&)> operation) {
    std::lock_guard lock(mu_);
    if (ended_)
        return;
    queue_.push_back(std::move(operation));
    if (drainSource_ == 0)
        drainSource_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, drain, this, nullptr);
}

int Tray::drain(void* self) {
    auto* tray = static_cast<Tray*>(self);
    std::deque<std::function<void(Toolkit&)>> operations;
    {
        std::lock_guard lock(tray->mu_);
        // Taking the whole queue lets the operations run without the lock. Clearing drainSource_
        // under the same lock makes a request that arrives meanwhile schedule a new drain.
        operations.swap(tray->queue_);
        tray->drainSource_ = 0;
    }
    for (auto& operation : operations) {
        if (tray->toolkit_->quitting)
            break;  // the loop is ending; nothing more is shown
        // One failing operation is logged and the rest still run; nothing may be thrown into
        // GLib's C code.
        try {
            operation(*tray->toolkit_);
        } catch (const std::exception& e) {
            log("tray: ", e.what());
        }
    }
    return G_SOURCE_REMOVE;
}

// On the toolkit's thread, after the loop: later requests are dropped and the GTK side goes
// (it is never touched from another thread).
void Tray::end() {
    {
        std::lock_guard lock(mu_);
        ended_ = true;
        queue_.clear();
        // A pending callback holds a plain pointer to this tray, so it is removed before the tray
        // can go away.
        if (drainSource_ != 0)
            g_source_remove(drainSource_);
        drainSource_ = 0;
    }
    toolkit_.reset();
}

void Tray::setIcon(std::span<const uint8_t> png) {
    // The bytes are copied because the operation runs later, when the caller's span may no longer
    // be valid.
    request([bytes = std::vector<uint8_t>(png.begin(), png.end())](Toolkit& toolkit) {
        toolkit.setIcon(bytes);
    });
}

void Tray::removeIconFilesForExit() {
    IconFiles& files = iconFiles();
    std::lock_guard lock(files.mu);
    files.closed = true;
    for (const std::string& path : files.paths) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            printLine("failed to remove temp icon file " + path + ": " + std::strerror(errno));
        }
    }
    files.paths.clear();
}

void Tray::setTitle(std::string title) {
    request([title = std::move(title)](Toolkit& toolkit) { toolkit.setTitle(title); });
}

void Tray::setTooltip(std::string) {}

// The item is returned before its widget exists. Changes made meanwhile are kept in the item, and
// the queue's order puts the add ahead of their updates. The second argument is ignored.
std::shared_ptr<TrayItem> Tray::addItem(std::string title, std::string) {
    auto item = std::shared_ptr<TrayItem>(new TrayItem(weak_from_this(), std::move(title)));
    request([item](Toolkit& toolkit) { toolkit.addItem(item); });
    return item;
}

void Tray::addSeparator() {
    request([](Toolkit& toolkit) { toolkit.addSeparator(); });
}

void Tray::quit() {
    request([](Toolkit& toolkit) { toolkit.quit(); });
}

}  // namespace qv
