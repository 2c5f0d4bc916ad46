// The status-area icon and its menu: an application indicator (libayatana-appindicator3)
// with a GTK 3 menu.
//
// Threads: Tray::run owns the calling thread, which must be the main thread, for the
// toolkit's loop; every GTK call is made there. Every other operation of Tray and TrayItem
// may be called from any thread: it is queued under the tray lock and carried out on the
// toolkit's thread, in the order in which the calls were made. Once the loop has ended,
// further requests are dropped. TrayItem::waitForClick blocks its caller under the item's
// own lock; the toolkit's thread takes that lock only to hand a click over. No other lock
// is held while either lock is taken.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace qv {

class Tray;

// One entry of the tray's menu.
class TrayItem {
  public:
    // Shows `title` from now on.
    void setTitle(std::string title);
    // Makes the item insensitive for good: no later update makes it sensitive again.
    void disable();

    // Blocks until the next click on this item (true) or a stop requested through `stop`
    // (false). A click while no task waits here is dropped, so a click that arrives while the
    // last one is still being handled is lost.
    bool waitForClick(const std::stop_token& stop);

  private:
    friend class Tray;
    friend struct TrayItemAccess;  // tray/tray_testing.h
    TrayItem(std::weak_ptr<Tray> tray, std::string title)
        : tray_(std::move(tray)), title_(std::move(title)) {}
    // Asks the tray to show the current title and sensitivity.
    void requestUpdate();
    // On the toolkit's thread: a click on the item's widget.
    void deliverClick();

    const std::weak_ptr<Tray> tray_;  // requests to a tray that is gone are dropped
    void* widget_ = nullptr;          // its GtkMenuItem; touched on the toolkit's thread only

    std::mutex mu_;  // the item lock
    std::condition_variable_any clicked_;
    std::string title_;
    bool disabled_ = false;
    int waiting_ = 0;      // tasks blocked in waitForClick
    uint64_t clicks_ = 0;  // clicks handed to waiting tasks
};

class Tray : public std::enable_shared_from_this<Tray> {
  public:
    using Ready = std::function<void(std::shared_ptr<Tray> tray)>;

    // On the calling thread, the main thread: initialises the toolkit, creates the
    // indicator (application status, active, empty menu), calls `ready` on a task of its
    // own, runs the toolkit's loop until quit() and then calls `exit`. Fails, before
    // anything else, when the toolkit cannot reach a display; once the toolkit is up, a
    // task that cannot be started is also an error (the loop never runs).
    static Result<void> run(Ready ready, std::function<void()> exit);

    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Writes `png` to a new private file in $TMPDIR (else /tmp) and shows it as the icon and
    // the attention icon. The file of an earlier icon is deleted first. Failures are lines
    // on standard output; the indicator is then left without this icon.
    void setIcon(std::span<const uint8_t> png);
    // The indicator's title, also its label where the panel shows labels.
    void setTitle(std::string title);
    // Accepted for completeness: an indicator has no tooltip.
    void setTooltip(std::string tooltip);

    // Appends a menu item. The tooltip is not shown (a menu item on the bus has none).
    std::shared_ptr<TrayItem> addItem(std::string title, std::string tooltip);
    void addSeparator();

    // The first call deletes the icon file, hides the indicator and ends the loop; later
    // calls do nothing.
    void quit();

    // For a way out that never reaches quit() (a termination signal; a fatal error's quick
    // exit calls it by itself): deletes the icon files of every tray of this process at
    // once, and no tray writes another. From any thread; a failure is a line on standard
    // output, as for every icon file.
    static void removeIconFilesForExit();

  private:
    friend class TrayItem;
    struct Toolkit;  // the GTK side, used on the toolkit's thread only

    Tray();
    void request(std::function<void(Toolkit&)> operation);
    static int drain(void* self);  // a GSourceFunc on the toolkit's thread
    void end();

    std::unique_ptr<Toolkit> toolkit_;

    std::mutex mu_;  // the tray lock
    std::deque<std::function<void(Toolkit&)>> queue_;
    unsigned drainSource_ = 0;  // a drain is scheduled while non-zero
    bool ended_ = false;
};

}  // namespace qv
