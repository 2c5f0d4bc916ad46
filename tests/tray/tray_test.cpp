// The tray in this process, on a desktop of the tests' own: Xvfb, a private session bus and
// a status-notifier watcher. The tray runs on the test's main thread, as in the agent; a
// "panel" thread reads and clicks its menu over the bus as a desktop's status area does.
#include "tray/tray.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#if defined(QV_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

#include "base/task.h"
#include "storage/paired_macs.h"
#include "storage/paired_macs_testing.h"
#include "tests/support/captured_log.h"
#include "tests/support/environment.h"
#include "tests/support/status_notifier_watcher.h"
#include "tests/support/xvfb.h"
#include "tests/tray/tray_menu_client.h"
#include "tray/icon.h"
#include "tray/menu.h"
#include "tray/menu_testing.h"
#include "tray/tray_testing.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::MenuEntry;
using test::TrayMenuClient;

// Logged when the status area did not take an indicator and another one is offered.
constexpr char kOfferedAgain[] =
    "tray: the status area has not taken the indicator; offering it again";

// One desktop per test process: the toolkit connects to one display for the life of the
// process, and the indicator keeps the session bus it first met.
class TrayDesktop : public testing::Environment {
  public:
    void SetUp() override {
        home.emplace();
        tmp = home->path() / "tmp";
        fs::create_directories(tmp);
        home->env().set("TMPDIR", tmp.string());
        bus.emplace(home->path() / "bus");
        xvfb.emplace(home->path() / "x");
        watcher.emplace();
    }
    void TearDown() override {
        watcher.reset();
        xvfb.reset();
        bus.reset();
        home.reset();
    }

    std::optional<test::TempHome> home;
    fs::path tmp;  // TMPDIR, where the icon files go
    std::optional<test::PrivateBus> bus;
    std::optional<test::Xvfb> xvfb;
    std::optional<test::StatusNotifierWatcher> watcher;
};

TrayDesktop* const desktop =
    static_cast<TrayDesktop*>(testing::AddGlobalTestEnvironment(new TrayDesktop));

// The icon files in TMPDIR.
std::vector<fs::path> iconFiles() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(desktop->tmp)) {
        if (entry.path().filename().string().rfind("quorvane-icon-", 0) == 0)
            found.push_back(entry.path());
    }
    return found;
}

// Runs `panel` on a thread of its own once the tray's indicator has registered with the
// watcher, while `runTray` runs the tray on this thread (the main thread).
void withPanel(const std::function<Result<void>()>& runTray,
               const std::function<void(TrayMenuClient& panel)>& panel) {
    const size_t seen = desktop->watcher->registrations();
    std::thread panelThread([&] {
        auto item = desktop->watcher->waitForRegistration(seen);
        ASSERT_TRUE(item.has_value()) << "the indicator never registered";
        auto client = TrayMenuClient::connect(*item);
        ASSERT_TRUE(client.ok()) << client.error();
        panel(**client);
        // A panel that gave up early has not quit the tray: quit it, so the test ends.
        if (testing::Test::HasFatalFailure()) {
            if (auto entries = (*client)->entries(); entries && !entries->empty())
                (*client)->clickWithoutReply(entries->back().id);
        }
    });
    auto ran = runTray();
    panelThread.join();
    EXPECT_TRUE(ran.ok()) << ran.error();
}

bool isPng32x32Rgba(const std::string& bytes) {
    // Signature, then the IHDR chunk: width, height, bit depth 8, colour type 6 (RGBA).
    const std::string signature = "\x89PNG\r\n\x1a\n";
    const std::string header = std::string("\0\0\0\x0dIHDR", 8) + std::string("\0\0\0\x20", 4) +
                               std::string("\0\0\0\x20", 4) + "\x08\x06";
    return bytes.compare(0, 8, signature) == 0 && bytes.compare(8, header.size(), header) == 0;
}

// The agent's side of the menu, as the tray's tasks see it. They outlive the test that made
// them (the refresh task runs for ever), so they share it rather than borrow it.
struct FakeAgent {
    std::mutex mu;
    std::condition_variable changed;
    bool started = false;  // connectionStatus blocks until the agent has "started"
    ConnectionState connection;
    bool shieldUp = false;  // the PC is locked or blanked
    int beforeQuitCalls = 0;
    std::shared_ptr<PairedMacs> store = loadPairedMacs();

