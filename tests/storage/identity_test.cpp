#include "storage/identity.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "base/format.h"
#include "tests/support/captured_log.h"
#include "tests/support/environment.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::CapturedLog;
using test::modeOf;
using test::readFile;
using test::runCommand;
using test::TempHome;

constexpr const char* kUnreadable = "identity unreadable, making a new one: ";

std::string fingerprintHex(const std::array<uint8_t, 32>& fingerprint) {
    return hexString(std::string_view(reinterpret_cast<const char*>(fingerprint.data()), 32));
}

// The SHA-256 fingerprint of the first certificate of a PEM file, as the openssl program
// computes it, in lower-case hexadecimal without colons.
std::string opensslFingerprint(const fs::path& pem) {
    auto r =
        runCommand({"openssl", "x509", "-in", pem.string(), "-noout", "-fingerprint", "-sha256"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::string hex;
    for (char c : r.out.substr(r.out.find('=') + 1)) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += static_cast<char>(std::tolower(c));
    }
    return hex;
}

// In a directory as private as the agent makes it, so that loading has nothing to tighten.
void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0700);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The PEM block with `label` in `text` (begin line to end line and its line break).
std::string block(const std::string& text, const std::string& label) {
    size_t begin = text.find("-----BEGIN " + label + "-----");
    std::string endLine = "-----END " + label + "-----\n";
    size_t end = text.find(endLine, begin);
    EXPECT_NE(begin, std::string::npos) << label;
    return text.substr(begin, end + endLine.size() - begin);
}

X509Ptr readCertificate(const std::string& pem) {
    BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
}

time_t toTime(const ASN1_TIME* t) {
    struct tm parts {};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &parts), 1);
    return timegm(&parts);
}

time_t thirtyYearsAfter(time_t t) {
    struct tm local {};
    localtime_r(&t, &local);
    local.tm_year += 30;
    local.tm_isdst = -1;
    return mktime(&local);
}

class IdentityTest : public ::testing::Test {
  protected:
    void SetUp() override { ::umask(022); }
    fs::path dir() const { return home.configDir() / "quorvane"; }
    fs::path file() const { return dir() / "identity.pem"; }

    TempHome home;
    CapturedLog logs;
};

