#include "storage/paired_macs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "storage/identity.h"
#include "storage/paired_macs_testing.h"
#include "tests/support/captured_log.h"
#include "tests/support/environment.h"
#include "tests/support/memory_stream.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::modeOf;
using test::readFile;
using test::TempHome;
using ::testing::UnorderedElementsAre;

class PairedMacsTest : public ::testing::Test {
  protected:
    void SetUp() override { ::umask(022); }
    fs::path file() const { return home.configDir() / "quorvane" / "paired.json"; }
    void writeFile(const std::string& content) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << content;
    }
    // The files beside paired.json that hold a damaged copy, sorted.
    std::vector<fs::path> damagedCopies() const {
        std::vector<fs::path> copies;
        for (const auto& entry : fs::directory_iterator(file().parent_path())) {
            if (entry.path().filename().string().starts_with("paired.json.corrupt-"))
                copies.push_back(entry.path());
        }
        std::sort(copies.begin(), copies.end());
        return copies;
    }

    TempHome home;
};

bool isToken(const std::string& token) {
    return std::regex_match(token, std::regex("[0-9a-f]{64}"));
}

TEST_F(PairedMacsTest, WithNoFileNothingIsPaired) {
    auto store = loadPairedMacs();
    EXPECT_EQ(PairedMacsAccess::path(*store), (fs::path(configDir()) / "paired.json").string());
    EXPECT_TRUE(store->names().empty());
    for (const std::string& token :
         std::vector<std::string>{"", "abc", std::string(64, 'a'), std::string(64, '0')}) {
        EXPECT_FALSE(PairedMacsAccess::isPaired(*store, token)) << token;
    }
}

TEST_F(PairedMacsTest, AddedPairingIsSavedPrivatelyAndAuthenticatesAfterRestart) {
    auto store = loadPairedMacs();
    auto token = store->add("Studio");
    ASSERT_TRUE(token.ok()) << token.error();
    EXPECT_TRUE(isToken(*token)) << *token;
    EXPECT_TRUE(PairedMacsAccess::isPaired(*store, *token));
    EXPECT_FALSE(PairedMacsAccess::isPaired(*store, token->substr(0, 63)));
    EXPECT_THAT(store->names(), UnorderedElementsAre("Studio"));
    EXPECT_EQ(readFile(file()), "{\"" + *token + "\":\"Studio\"}");
    EXPECT_EQ(modeOf(home.configDir()), 0700u);
    EXPECT_EQ(modeOf(file().parent_path()), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()),
              1)
        << "no temporary file is left behind";

    auto restarted = loadPairedMacs();
    EXPECT_TRUE(PairedMacsAccess::isPaired(*restarted, *token));
    EXPECT_THAT(restarted->names(), UnorderedElementsAre("Studio"));
}

