#include "storage/private_file.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "base/format.h"
#include "storage/identity.h"
#include "storage/paired_macs.h"
#include "storage/paired_macs_testing.h"
#include "tests/support/captured_log.h"
#include "tests/support/environment.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::modeOf;
using test::readFile;
using test::TempHome;

constexpr uid_t kNobody = 65534;

// Runs `step` in a child process as a user that may not write a file the test made with
// mode 0000: as "nobody" when the tests run as root (who may write anything), else as the
// test's own user. The child's exit status: 0 when the step reported failure, 1 when it
// reported success, 2 when the user could not be changed.
int exitStatusOfChild(const std::function<bool()>& step) {
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
             setresuid(kNobody, kNobody, kNobody) != 0)) {
            _exit(2);
        }
        _exit(step() ? 1 : 0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string contentOf(const fs::path& path) {
    ::chmod(path.c_str(), 0600);  // readable again, also when the tests do not run as root
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PrivateFile, ExistingFileThatMayNotBeWrittenIsNeverReplaced) {
    struct Case {
        const char* file;
        const char* content;
        std::function<bool()> save;
    };
    const Case cases[] = {
        {"notes", "kept as it is",
         [] { return savePrivateFile(configDir() + "/notes", "new content").ok(); }},
        {"paired.json",
         R"({"0000000000000000000000000000000000000000000000000000000000000000":"Studio"})",
         [] { return loadPairedMacs()->add("Laptop").ok(); }},
        {"identity.pem", "a key the agent may not touch",
         [] { return loadOrCreateIdentity().ok(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempHome home;
        const fs::path dir = home.configDir() / "quorvane";
        fs::create_directories(dir);
        const fs::path file = dir / c.file;
        std::ofstream(file, std::ios::binary) << c.content;
        ::chmod(file.c_str(), 0000);
        // The directory belongs to the user who saves, so a new file beside the old one
        // could be made and renamed over it.
        ::chmod(home.path().c_str(), 0755);
        if (geteuid() == 0) {
            for (const fs::path& d : {home.path(), home.configDir(), dir})
                ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0) << d;
        }

        EXPECT_EQ(exitStatusOfChild(c.save), 0) << "the save must fail";
        EXPECT_EQ(contentOf(file), c.content);
        size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir))
            ++entries;
        EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
    }
}

// Restores the process's umask when it goes.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }

  private:
    mode_t saved_;
};

TEST(PrivateFile, FilesAreExactly0600InDirectoriesOf0700WhateverTheUmask) {
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
        TempHome home;
        // Missing parents are the agent's to make too.
        const fs::path base = home.path() / "made" / "config";
        home.env().set("XDG_CONFIG_HOME", base.string());
        test::CapturedLog logs;
        {
            ScopedUmask umask(mask);
            auto identity = loadOrCreateIdentity();
            ASSERT_TRUE(identity.ok()) << identity.error();
            auto token = loadPairedMacs()->add("Studio");
            ASSERT_TRUE(token.ok()) << token.error();
            // What the diagnostic client keeps goes through the same save.
            auto saved = savePrivateFile(configDir() + "/probe-pairings.json", "{}");
            ASSERT_TRUE(saved.ok()) << saved.error();
        }
        const fs::path dir = base / "quorvane";
        for (const fs::path& d : {home.path() / "made", base, dir})
            EXPECT_EQ(modeOf(d), 0700u) << d;
        for (const char* name : {"identity.pem", "paired.json", "probe-pairings.json"})
            EXPECT_EQ(modeOf(dir / name), 0600u) << name;
        EXPECT_TRUE(logs.lines().empty()) << "nothing to tighten in what the agent made";
    }
}

TEST(PrivateFile, ExistingConfigurationDirectoryOpenToOthersIsMadePrivateWithOneLine) {
    struct Case {
        mode_t before;
        bool tightened;
    };
    const Case cases[] = {
        {0755, true}, {0770, true}, {0701, true}, {0777, true}, {0700, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << std::oct << c.before);
        TempHome home;
        const fs::path dir = home.configDir() / "quorvane";
        fs::create_directories(dir);
        ::chmod(dir.c_str(), c.before);
        test::CapturedLog logs;
        // Both the start with an identity to load and the one that saves a new one.
        for (int start = 0; start < 2; ++start) {
            auto identity = loadOrCreateIdentity();
            ASSERT_TRUE(identity.ok()) << identity.error();
            ASSERT_TRUE(loadPairedMacs()->add("Studio").ok());
        }
        EXPECT_EQ(modeOf(dir), c.tightened ? 0700u : c.before);
        std::vector<std::string> expected;
        if (c.tightened)
            expected = {"directory " + quote(dir.string()) +
                        " was open to other users, made it private (0700)"};
        EXPECT_EQ(logs.lines(), expected);
    }
}