TEST(ConfigDir, UsesAnAbsoluteXdgConfigHomeElseHomesConfigFolder) {
    struct Case {
        std::optional<std::string> xdg, home;
        std::string want;
    };
    const Case cases[] = {
        {"/x/conf", "/home/u", "/x/conf/quorvane"},
        {"/x//conf/", "/home/u", "/x/conf/quorvane"},
        {"/", "/home/u", "/quorvane"},
        {"relative/conf", "/home/u", "/home/u/.config/quorvane"},
        {"", "/home/u", "/home/u/.config/quorvane"},
        {std::nullopt, "/home/u/", "/home/u/.config/quorvane"},
        {std::nullopt, "/a/../b", "/b/.config/quorvane"},
        {std::nullopt, std::nullopt, ".config/quorvane"},
        {"relative", std::nullopt, ".config/quorvane"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv env;
        c.xdg ? env.set("XDG_CONFIG_HOME", *c.xdg) : env.unset("XDG_CONFIG_HOME");
        c.home ? env.set("HOME", *c.home) : env.unset("HOME");
        EXPECT_EQ(configDir(), c.want)
            << c.xdg.value_or("<unset>") << " " << c.home.value_or("<unset>");
    }
}

TEST(ShortID, IsTheFirstEightFingerprintBytesInLowerCaseHex) {
    Identity identity;
    for (size_t i = 0; i < identity.fingerprint.size(); ++i) {
        identity.fingerprint[i] = static_cast<uint8_t>(0x0A + 0x11 * i);
    }
    EXPECT_EQ(identity.shortID(), "0a1b2c3d4e5f7081");
}

TEST_F(IdentityTest, FirstStartMakesPrivateFilesThatLaterStartsReuse) {
    ASSERT_FALSE(fs::exists(home.configDir()));
    auto first = loadOrCreateIdentity();
    ASSERT_TRUE(first.ok()) << first.error();

    EXPECT_EQ(modeOf(home.configDir()), 0700u);
    EXPECT_EQ(modeOf(dir()), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);
    const std::string text = readFile(file());
    // Exactly a certificate block and a SEC 1 key block, base64 in lines of 64 characters.
    const std::regex layout(
        "-----BEGIN CERTIFICATE-----\n([A-Za-z0-9+/]{64}\n)*[A-Za-z0-9+/=]{1,64}\n"
        "-----END CERTIFICATE-----\n"
        "-----BEGIN EC PRIVATE KEY-----\n([A-Za-z0-9+/]{64}\n)*[A-Za-z0-9+/=]{1,64}\n"
        "-----END EC PRIVATE KEY-----\n");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
    EXPECT_EQ(fs::directory_iterator(dir())->path(), file()) << "nothing else is left behind";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);

    // The key names the P-256 curve and carries the public key.
    writeFile(home.path() / "key.pem", block(text, "EC PRIVATE KEY"));
    auto asn1 = runCommand({"openssl", "asn1parse", "-in", (home.path() / "key.pem").string()});
    EXPECT_EQ(asn1.exitStatus, 0) << asn1.err;
    EXPECT_NE(asn1.out.find(":prime256v1"), std::string::npos) << asn1.out;
    EXPECT_NE(asn1.out.find("BIT STRING"), std::string::npos) << asn1.out;

    const std::string fingerprint = opensslFingerprint(file());
    EXPECT_EQ(fingerprintHex(first->fingerprint), fingerprint);
    EXPECT_EQ(first->shortID(), fingerprint.substr(0, 16));

    auto second = loadOrCreateIdentity();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->fingerprint, first->fingerprint);
    EXPECT_EQ(second->shortID(), first->shortID());
    EXPECT_EQ(readFile(file()), text);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(IdentityTest, GeneratedCertificateCarriesExactlyTheAgentsFields) {
    const time_t before = std::time(nullptr);
    auto identity = loadOrCreateIdentity();
    const time_t after = std::time(nullptr);
    ASSERT_TRUE(identity.ok()) << identity.error();
    X509Ptr cert = readCertificate(readFile(file()));
    ASSERT_TRUE(cert);

    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr), &BN_free);
    EXPECT_FALSE(BN_is_negative(serial.get()));
    EXPECT_LE(BN_num_bits(serial.get()), 62);

    X509_NAME* subject = X509_get_subject_name(cert.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Quorvane Agent");
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

    EXPECT_GE(toTime(X509_get0_notBefore(cert.get())), before - 3600);
    EXPECT_LE(toTime(X509_get0_notBefore(cert.get())), after - 3600);
    EXPECT_GE(toTime(X509_get0_notAfter(cert.get())), thirtyYearsAfter(before));
    EXPECT_LE(toTime(X509_get0_notAfter(cert.get())), thirtyYearsAfter(after));

    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    ASSERT_NE(key, nullptr);
    char group[64] = {};
    size_t groupLength = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &groupLength), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(cert.get(), key), 1) << "signed with its own key";

    // Key usage (critical) and extended key usage, and nothing else.
    ASSERT_EQ(X509_get_ext_count(cert.get()), 2);
    int keyUsage = X509_get_ext_by_NID(cert.get(), NID_key_usage, -1);
    ASSERT_GE(keyUsage, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), keyUsage)), 1);
    EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    int extended = X509_get_ext_by_NID(cert.get(), NID_ext_key_usage, -1);
    ASSERT_GE(extended, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), extended)), 0);
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));

    // A new identity has a new key and a new serial.
    fs::remove(file());
    auto other = loadOrCreateIdentity();
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_NE(other->fingerprint, identity->fingerprint);
    X509Ptr otherCert = readCertificate(readFile(file()));
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(otherCert.get()),
                               X509_get0_serialNumber(cert.get())),
              0);
}