TEST_F(PairedMacsTest, FileListsPairingsSortedByTokenWithNamesEscaped) {
    auto store = loadPairedMacs();
    struct Case {
        std::string name, encoded;
    };
    const Case cases[] = {
        {"Studio", "\"Studio\""},
        {"Studio", "\"Studio\""},  // the same Mac twice: two pairings
        {"<b>&Co</b>", "\"\\u003cb\\u003e\\u0026Co\\u003c/b\\u003e\""},
        {"Zo\u00eb's \"Mac\"\\\n", "\"Zo\u00eb's \\\"Mac\\\"\\\\\\n\""},
        {"\xff\xfeMac", "\"\xEF\xBF\xBD\xEF\xBF\xBDMac\""},  // invalid UTF-8: U+FFFD each
    };
    std::map<std::string, std::string> expected;
    for (const auto& c : cases) {
        auto token = store->add(c.name);
        ASSERT_TRUE(token.ok()) << token.error();
        expected[*token] = c.encoded;
    }
    std::string want = "{";
    for (const auto& [token, encoded] : expected) {
        if (want.size() > 1)
            want += ",";
        want += "\"" + token + "\":" + encoded;
    }
    want += "}";
    EXPECT_EQ(readFile(file()), want);

    std::vector<std::string> names;
    for (const auto& c : cases)
        names.push_back(c.name);
    auto held = store->names();
    std::sort(held.begin(), held.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(held, names);

    // Any JSON reader gets the names back (the invalid bytes as U+FFFD).
    auto parsed = nlohmann::json::parse(readFile(file()));
    EXPECT_EQ(parsed.size(), 5u);
    auto reloaded = loadPairedMacs()->names();
    EXPECT_EQ(std::count(reloaded.begin(), reloaded.end(), "Studio"), 2);
    EXPECT_EQ(std::count(reloaded.begin(), reloaded.end(), "<b>&Co</b>"), 1);
    EXPECT_EQ(std::count(reloaded.begin(), reloaded.end(), "\xEF\xBF\xBD\xEF\xBF\xBDMac"), 1);
}

TEST_F(PairedMacsTest, KeysShorterThan32BytesLoadButNeverAuthenticate) {
    const std::string k31(31, 'a'), k32(32, 'b');
    writeFile("{\"\":\"Empty\",\"abc\":\"Short\",\"" + k31 + "\":\"Almost\",\"" + k32 +
              "\":\"Long\"}");
    auto store = loadPairedMacs();
    EXPECT_THAT(store->names(), UnorderedElementsAre("Empty", "Short", "Almost", "Long"));
    EXPECT_FALSE(PairedMacsAccess::isPaired(*store, ""));
    EXPECT_FALSE(PairedMacsAccess::isPaired(*store, "abc"));
    EXPECT_FALSE(PairedMacsAccess::isPaired(*store, k31));
    EXPECT_TRUE(PairedMacsAccess::isPaired(*store, k32));
}

// The lookup compares digests of every stored token in full; what it answers must still be
// exactly whether the presented token is one of them, whatever the stored ones look like.
TEST_F(PairedMacsTest, LookupAcceptsExactlyTheStoredTokensAmongNearMisses) {
    const std::string k32(32, 'b'), k255(255, 'z');
    writeFile("{\"" + k32 + "\":\"Thirty-two\",\"" + k255 + "\":\"Long\"}");
    auto store = loadPairedMacs();
    auto first = store->add("First");
    auto second = store->add("Second");
    ASSERT_TRUE(first.ok() && second.ok());
    auto with = [](std::string token, size_t at, char c) {
        token[at] = c;
        return token;
    };
    auto otherDigit = [](char c) { return c == '0' ? '1' : '0'; };
    struct Case {
        std::string what, token;
        bool paired;
    };
    const Case cases[] = {
        {"first token", *first, true},
        {"second token", *second, true},
        {"stored 32-byte key", k32, true},
        {"stored 255-byte key", k255, true},
        {"first byte differs", with(*first, 0, otherDigit((*first)[0])), false},
        {"last byte differs", with(*first, 63, otherDigit((*first)[63])), false},
        {"upper-case digits", with(*first, 0, 'A'), false},
        {"one byte short (63)", first->substr(0, 63), false},
        {"half (32 bytes)", first->substr(0, 32), false},
        {"31 bytes", first->substr(0, 31), false},
        {"one byte more (65)", *first + "0", false},
        {"both tokens joined", *first + *second, false},
        {"255-byte key one short", k255.substr(0, 254), false},
        {"255-byte key, last byte differs", with(k255, 254, 'y'), false},
        {"32-byte key, first byte differs", with(k32, 0, 'c'), false},
        {"empty", "", false},
        {"zero bytes", std::string(64, '\0'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PairedMacsAccess::isPaired(*store, c.token), c.paired) << c.what;
    ASSERT_TRUE(store->forgetAll().ok());
    for (const auto& c : cases)
        EXPECT_FALSE(PairedMacsAccess::isPaired(*store, c.token)) << "after forgetAll: " << c.what;
}

// A file that is no JSON object may still hold pairings its owner can get back: it is kept,
// whole and private, under a name of its own before the store starts empty and saves anew.
TEST_F(PairedMacsTest, AFileThatIsNoJsonObjectIsMovedAsideAndTheStoreStartsAfresh) {
    const std::vector<std::string> contents = {"null",
                                               "[]",
                                               "[\"a\"]",
                                               "42",
                                               "\"text\"",
                                               "{broken",
                                               "",
                                               "{\"a\":\"b\"} trailing",
                                               "{\"" + std::string(64, 'a') + "\":\"Mac\""};
    for (const std::string& content : contents) {
        SCOPED_TRACE(content);
        fs::remove_all(file().parent_path());
        writeFile(content);
        fs::permissions(file(), fs::perms(0644));
        test::CapturedLog logs;
        auto store = loadPairedMacs();
        EXPECT_TRUE(store->names().empty());
        const auto copies = damagedCopies();
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_TRUE(std::regex_match(copies[0].filename().string(),
                                     std::regex(R"(paired\.json\.corrupt-\d{8}-\d{6})")))
            << copies[0];
        EXPECT_EQ(readFile(copies[0]), content);
        EXPECT_EQ(modeOf(copies[0]), 0600u);
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_EQ(logs.lines(),
                  std::vector<std::string>{"paired.json is damaged, moved it to " +
                                           copies[0].string() + " and starting with no pairings"});
        auto token = store->add("Mac");
        ASSERT_TRUE(token.ok()) << token.error();
        EXPECT_EQ(readFile(file()), "{\"" + *token + "\":\"Mac\"}");
        EXPECT_EQ(damagedCopies(), copies);
    }
}

// Copies kept from earlier starts are never replaced, even within the same second.
TEST_F(PairedMacsTest, AMovedAsideFileNeverReplacesAnEarlierCopy) {
    writeFile("{damaged again");
    // Earlier copies under every name that this second or the next two could give.
    std::vector<fs::path> earlier;
    const std::time_t now = std::time(nullptr);
    for (std::time_t at = now; at <= now + 2; ++at) {
        std::tm local{};
        localtime_r(&at, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        earlier.push_back(file().string() + ".corrupt-" + stamp);
        std::ofstream(earlier.back()) << "earlier " << at;
    }
    test::CapturedLog logs;
    EXPECT_TRUE(loadPairedMacs()->names().empty());
    for (std::time_t at = now; at <= now + 2; ++at)
        EXPECT_EQ(readFile(earlier[at - now]), "earlier " + std::to_string(at));
    auto copies = damagedCopies();
    ASSERT_EQ(copies.size(), 4u);
    std::erase_if(copies, [&](const fs::path& p) {
        return std::find(earlier.begin(), earlier.end(), p) != earlier.end();
    });
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].string().ends_with("-2")) << copies[0];
    EXPECT_EQ(readFile(copies[0]), "{damaged again");
}

// A hand-edited member whose value is not a string is dropped: it names no Mac, and the
// next save leaves it out.
TEST_F(PairedMacsTest, MembersWithoutAStringNameAreDropped) {
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
    writeFile("{\"" + a + "\":\"Kept\",\"" + b + "\":5,\"" + c + "\":null,\"" + d +
              "\":{\"x\":1}}");
    auto store = loadPairedMacs();
    EXPECT_THAT(store->names(), UnorderedElementsAre("Kept"));
    EXPECT_TRUE(PairedMacsAccess::isPaired(*store, a));
    EXPECT_FALSE(PairedMacsAccess::isPaired(*store, b));
    EXPECT_FALSE(PairedMacsAccess::isPaired(*store, c));
    EXPECT_FALSE(PairedMacsAccess::isPaired(*store, d));
    auto token = store->add("New");
    ASSERT_TRUE(token.ok());
    auto parsed = nlohmann::json::parse(readFile(file()));
    EXPECT_EQ(parsed.size(), 2u);
    EXPECT_TRUE(parsed.contains(a));
    EXPECT_FALSE(parsed.contains(b));
}

// Runs `body` on a thread of its own on which the kernel refuses the given system calls
// with EPERM, as a file system that will not let a file go would: a seccomp filter, which
// ends with the thread.
enum class Refuse { Deleting, DeletingAndReplacing };
void withFileSystemRefusing(Refuse refuse, const std::function<void()>& body) {
#if defined(__x86_64__)
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    GTEST_SKIP() << "no seccomp filter for this architecture";
#endif
    std::vector<uint32_t> calls{__NR_unlinkat};
#ifdef __NR_unlink
    calls.push_back(__NR_unlink);
#endif
    if (refuse == Refuse::DeletingAndReplacing) {
        calls.push_back(__NR_renameat);
        calls.push_back(__NR_renameat2);
#ifdef __NR_rename
        calls.push_back(__NR_rename);
#endif
    }
    std::vector<sock_filter> program{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        // A match jumps over the remaining tests and the allowing return, to the refusal.
        const auto skip = static_cast<uint8_t>(calls.size() - i);
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, calls[i], skip, 0));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};

    std::thread refusing([&] {
        ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
        ASSERT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter), 0) << std::strerror(errno);
        body();
    });
    refusing.join();
}