    void start() {
        std::lock_guard lock(mu);
        started = true;
        changed.notify_all();
    }
    void connect(bool connected, std::string address) {
        std::lock_guard lock(mu);
        connection = {connected, std::move(address)};
    }
    void lock(bool locked) {
        std::lock_guard lock(mu);
        shieldUp = locked;
    }
    int quitHookCalls() {
        std::lock_guard lock(mu);
        return beforeQuitCalls;
    }
};

TrayMenuActions actionsOf(const std::shared_ptr<FakeAgent>& agent) {
    return TrayMenuActions{
        .connectionStatus =
            [agent] {
                std::unique_lock lock(agent->mu);
                agent->changed.wait(lock, [&] { return agent->started; });
                return agent->connection;
            },
        .screenShieldUp =
            [agent] {
                std::lock_guard lock(agent->mu);
                return agent->shieldUp;
            },
        .pairedNames = [agent] { return agent->store->names(); },
        .forgetAll = [agent] { return agent->store->forgetAll(); },
        .beforeQuit =
            [agent] {
                std::lock_guard lock(agent->mu);
                ++agent->beforeQuitCalls;
            },
    };
}

class TrayMenuTest : public testing::Test {
  protected:
    TrayMenuTest() { (void)agent->store->forgetAll(); }
    fs::path pairedFile() const { return PairedMacsAccess::path(*agent->store); }

    std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>();
    test::CapturedLog log;
};

TEST_F(TrayMenuTest, ShowsItsIconAndMenuAndTheStatusLineFollowsTheAgent) {
    withPanel(
        [&] { return runTrayMenu(actionsOf(agent)); },
        [&](TrayMenuClient& panel) {
            // The indicator: an application-status item titled and labelled Quorvane,
            // with the built-in icon as icon and attention icon.
            EXPECT_EQ(panel.itemProperty("Category").value(), "ApplicationStatus");
            EXPECT_EQ(panel.itemProperty("Status").value(), "Active");
            ASSERT_TRUE(
                test::waitFor([&] { return panel.itemProperty("Title").value() == "Quorvane"; }));
            EXPECT_EQ(panel.itemProperty("XAyatanaLabel").value(), "Quorvane");
            ASSERT_TRUE(
                test::waitFor([&] { return !panel.itemProperty("IconName").value().empty(); }));
            const fs::path icon = panel.itemProperty("IconName").value();
            EXPECT_EQ(icon.parent_path(), desktop->tmp);
            EXPECT_EQ(panel.itemProperty("AttentionIconName").value(), icon.string());
            const std::string bytes = test::readFile(icon);
            EXPECT_EQ(bytes, test::readFile(fs::path(QV_SOURCE_DIR) / "tray" / "icon.png"));
            EXPECT_EQ(bytes, std::string(trayIconPng().begin(), trayIconPng().end()));
            EXPECT_TRUE(isPng32x32Rgba(bytes));
            EXPECT_EQ(fs::status(icon).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);

            // The menu, while the agent is still starting.
            ASSERT_TRUE(test::waitFor([&] {
                auto all = panel.entries();
                return all && all->size() == 4;
            })) << "the menu never had its four items";
            auto entries = panel.entries().value();
            EXPECT_EQ(entries[0].label, "Starting\u2026");
            EXPECT_FALSE(entries[0].enabled);
            EXPECT_EQ(entries[1].type, "separator");
            EXPECT_EQ(entries[2].label, "Forget Paired Macs");
            EXPECT_TRUE(entries[2].enabled);
            EXPECT_EQ(entries[3].label, "Quit Quorvane");
            EXPECT_TRUE(entries[3].enabled);
            for (const MenuEntry& e : entries)
                EXPECT_TRUE(e.visible) << e.label;

            // Then the status line follows the agent, once a second, and stays
            // insensitive through every relabelling.
            agent->start();
            EXPECT_TRUE(panel.waitForLabel(0, kNotPairedText)) << panel.labelAt(0);
            ASSERT_TRUE(agent->store->add("Studio").ok());
            EXPECT_TRUE(panel.waitForLabel(0, "Waiting for your Mac\u2026")) << panel.labelAt(0);
            agent->connect(true, "192.168.1.20:52114");
            EXPECT_TRUE(panel.waitForLabel(0, "Connected: 192.168.1.20:52114"));
            agent->connect(true, "[fe80::1]:52115");
            EXPECT_TRUE(panel.waitForLabel(0, "Connected: [fe80::1]:52115"));
            agent->lock(true);
            EXPECT_TRUE(panel.waitForLabel(0, "Locked: unlock this PC to use your Mac"));
            agent->connect(false, "");
            EXPECT_TRUE(panel.waitForLabel(0, kLockedText)) << "locked with no Mac as well";
            agent->lock(false);
            EXPECT_TRUE(panel.waitForLabel(0, kWaitingText));
            EXPECT_FALSE(panel.entries().value()[0].enabled);

            // Quit, clicked twice in a row: the hook runs once and the loop ends.
            panel.clickWithoutReply(entries[3].id);
            panel.clickWithoutReply(entries[3].id);
        });
    EXPECT_EQ(agent->quitHookCalls(), 1);
    EXPECT_TRUE(iconFiles().empty()) << "the icon file outlived the tray";
    // Nothing else logged: an indicator offered again is logged where the library's own
    // registration went astray, as it may on a busy machine.
    std::vector<std::string> others;
    for (const std::string& line : log.lines())
        if (line != kOfferedAgain)
            others.push_back(line);
    EXPECT_TRUE(others.empty()) << testing::PrintToString(others);
}