// A configuration folder that another user owns, directly or through a symbolic link, could
// have tokens planted in it or the key replaced: nothing is read from it or written to it,
// and the identity (which start-up needs) fails with the reason.
TEST(PrivateFile, AConfigurationFolderOfAnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    for (bool throughLink : {false, true}) {
        SCOPED_TRACE(throughLink ? "through a symbolic link" : "the folder itself");
        TempHome home;
        const fs::path foreign =
            throughLink ? home.path() / "elsewhere" : home.configDir() / "quorvane";
        fs::create_directories(foreign);
        if (throughLink) {
            fs::create_directories(home.configDir());
            fs::create_directory_symlink(foreign, home.configDir() / "quorvane");
        }
        const std::string planted = R"({"PLANTEDTOKENPLANTEDTOKENPLANTEDTOKEN": "Intruder"})";
        std::ofstream(foreign / "paired.json") << planted;
        ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
        ::chmod(foreign.c_str(), 0755);
        test::CapturedLog logs;

        auto identity = loadOrCreateIdentity();
        ASSERT_FALSE(identity.ok());
        EXPECT_NE(identity.error().message().find("belongs to another user (uid 65534)"),
                  std::string::npos)
            << identity.error();
        EXPECT_FALSE(fs::exists(foreign / "identity.pem"));

        auto store = loadPairedMacs();
        EXPECT_FALSE(PairedMacsAccess::isPaired(*store, "PLANTEDTOKENPLANTEDTOKENPLANTEDTOKEN"));
        EXPECT_TRUE(store->names().empty());
        EXPECT_FALSE(store->add("Studio").ok()) << "nothing is saved there either";
        EXPECT_EQ(contentOf(foreign / "paired.json"), planted);
        EXPECT_EQ(modeOf(foreign), 0755u) << "another user's folder is left as it is";
        ASSERT_FALSE(logs.lines().empty());
        EXPECT_EQ(logs.lines()[0].rfind("pairings not loaded: ", 0), 0u) << logs.lines()[0];
    }
}