TEST_F(PairedMacsTest, ForgetAllNeverLeavesPairingsBehindWithoutSayingSo) {
    struct Case {
        const char* name;
        int pairings;                          // made before forgetting
        std::optional<Refuse> refuse;          // what the file system refuses while forgetting
        bool directoryInPlace = false;         // a non-empty directory where the file belongs
        std::string error;                     // "" for success; "P" stands for the file's path
        std::optional<std::string> fileAfter;  // the file's content after; none: no file
    };
    const Case cases[] = {
        {"no file yet", 0, std::nullopt, false, "", std::nullopt},
        {"the file is deleted", 2, std::nullopt, false, "", std::nullopt},
        {"deleting is refused: an empty store replaces it", 2, Refuse::Deleting, false, "", "{}"},
        {"neither deleted nor replaced: said so", 2, Refuse::DeletingAndReplacing, false,
         "remove P: Operation not permitted; replacing it with an empty store: rename ", "kept"},
        {"a directory in its place: said so", 0, std::nullopt, true,
         "remove P: Is a directory; replacing it with an empty store: open P: Is a directory",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file().parent_path());
        fs::create_directories(file().parent_path());
        auto store = loadPairedMacs();
        std::vector<std::string> tokens;
        for (int i = 0; i < c.pairings; ++i)
            tokens.push_back(store->add("Mac " + std::to_string(i)).value());
        const std::string before = readFile(file());
        if (c.directoryInPlace)
            fs::create_directories(file() / "inside");

        Result<void> forgotten;
        if (c.refuse)
            withFileSystemRefusing(*c.refuse, [&] { forgotten = store->forgetAll(); });
        else
            forgotten = store->forgetAll();

        if (c.error.empty()) {
            EXPECT_TRUE(forgotten.ok()) << forgotten.error();
        } else {
            ASSERT_FALSE(forgotten.ok());
            const std::string expected =
                std::regex_replace(c.error, std::regex("P"), file().string());
            EXPECT_EQ(forgotten.error().message().rfind(expected, 0), 0u)
                << forgotten.error().message();
        }
        // In memory nothing is paired, whatever became of the file.
        EXPECT_TRUE(store->names().empty());
        for (const auto& token : tokens)
            EXPECT_FALSE(PairedMacsAccess::isPaired(*store, token));
        if (!c.fileAfter) {
            EXPECT_FALSE(fs::exists(file()) && !c.directoryInPlace);
        } else if (*c.fileAfter == "kept") {
            EXPECT_EQ(readFile(file()), before);
        } else {
            EXPECT_EQ(readFile(file()), *c.fileAfter);
            EXPECT_EQ(modeOf(file()), 0600u);
            EXPECT_TRUE(loadPairedMacs()->names().empty());
        }
        if (c.error.empty()) {
            EXPECT_TRUE(loadPairedMacs()->names().empty()) << "pairings back after a restart";
        }
        // (A file system that refuses every removal keeps the failed save's temporary file.)
        if (c.refuse != Refuse::DeletingAndReplacing) {
            EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()),
                                    fs::directory_iterator()),
                      fs::exists(file()) ? 1 : 0)
                << "no temporary file is left behind";
        }
    }
}