// The refresh task ends through its stop token: a stop wakes its wait between two refreshes
// at once, however long the wait (an hour here), and no refresh follows it.
TEST(TrayRefresh, AStopEndsTheRefreshLoopInItsWait) {
    std::atomic<int> reads{0};
    std::atomic<bool> returned{false};
    TrayMenuActions actions{
        .connectionStatus =
            [&] {
                ++reads;
                return ConnectionState{true, "192.168.1.20:52114"};
            },
        .screenShieldUp = [] { return false; },
        .pairedNames = [] { return std::vector<std::string>{}; },
        .forgetAll = {},
        .beforeQuit = {},
    };
    auto item = TrayItemAccess::itemOfNoTray(kStartingText);
    auto task = Task::start([&](const std::stop_token& stop) {
        refreshLoop(stop, item, actions, 1h);
        returned = true;
    });
    ASSERT_TRUE(task.ok()) << task.error();
    ASSERT_TRUE(test::waitFor([&] {
        return TrayItemAccess::title(*item) == "Connected: 192.168.1.20:52114";
    })) << TrayItemAccess::title(*item);
    EXPECT_FALSE(returned.load());
    task->requestStop();
    EXPECT_TRUE(test::waitFor([&] { return returned.load(); }))
        << "the loop slept through its stop";
    EXPECT_EQ(reads.load(), 1);
}

// The menu's click waits end through their stop as well (Quit stops the forget loop): a
// stop wakes a wait that no click ends, and a stop requested before the wait ends it at once.
TEST(TrayItemWait, AStopEndsAWaitThatNoClickEnds) {
    auto item = TrayItemAccess::itemOfNoTray("item");
    std::stop_source stop;
    std::atomic<int> clicked{-1};
    std::thread waiter([&] { clicked = item->waitForClick(stop.get_token()) ? 1 : 0; });
    ASSERT_TRUE(test::waitFor([&] { return TrayItemAccess::waitingTasks(*item) == 1; }));
    EXPECT_EQ(clicked.load(), -1);
    stop.request_stop();
    EXPECT_TRUE(test::waitFor([&] { return clicked.load() == 0; }))
        << "the wait slept through its stop";
    waiter.join();
    EXPECT_EQ(TrayItemAccess::waitingTasks(*item), 0);
    EXPECT_FALSE(item->waitForClick(stop.get_token()));
}

