/*
 * Checks where the probe keeps its pairings, what survives a save and a load, and how a damaged
 * file is met. Each test works in a temporary home, and results are read through a newly loaded
 * store where they must come from the disk and not from memory. A missing file counts as no
 * pairings, whereas a file that cannot be read or understood is an error.
 */
#include "probe/pairings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/environment.h"

namespace qv::probe {
namespace {

namespace fs = std::filesystem;
using test::modeOf;

TEST(ProbePairings, LiveBesideTheAgentsFolderByTheSameRule) {
    test::TempHome home;
    struct Case {
        // nullopt means the variable is unset, which is not the same as set to an empty value.
        std::optional<std::string> xdg, home;
        std::string dir;
    };
    // A trailing slash is not doubled, and a relative XDG_CONFIG_HOME is ignored in favour of
    // HOME. With neither variable the folder is relative to the working directory.
    const Case cases[] = {
        {"/x/config", "/home/u", "/x/config/quorvane-probe"},
        {"/x/config/", "/home/u", "/x/config/quorvane-probe"},
        {"relative", "/home/u", "/home/u/.config/quorvane-probe"},
        {std::nullopt, "/home/u", "/home/u/.config/quorvane-probe"},
        {std::nullopt, std::nullopt, ".config/quorvane-probe"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv env;
        c.xdg ? env.set("XDG_CONFIG_HOME", *c.xdg) : env.unset("XDG_CONFIG_HOME");
        c.home ? env.set("HOME", *c.home) : env.unset("HOME");
        EXPECT_EQ(probeConfigDir(), c.dir) << c.xdg.value_or("-") << " " << c.home.value_or("-");
    }
}

TEST(ProbePairings, SavedPrivatelyAndReadBack) {
    test::TempHome home;
    auto store = PairingStore::load();
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_FALSE(store->find("pc").has_value()) << "no file: no pairings";
    const fs::path dir = home.configDir() / "quorvane-probe";
    EXPECT_EQ(store->path(), (dir / "pairings.json").string());

    // The quotes in the second name and the colons in its host "::1" check that JSON escaping
    // holds both ways.
    const Pairing first{std::string(64, 'a'), std::string(64, 'b'), "Probe"};
    const Pairing second{std::string(64, 'c'), std::string(64, 'd'), "Probe \"two\""};
    ASSERT_TRUE(store->save("pc", first).ok());
    ASSERT_TRUE(store->save("::1", second).ok());
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir / "pairings.json"), 0600u);

    // A second store, so that the pairings found are the ones written to the file.
    auto again = PairingStore::load();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->find("pc"), first);
    EXPECT_EQ(again->find("::1"), second);
    EXPECT_FALSE(again->find("PC").has_value()) << "hosts are kept as written";

    // A new pairing for a host replaces the old one and keeps the others.
    const Pairing replaced{std::string(64, 'e'), std::string(64, 'f'), "Probe"};
    // Saved through the store that was loaded from disk, so "::1" lasts only if load() kept it and
    // save() writes it again.
    ASSERT_TRUE(again->save("pc", replaced).ok());
    auto third = PairingStore::load();
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(third->find("pc"), replaced);
    EXPECT_EQ(third->find("::1"), second);
}

TEST(ProbePairings, AFileThatIsNotOursIsNeverOverwritten) {
    test::TempHome home;
    const fs::path file = home.configDir() / "quorvane-probe" / "pairings.json";
    fs::create_directories(file.parent_path());
    struct Case {
        std::string content;
        bool loads;
        std::vector<std::string> hosts;  // what survives
    };
    const std::string good = R"({"token":"t","fingerprint":"f","name":"n"})";
    // The first three are not a JSON object, so the whole load fails. In the last one only damaged
    // entries are dropped: b lacks its fingerprint, c is a number and d has a number for its
    // token, which leaves a.
    const Case cases[] = {
        {"not json", false, {}},
        {"[1, 2]", false, {}},
        {"", false, {}},
        {R"({"a":)" + good +
             R"(,"b":{"token":"t","name":"n"},"c":7,"d":{"token":1,"fingerprint":"f","name":"n"}})",
         true,
         {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // The temporary stream empties the old content and closes at the end of this statement, so
        // load() sees the complete text.
        std::ofstream(file) << c.content;
        auto store = PairingStore::load();
        ASSERT_EQ(store.ok(), c.loads);
        if (!store.ok()) {
            EXPECT_EQ(store.error().message(),
                      file.string() + " is not a pairings file: move it away to start afresh");
            continue;
        }
        for (const char* host : {"a", "b", "c", "d"}) {
            bool kept = std::find(c.hosts.begin(), c.hosts.end(), host) != c.hosts.end();
            EXPECT_EQ(store->find(host).has_value(), kept) << host;
        }
    }
    // The file has to go before a folder can take its name. Reading a folder fails in the system,
    // hence the other message, of which only the start is compared.
    fs::remove(file);
    fs::create_directories(file);  // unreadable as a file
    auto store = PairingStore::load();
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().message().rfind("read pairings: ", 0), 0u) << store.error();
}

}  // namespace
}  // namespace qv::probe