// A connection let in with a stored token is closed by the forget that follows, whenever
// it comes: also when the connection has not reached its session yet.
TEST_F(PairedMacsTest, ForgetAllClosesEveryConnectionAdmittedWithAStoredToken) {
    auto store = loadPairedMacs();
    auto token = store->add("Studio");
    ASSERT_TRUE(token.ok()) << token.error();
    auto first = std::make_shared<test::MemoryStream>("");
    auto second = std::make_shared<test::MemoryStream>("");
    auto refused = std::make_shared<test::MemoryStream>("");
    EXPECT_TRUE(store->admit(*token, first));
    EXPECT_TRUE(store->admit(*token, second));
    EXPECT_FALSE(store->admit(std::string(64, 'f'), refused));
    {
        // One that has ended by itself is no longer kept.
        auto ended = std::make_shared<test::MemoryStream>("");
        EXPECT_TRUE(store->admit(*token, ended));
    }
    EXPECT_FALSE(first->closed());

    ASSERT_TRUE(store->forgetAll().ok());
    EXPECT_TRUE(first->closed());
    EXPECT_TRUE(second->closed());
    EXPECT_FALSE(refused->closed());
    EXPECT_FALSE(store->admit(*token, refused)) << "the token is gone";

    // Pairings made after the forget keep their connections until the next one.
    auto next = store->add("Studio");
    ASSERT_TRUE(next.ok()) << next.error();
    auto later = std::make_shared<test::MemoryStream>("");
    EXPECT_TRUE(store->admit(*next, later));
    EXPECT_FALSE(later->closed());
}