TEST_F(TrayMenuTest, ForgetEmptiesTheStoreOnEveryClickAndLogsWhenItCannot) {
    ASSERT_TRUE(agent->store->add("Studio").ok());
    ASSERT_TRUE(agent->store->add("Laptop").ok());
    agent->start();
    withPanel([&] { return runTrayMenu(actionsOf(agent)); },
              [&](TrayMenuClient& panel) {
                  ASSERT_TRUE(panel.waitForLabel(0, kWaitingText)) << panel.labelAt(0);
                  const auto entries = panel.entries().value();
                  const int32_t forget = entries[2].id, quit = entries[3].id;

                  // A click counts only while the forget loop waits for one (between two
                  // forgets, or before its task has started, it is dropped): click until
                  // the loop has taken it, which its log line shows.
                  const auto clickUntilLogged = [&](const std::string& line, size_t times) {
                      for (int attempt = 0; attempt < 10; ++attempt) {
                          if (!panel.click(forget).ok())
                              return false;
                          if (log.waitForLine(line, times, std::chrono::seconds(2)))
                              return true;
                      }
                      return false;
                  };
                  ASSERT_TRUE(clickUntilLogged("forgot all paired Macs", 1));
                  EXPECT_TRUE(agent->store->names().empty());
                  EXPECT_FALSE(fs::exists(pairedFile()));
                  EXPECT_TRUE(panel.waitForLabel(0, kNotPairedText)) << panel.labelAt(0);

                  // A later click forgets again, with nothing paired as well.
                  EXPECT_TRUE(clickUntilLogged("forgot all paired Macs", 2));

                  // Neither deleted nor replaceable (a directory holds its place): the
                  // pairings are gone from memory, and the log says the file is not.
                  ASSERT_TRUE(agent->store->add("Studio").ok());
                  fs::remove(pairedFile());
                  fs::create_directories(pairedFile() / "inside");
                  const std::string p = pairedFile().string();
                  EXPECT_TRUE(clickUntilLogged("forget paired Macs: remove " + p +
                                                   ": Is a directory; replacing it with an "
                                                   "empty store: open " +
                                                   p + ": Is a directory",
                                               1))
                      << testing::PrintToString(log.lines());
                  EXPECT_TRUE(agent->store->names().empty());
                  EXPECT_EQ(log.count("forgot all paired Macs"), 2u);
                  fs::remove_all(pairedFile());

                  panel.clickWithoutReply(quit);
              });
}

// The facility on its own, driven by a ready function of the test's.
class TrayFacilityTest : public testing::Test {
  protected:
    // Runs the tray with `body` as the ready task (and the panel); the body ends with quit.
    // `setUp` asks for what the tray shows before it has registered.
    void runWithReady(
        const std::function<void(const std::shared_ptr<Tray>&, TrayMenuClient&)>& body,
        const std::function<void(const std::shared_ptr<Tray>&)>& setUp = {}) {
        const size_t seen = desktop->watcher->registrations();
        bool exited = false;
        auto ran = Tray::run(
            [&, seen](std::shared_ptr<Tray> tray) {
                // Something in the menu first, so that the panel has a menu to read.
                tray->addItem("first", "");
                if (setUp)
                    setUp(tray);
                auto item = desktop->watcher->waitForRegistration(seen);
                auto client = item ? TrayMenuClient::connect(*item)
                                   : Result<std::unique_ptr<TrayMenuClient>>(Error("no item"));
                if (client)
                    body(tray, **client);
                else
                    ADD_FAILURE() << client.error();
                tray->quit();
            },
            [&] { exited = true; });
        ASSERT_TRUE(ran.ok()) << ran.error();
        EXPECT_TRUE(exited);
    }
};