TEST_F(IdentityTest, LoadsBlocksInAnyOrderAndKeysThatUsersPlaced) {
    ASSERT_TRUE(loadOrCreateIdentity().ok());
    const std::string own = readFile(file());
    const fs::path work = home.path() / "work";
    fs::create_directories(work);
    // Certificates and keys the way a user would make them with the openssl program.
    auto make = [&](const std::string& name, std::vector<std::string> keyOptions) {
        std::vector<std::string> argv = {"openssl", "req",
                                         "-x509",   "-nodes",
                                         "-days",   "1",
                                         "-subj",   "/CN=" + name,
                                         "-keyout", (work / (name + ".key")).string(),
                                         "-out",    (work / (name + ".crt")).string()};
        argv.insert(argv.end(), keyOptions.begin(), keyOptions.end());
        auto r = runCommand(argv);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        return std::pair(readFile(work / (name + ".crt")), readFile(work / (name + ".key")));
    };
    auto [ecCert, ecKey] = make("ec", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    auto [rsaCert, rsaKey] = make("rsa", {"-newkey", "rsa:2048"});
    ASSERT_NE(ecKey.find("-----BEGIN PRIVATE KEY-----"), std::string::npos) << "PKCS #8";

    const std::string ownCert = block(own, "CERTIFICATE");
    const std::string ownKey = block(own, "EC PRIVATE KEY");
    const std::string other =
        "-----BEGIN SOMETHING ELSE-----\nAAAA\n-----END SOMETHING ELSE-----\n";
    struct Case {
        const char* what;
        std::string text;
        std::string firstCertificate;
    };
    const Case cases[] = {
        {"key before certificate", ownKey + ownCert, ownCert},
        {"other blocks skipped", other + ownKey + other + ownCert + other, ownCert},
        {"chain of two, first one counts", ownCert + ecCert + ownKey, ownCert},
        {"second key block ignored", ownCert + ownKey + ecKey, ownCert},
        {"PKCS #8 P-256 key", ecCert + ecKey, ecCert},
        {"RSA key", rsaKey + rsaCert, rsaCert},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(file(), c.text);
        writeFile(work / "first.crt", c.firstCertificate);
        auto identity = loadOrCreateIdentity();
        ASSERT_TRUE(identity.ok()) << identity.error();
        EXPECT_EQ(fingerprintHex(identity->fingerprint), opensslFingerprint(work / "first.crt"));
        EXPECT_EQ(readFile(file()), c.text) << "a usable file is never rewritten";
    }
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(IdentityTest, ExpiredCertificateIsStillUsed) {
    PkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -2 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), -86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Old"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key.get());
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(out.get(), cert.get());
    PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    writeFile(file(), std::string(data, static_cast<size_t>(length)));

    auto identity = loadOrCreateIdentity();
    ASSERT_TRUE(identity.ok()) << identity.error();
    EXPECT_EQ(fingerprintHex(identity->fingerprint), opensslFingerprint(file()));
    EXPECT_TRUE(logs.lines().empty());
}

// An identity that does not load is kept for its owner under a name of its own, whole and
// private, and a new private one takes its place.
TEST_F(IdentityTest, UnusableFileIsLoggedMovedAsideAndReplaced) {
    ASSERT_TRUE(loadOrCreateIdentity().ok());
    const std::string own = readFile(file());
    fs::remove(file());
    ASSERT_TRUE(loadOrCreateIdentity().ok());
    const std::string foreignKey = block(readFile(file()), "EC PRIVATE KEY");
    const std::string cert = block(own, "CERTIFICATE");
    std::string damaged = own;
    damaged[40] = '*';

    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"empty", "", "no CERTIFICATE block found"},
        {"not PEM", "hello\n", "no CERTIFICATE block found"},
        {"certificate only", cert, "no PRIVATE KEY block found"},
        {"key only", block(own, "EC PRIVATE KEY"), "no CERTIFICATE block found"},
        {"key of another certificate", cert + foreignKey, "private key does not match certificate"},
        {"damaged base64", damaged, ""},
    };
    const auto keptCopies = [&] {
        std::vector<fs::path> copies;
        for (const auto& entry : fs::directory_iterator(dir())) {
            if (entry.path().filename().string().starts_with(file().filename().string() +
                                                             ".corrupt-"))
                copies.push_back(entry.path());
        }
        return copies;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& copy : keptCopies())
            fs::remove(copy);
        writeFile(file(), c.text);
        ::chmod(file().c_str(), 0640);
        CapturedLog lines;
        auto identity = loadOrCreateIdentity();
        ASSERT_TRUE(identity.ok()) << identity.error();
        const auto copies = keptCopies();
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(readFile(copies[0]), c.text);
        EXPECT_EQ(modeOf(copies[0]), 0600u);
        ASSERT_EQ(lines.lines().size(), 2u);
        const std::string line = lines.lines()[0];
        EXPECT_EQ(line.rfind(kUnreadable, 0), 0u) << line;
        if (!c.error.empty()) {
            EXPECT_EQ(line, kUnreadable + c.error);
        }
        EXPECT_GT(line.size(), std::string(kUnreadable).size());
        EXPECT_EQ(lines.lines()[1], "moved the unreadable identity to " + copies[0].string());

        EXPECT_EQ(modeOf(file()), 0600u);
        EXPECT_EQ(fingerprintHex(identity->fingerprint), opensslFingerprint(file()));
        EXPECT_NE(readFile(file()), own);
        auto again = loadOrCreateIdentity();
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->fingerprint, identity->fingerprint);
        EXPECT_EQ(lines.lines().size(), 2u) << "the replacement loads without complaint";
    }
}

TEST_F(IdentityTest, FileThatCanBeNeitherReadNorReplacedEndsLoadingWithoutTheLogLine) {
    // A directory in the file's place: reading fails, and so does replacing it.
    fs::create_directories(file());
    ::chmod(dir().c_str(), 0700);
    auto identity = loadOrCreateIdentity();
    ASSERT_FALSE(identity.ok());
    EXPECT_NE(identity.error().message().find(file().string()), std::string::npos)
        << identity.error();
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(IdentityTest, ConfigurationDirectoryThatCannotBeMadeEndsLoading) {
    writeFile(home.configDir(), "a file where the directory should be");
    auto identity = loadOrCreateIdentity();
    ASSERT_FALSE(identity.ok());
    EXPECT_EQ(identity.error().message(),
              "mkdir " + home.configDir().string() + ": Not a directory");
    EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace qv