// A pairing whose save failed never got its token to a Mac: it is taken back, so the next
// save that works does not write it.
TEST_F(PairedMacsTest, AFailedSaveTakesThePairingBack) {
    auto store = loadPairedMacs();
    std::ofstream(home.configDir()) << "a file where the directory should be";
    auto failed = store->add("Lost");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "mkdir " + home.configDir().string() + ": Not a directory");
    EXPECT_TRUE(store->names().empty());

    fs::remove(home.configDir());
    auto saved = store->add("Kept");
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(readFile(file()), PairedMacs::encode({{*saved, "Kept"}}));
}

// Runs `body` on a thread of its own, in a mount namespace of that thread's own, with a
// tmpfs of `bytes` mounted on `where`: the mount goes with the thread. Sets `skipped` when
// the process may not mount.
void withSmallTmpfs(const fs::path& where, size_t bytes, const std::function<void()>& body,
                    std::string& skipped) {
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            skipped = std::string("a mount namespace of its own: ") + std::strerror(errno);
            return;
        }
        // Nothing mounted here reaches the machine's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            skipped = std::string("private mounts: ") + std::strerror(errno);
            return;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("qv-small", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
            0) {
            skipped = std::string("mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        body();
        ::umount2(where.c_str(), MNT_DETACH);
    }).join();
}

// Fills the file system of `dir` up with one file; returns its path.
fs::path fillUp(const fs::path& dir) {
    const fs::path filler = dir / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    // What is left is less than a block: fill that too.
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
    return filler;
}

// The disk full at the moment the user pressed Allow: the pairing is refused, and it stays
// refused, in memory and in every later save.
TEST_F(PairedMacsTest, APairingRefusedForAFullDiskNeverReachesTheFile) {
    const fs::path dir = file().parent_path();
    fs::create_directories(dir);
    std::string skipped;
    withSmallTmpfs(
        dir, 64 * 1024,
        [&] {
            auto store = loadPairedMacs();
            auto kept = store->add("Kept");
            ASSERT_TRUE(kept.ok()) << kept.error();
            const fs::path filler = fillUp(dir);

            auto lost = store->add("Lost");
            ASSERT_FALSE(lost.ok());
            EXPECT_NE(lost.error().message().find(std::strerror(ENOSPC)), std::string::npos)
                << lost.error();
            EXPECT_THAT(store->names(), UnorderedElementsAre("Kept"));
            EXPECT_EQ(readFile(file()), PairedMacs::encode({{*kept, "Kept"}}));

            fs::remove(filler);
            auto next = store->add("Next");
            ASSERT_TRUE(next.ok()) << next.error();
            EXPECT_EQ(readFile(file()), PairedMacs::encode({{*kept, "Kept"}, {*next, "Next"}}));
            EXPECT_THAT(loadPairedMacs()->names(), UnorderedElementsAre("Kept", "Next"));
            EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
                << "no temporary file is left behind";
        },
        skipped);
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

TEST_F(PairedMacsTest, SaveKeepsTheFilesPermissions) {
    auto store = loadPairedMacs();
    ASSERT_TRUE(store->add("One").ok());
    ::chmod(file().c_str(), 0644);
    ASSERT_TRUE(store->add("Two").ok());
    EXPECT_EQ(modeOf(file()), 0644u);
}

TEST_F(PairedMacsTest, ConcurrentPairingsAndLookupsAllLand) {
    auto store = loadPairedMacs();
    constexpr int kThreads = 4, kEach = 10;
    std::vector<std::vector<std::string>> tokens(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto token = store->add("Mac " + std::to_string(t));
                ASSERT_TRUE(token.ok());
                EXPECT_TRUE(PairedMacsAccess::isPaired(*store, *token));
                EXPECT_FALSE(store->names().empty());
                tokens[t].push_back(*token);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    auto parsed = nlohmann::json::parse(readFile(file()));
    EXPECT_EQ(parsed.size(), static_cast<size_t>(kThreads * kEach));
    auto restarted = loadPairedMacs();
    for (const auto& list : tokens) {
        for (const auto& token : list)
            EXPECT_TRUE(PairedMacsAccess::isPaired(*restarted, token));
    }
}

}  // namespace
}  // namespace qv