TEST_F(TrayFacilityTest, ItemsKeepTheirOrderAndADisabledItemStaysDisabled) {
    runWithReady([](const std::shared_ptr<Tray>& tray, TrayMenuClient& panel) {
        std::vector<std::shared_ptr<TrayItem>> items;
        for (int i = 0; i < 20; ++i) {
            items.push_back(tray->addItem("item " + std::to_string(i), "tooltip"));
            if (i % 5 == 4)
                tray->addSeparator();
        }
        items[3]->disable();
        for (int round = 0; round < 10; ++round)
            items[3]->setTitle("relabelled " + std::to_string(round));
        items[7]->setTitle("seven");
        ASSERT_TRUE(panel.waitForLabel(1 + 3, "relabelled 9"));

        auto entries = panel.entries().value();
        std::vector<std::string> labels;
        for (const auto& e : entries)
            labels.push_back(e.type == "separator" ? "--" : e.label);
        std::vector<std::string> expected{"first"};
        for (int i = 0; i < 20; ++i) {
            expected.push_back(i == 3   ? "relabelled 9"
                               : i == 7 ? "seven"
                                        : "item " + std::to_string(i));
            if (i % 5 == 4)
                expected.push_back("--");
        }
        EXPECT_EQ(labels, expected);
        for (size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(entries[i].enabled, i != 1 + 3) << labels[i];
    });
}

TEST_F(TrayFacilityTest, AClickReachesOnlyATaskThatIsWaitingForIt) {
    runWithReady([](const std::shared_ptr<Tray>& tray, TrayMenuClient& panel) {
        auto item = tray->addItem("item", "");
        ASSERT_TRUE(panel.waitForLabel(1, "item"));
        const int32_t id = panel.entries().value()[1].id;

        // Nobody waits: the click is dropped, and is not kept for a later waiter.
        ASSERT_TRUE(panel.click(id).ok());
        std::atomic<int> received{0};
        std::thread waiter([&] {
            for (int i = 0; i < 2; ++i) {
                if (item->waitForClick({}))
                    ++received;
            }
        });
        ASSERT_TRUE(test::waitFor([&] { return TrayItemAccess::waitingTasks(*item) == 1; }));
        ASSERT_TRUE(panel.entries().ok());  // any click still on its way has arrived by now
        EXPECT_EQ(received.load(), 0);

        // Someone waits: each click is handed over.
        for (int expected = 1; expected <= 2; ++expected) {
            ASSERT_TRUE(test::waitFor([&] { return TrayItemAccess::waitingTasks(*item) == 1; }));
            ASSERT_TRUE(panel.click(id).ok());
            EXPECT_TRUE(test::waitFor([&] { return received.load() == expected; }));
        }
        waiter.join();
        EXPECT_EQ(TrayItemAccess::waitingTasks(*item), 0);
    });
}

// A watcher may turn an indicator's registration down (one that is still starting), and an
// indicator that met the watcher before the session bus never registers at all: either way
// a new indicator is offered a few seconds later, with what the old one showed.
TEST_F(TrayFacilityTest, AnIndicatorTheWatcherDidNotTakeIsOfferedAgainAsItWas) {
#if defined(QV_ADDRESS_SANITIZER)
    // A refusal costs a GError that no code outside libayatana-appindicator can free: GIO
    // makes it from the error reply on the toolkit's loop (this thread's, under Tray::run),
    // and the library's reply handler, register_service_cb, logs it and drops it. So what
    // this thread allocates here is not counted; the test beside this one runs the same
    // tray, without a refusal, under the leak check.
    __lsan::ScopedDisabler refusalCostsTheLibraryAnError;
#endif
    test::CapturedLog log;
    const size_t refusedBefore = desktop->watcher->refused();
    desktop->watcher->refuseRegistrations(1);
    const std::vector<uint8_t> png(trayIconPng().begin(), trayIconPng().end());
    runWithReady(
        [&](const std::shared_ptr<Tray>&, TrayMenuClient& panel) {
            EXPECT_EQ(desktop->watcher->refused(), refusedBefore + 1);
            // At least once for the refusal; more often where an indicator never got as far
            // as the watcher, as on a busy machine.
            EXPECT_GE(log.count(kOfferedAgain), 1u) << testing::PrintToString(log.lines());
            EXPECT_EQ(panel.itemProperty("Title").value(), "Connected: Studio Mac");
            const std::string icon = panel.itemProperty("IconName").value();
            EXPECT_EQ(test::readFile(icon), std::string(png.begin(), png.end()));
            EXPECT_EQ(panel.labelAt(0), "first");
            auto entries = panel.entries();
            ASSERT_TRUE(entries.ok()) << entries.error();
            EXPECT_EQ(entries->size(), 1u);
        },
        [&](const std::shared_ptr<Tray>& tray) {
            tray->setTitle("Connected: Studio Mac");
            tray->setIcon(png);
        });
    EXPECT_TRUE(iconFiles().empty());
}

TEST_F(TrayFacilityTest, AnIndicatorTheWatcherTookIsLeftAlone) {
    test::CapturedLog log;
    const size_t seen = desktop->watcher->registrations();
    runWithReady([&](const std::shared_ptr<Tray>&, TrayMenuClient& panel) {
        // (On a busy machine the first indicator may not have got as far as the watcher, and
        // this is the one made in its place.)
        const size_t offered = log.linesStartingWith("tray: ").size();
        // Past the time after which an indicator that had not registered is made again.
        std::this_thread::sleep_for(4s);
        EXPECT_EQ(desktop->watcher->registrations(), seen + 1);
        EXPECT_EQ(log.linesStartingWith("tray: ").size(), offered)
            << testing::PrintToString(log.lines());
        EXPECT_EQ(panel.labelAt(0), "first");
    });
}

// Standard output of this process, into a file, while the object lives.
class StdoutToFile {
  public:
    explicit StdoutToFile(const fs::path& file) : file_(file) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    // Puts back standard output and shows there what went to the file (the test's own
    // messages among it).
    ~StdoutToFile() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        std::fputs(text().c_str(), stdout);
    }
    std::string text() const { return test::readFile(file_); }
    bool waitForLine(const std::string& line) const {
        return test::waitFor([&] { return text().find(line + "\n") != std::string::npos; });
    }

  private:
    fs::path file_;
    int saved_ = -1;
};

