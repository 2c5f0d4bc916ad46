#include "trust/private_file.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/format.h"
#include "tests/support/captured_log.h"
#include "tests/support/environment.h"
#include "trust/identity.h"
#include "trust/paired_macs.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::modeOf;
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
        EXPECT_FALSE(store->isPaired("PLANTEDTOKENPLANTEDTOKENPLANTEDTOKEN"));
        EXPECT_TRUE(store->names().empty());
        EXPECT_FALSE(store->add("Studio").ok()) << "nothing is saved there either";
        EXPECT_EQ(contentOf(foreign / "paired.json"), planted);
        EXPECT_EQ(modeOf(foreign), 0755u) << "another user's folder is left as it is";
        ASSERT_FALSE(logs.lines().empty());
        EXPECT_EQ(logs.lines()[0].rfind("pairings not loaded: ", 0), 0u) << logs.lines()[0];
    }
}

TEST(PrivateFile, SymbolicLinksAreNotFollowedToTheFilesThemselves) {
    TempHome home;
    const fs::path dir = home.configDir() / "quorvane";
    fs::create_directories(dir);
    std::ofstream(home.path() / "elsewhere.json")
        << R"({"SOMEONEELSESTOKENSOMEONEELSESTOKEN": "X"})";
    fs::create_symlink(home.path() / "elsewhere.json", dir / "paired.json");
    auto read = readWholeFile((dir / "paired.json").string());
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().message().find(std::strerror(ELOOP)), std::string::npos) << read.error();
    EXPECT_FALSE(loadPairedMacs()->isPaired("SOMEONEELSESTOKENSOMEONEELSESTOKEN"));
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