size_t entriesIn(const fs::path& dir) {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// A dotfiles manager keeps the user's files elsewhere and links them into the configuration
// folder: the agent reads through such a link, saves beside the file it reaches (so the link
// stays a link and the file keeps its mode), and forgetting empties that file.
TEST(PrivateFile, ALinkOfTheUsersOwnIsReadAndSavedThroughAndStaysALink) {
    for (bool relative : {false, true}) {
        SCOPED_TRACE(relative ? "relative link" : "absolute link");
        TempHome home;
        const fs::path dir = home.configDir() / "quorvane";
        const fs::path dotfiles = home.path() / "dotfiles" / "quorvane";
        auto first = loadOrCreateIdentity();
        ASSERT_TRUE(first.ok()) << first.error();
        auto stored = loadPairedMacs()->add("Studio");
        ASSERT_TRUE(stored.ok()) << stored.error();
        fs::create_directories(dotfiles);
        ::chmod(dotfiles.c_str(), 0755);  // as a repository's folders are
        std::map<std::string, fs::path> linkText;
        for (const char* name : {"identity.pem", "paired.json"}) {
            fs::rename(dir / name, dotfiles / name);
            ::chmod((dotfiles / name).c_str(), 0640);
            linkText[name] =
                relative ? fs::path("../../dotfiles/quorvane") / name : dotfiles / name;
            fs::create_symlink(linkText[name], dir / name);
        }
        test::CapturedLog logs;

        auto identity = loadOrCreateIdentity();
        ASSERT_TRUE(identity.ok()) << identity.error();
        EXPECT_EQ(identity->fingerprint, first->fingerprint);
        auto store = loadPairedMacs();
        EXPECT_TRUE(PairedMacsAccess::isPaired(*store, *stored));
        auto added = store->add("Laptop");
        ASSERT_TRUE(added.ok()) << added.error();

        for (const auto& [name, text] : linkText) {
            EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
            EXPECT_EQ(fs::read_symlink(dir / name), text) << name;
        }
        EXPECT_EQ(readFile(dotfiles / "paired.json"),
                  PairedMacs::encode({{*stored, "Studio"}, {*added, "Laptop"}}));
        EXPECT_EQ(modeOf(dotfiles / "paired.json"), 0640u);
        EXPECT_EQ(entriesIn(dotfiles), 2u) << "no temporary file is left behind";
        EXPECT_EQ(entriesIn(dir), 2u);
        auto restarted = loadPairedMacs();
        EXPECT_TRUE(PairedMacsAccess::isPaired(*restarted, *stored));
        EXPECT_TRUE(PairedMacsAccess::isPaired(*restarted, *added));
        EXPECT_EQ(logs.lines(), std::vector<std::string>{});

        ASSERT_TRUE(restarted->forgetAll().ok());
        EXPECT_TRUE(fs::is_symlink(dir / "paired.json"));
        EXPECT_EQ(readFile(dotfiles / "paired.json"), "{}");
        EXPECT_FALSE(PairedMacsAccess::isPaired(*loadPairedMacs(), *stored))
            << "forgotten pairings come back";
    }
}

// Any other link could let another user put tokens in, or take the key, or have the saves
// written somewhere of theirs: nothing is read through it, nothing is saved through it, it
// stays as it is, and the one line (or the identity's error, which ends start-up) says
// what to do.
TEST(PrivateFile, AnyOtherLinkIsRefusedWithOneLineThatSaysWhatToDo) {
    const std::string planted = R"({"PLANTEDTOKENPLANTEDTOKENPLANTEDTOKEN":"Intruder"})";
    struct Case {
        const char* what;
        // Makes what the link's target `target` in `folder` is.
        std::function<void(const fs::path& folder, const fs::path& target)> arrange;
        std::string why;  // after "which "; "" for a link of another user
        bool needsRoot = false;
    };
    const auto plant = [&](const fs::path&, const fs::path& target) {
        std::ofstream(target) << planted;
    };
    const Case cases[] = {
        {"a link to nothing", [](const fs::path&, const fs::path&) {}, "does not exist"},
        {"a link to a folder",
         [](const fs::path&, const fs::path& target) { fs::create_directory(target); },
         "is not a regular file"},
        {"a link to a link",
         [&](const fs::path& folder, const fs::path& target) {
             plant(folder, folder / "real");
             fs::create_symlink(folder / "real", target);
         },
         "is another symbolic link"},
        {"a folder that others may write",
         [&](const fs::path& folder, const fs::path& target) {
             plant(folder, target);
             ::chmod(folder.c_str(), 0777);
         },
         "is in a folder that other users may write"},
        {"a folder that the group may write",
         [&](const fs::path& folder, const fs::path& target) {
             plant(folder, target);
             ::chmod(folder.c_str(), 0775);
         },
         "is in a folder that other users may write"},
        {"a file of another user",
         [&](const fs::path& folder, const fs::path& target) {
             plant(folder, target);
             ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
         },
         "belongs to another user (uid 65534)", true},
        {"a folder of another user",
         [&](const fs::path& folder, const fs::path& target) {
             plant(folder, target);
             ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
         },
         "is in a folder of another user (uid 65534)", true},
        {"a link of another user", plant, "", true},
    };
    const std::string whatToDo =
        "put the file itself in the link's place, or link to a regular file of your own in a "
        "folder that only you may write";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0)
            continue;  // giving files to another user needs root
        TempHome home;
        const fs::path dir = home.configDir() / "quorvane";
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0700);
        std::map<std::string, std::string> expected;  // file -> the error
        for (const char* name : {"paired.json", "identity.pem"}) {
            const fs::path folder = home.path() / (std::string("elsewhere-") + name);
            fs::create_directory(folder);
            ::chmod(folder.c_str(), 0755);
            const fs::path target = folder / name;
            c.arrange(folder, target);
            const fs::path link = dir / name;
            fs::create_symlink(target, link);
            if (c.why.empty()) {
                ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
                expected[name] = quote(link.string()) +
                                 " is a symbolic link of another user (uid 65534): " + whatToDo;
            } else {
                expected[name] = quote(link.string()) + " is a symbolic link to " +
                                 quote(target.string()) + ", which " + c.why + ": " + whatToDo;
            }
        }
        const auto before = [&] {
            std::map<fs::path, std::string> files;
            for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
                files[entry.path()] = entry.is_symlink()        ? fs::read_symlink(entry).string()
                                      : entry.is_regular_file() ? readFile(entry.path())
                                                                : "";
            }
            return files;
        };
        const auto untouched = before();
        test::CapturedLog logs;

        auto store = loadPairedMacs();
        EXPECT_FALSE(PairedMacsAccess::isPaired(*store, "PLANTEDTOKENPLANTEDTOKENPLANTEDTOKEN"));
        EXPECT_EQ(logs.lines(),
                  std::vector<std::string>{"pairings not loaded: " + expected["paired.json"]});
        auto added = store->add("Studio");
        ASSERT_FALSE(added.ok());
        EXPECT_EQ(added.error().message(), expected["paired.json"]);

        auto identity = loadOrCreateIdentity();
        ASSERT_FALSE(identity.ok());
        EXPECT_EQ(identity.error().message(), expected["identity.pem"]);
        EXPECT_EQ(logs.lines().size(), 1u) << "the identity's error is start-up's last line";
        EXPECT_EQ(before(), untouched) << "a file was changed, made or removed";
    }
}