TEST_F(TrayFacilityTest, IconFileTroublesAreReportedOnStandardOutputAndTheTrayGoesOn) {
    StdoutToFile out(desktop->home->path() / "stdout");
    const std::vector<uint8_t> png(trayIconPng().begin(), trayIconPng().end());
    runWithReady([&](const std::shared_ptr<Tray>& tray, TrayMenuClient& panel) {
        auto iconName = [&] { return panel.itemProperty("IconName").value(); };
        const fs::path parked = desktop->tmp.string() + ".away";

        // TMPDIR missing: the file cannot be created.
        fs::rename(desktop->tmp, parked);
        tray->setIcon(png);
        EXPECT_TRUE(out.waitForLine("failed to create temp icon file " + desktop->tmp.string() +
                                    "/quorvane-icon-XXXXXX.png: No such file or directory"))
            << out.text();
        fs::rename(parked, desktop->tmp);
        EXPECT_EQ(iconName(), "");

        tray->setIcon(png);
        ASSERT_TRUE(test::waitFor([&] { return !iconName().empty(); }));
        const fs::path first = iconName();
        EXPECT_EQ(test::readFile(first), std::string(png.begin(), png.end()));

        // The earlier file cannot be deleted (a directory took its place): reported, and the
        // new icon is shown all the same.
        fs::remove(first);
        fs::create_directories(first / "inside");
        tray->setIcon(png);
        EXPECT_TRUE(out.waitForLine("failed to remove temp icon file " + first.string() +
                                    ": Is a directory"))
            << out.text();
        ASSERT_TRUE(test::waitFor([&] { return iconName() != first.string(); }));
        const fs::path second = iconName();
        EXPECT_EQ(test::readFile(second), std::string(png.begin(), png.end()));
        fs::remove_all(first);

        // The file cannot be written whole (a file-size limit below the image's size): the
        // earlier file is gone, and so is the part-written one.
        const std::vector<uint8_t> large(64 * 1024, 0x42);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small{16 * 1024, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        tray->setIcon(large);
        const std::regex line("failed to write temp icon file (\\S+): File too large\n");
        std::string written;  // the path in the line
        bool reported = test::waitFor([&] {
            const std::string text = out.text();
            std::smatch m;
            if (std::regex_search(text, m, line))
                written = m[1].str();
            return !written.empty();
        });
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        ASSERT_TRUE(reported) << out.text();
        EXPECT_EQ(fs::path(written).parent_path(), desktop->tmp);
        EXPECT_TRUE(iconFiles().empty()) << "no icon file may be left behind";
    });
    EXPECT_TRUE(iconFiles().empty());
}

}  // namespace
}  // namespace qv