// A file that is there but cannot be read is no missing file: the store says why at start,
// and the identity, whose key the paired Macs know, is never replaced.
TEST(PrivateFile, AFileThatCannotBeReadIsSaidSoAndNeverReplaced) {
    TempHome home;
    const fs::path dir = home.configDir() / "quorvane";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    for (const char* name : {"paired.json", "identity.pem"}) {
        std::ofstream(dir / name) << "kept for its owner";
        ::chmod((dir / name).c_str(), 0000);
    }
    ::chmod(home.path().c_str(), 0755);
    if (geteuid() == 0) {
        for (const fs::path& d : {home.path(), home.configDir(), dir})
            ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0) << d;
    }
    const std::string denied = std::strerror(EACCES);
    // The child says what it saw on standard error when it is not what was expected.
    const auto said = [](const std::vector<std::string>& lines, const std::string& more = {}) {
        for (const std::string& line : lines)
            std::fprintf(stderr, "child logged: %s\n", line.c_str());
        if (!more.empty())
            std::fprintf(stderr, "child: %s\n", more.c_str());
        return false;
    };
    EXPECT_EQ(exitStatusOfChild([&] {
                  test::CapturedLog logs;
                  auto store = loadPairedMacs();
                  const std::vector<std::string> lines = logs.lines();
                  return (store->names().empty() &&
                          lines == std::vector<std::string>{"pairings not loaded: open " +
                                                            (dir / "paired.json").string() + ": " +
                                                            denied}) ||
                         said(lines);
              }),
              1)
        << "the store's line";
    EXPECT_EQ(exitStatusOfChild([&] {
                  test::CapturedLog logs;
                  auto identity = loadOrCreateIdentity();
                  const std::string error = identity ? "no error" : identity.error().message();
                  return (!identity.ok() &&
                          error == "open " + (dir / "identity.pem").string() + ": " + denied &&
                          logs.lines().empty()) ||
                         said(logs.lines(), error);
              }),
              1)
        << "the identity's error";
    for (const char* name : {"paired.json", "identity.pem"})
        EXPECT_EQ(contentOf(dir / name), "kept for its owner") << name;
    EXPECT_EQ(entriesIn(dir), 2u);
}

TEST(PrivateFile, WritableFileIsReplacedWholeKeepingItsMode) {
    struct Case {
        const char* before;
        const char* after;
        mode_t mode;
    };
    const Case cases[] = {
        {"a longer old content", "new", 0600},
        {"", "grown from nothing", 0644},
        {"same", "same", 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        TempHome home;
        const fs::path file = home.configDir() / "quorvane" / "data";
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << c.before;
        ::chmod(file.c_str(), c.mode);

        auto saved = savePrivateFile(file.string(), c.after);
        ASSERT_TRUE(saved.ok()) << saved.error();
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(test::readFile(file), c.after);
    }
}

}  // namespace
}  // namespace qv
