// The opening exchange after the TLS handshake: the fuzzer's bytes are the Mac's request.
// The store holds one pairing, loaded from a paired.json in a private configuration
// directory; a pairing request is refused by a stand-in for the dialog, so no dialog is
// ever shown and the store never changes. Every outcome is checked against the request.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "admission/secure_accept.h"
#include "fuzz/fuzz_check.h"
#include "storage/paired_macs.h"
#include "storage/paired_macs_testing.h"
#include "tests/support/memory_stream.h"

namespace {

using qv::test::MemoryStream;

// The one stored pairing.
const std::string kToken = "3f9c2a7e41d08b65c1e7f0a4d92b3c58e6a1f7d40b9c2e85a3d6f1b07c4e9a21";
const std::array<uint8_t, 32> kFingerprint = {
    0x5a, 0x11, 0x9e, 0x04, 0xc7, 0x3b, 0x28, 0xf0, 0x6d, 0xa2, 0x81, 0x4e, 0x93, 0x0c, 0xd5, 0x77,
    0x2f, 0xe8, 0x46, 0xb1, 0x1a, 0x5c, 0x90, 0x3e, 0xc4, 0x67, 0x08, 0xfb, 0x52, 0xad, 0x39, 0xe6};

std::unique_ptr<qv::PairedMacs> store;
std::string configHome;

void removeConfigHome() {
    std::error_code ignored;
    std::filesystem::remove_all(configHome, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/qv-fuzz-exchange-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    configHome = pattern;
    std::atexit(removeConfigHome);
    ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    std::filesystem::create_directories(configHome + "/quorvane");
    std::ofstream(configHome + "/quorvane/paired.json")
        << qv::PairedMacs::encode({{kToken, "Ada's MacBook"}});
    store = qv::loadPairedMacs();
    QV_FUZZ_CHECK(qv::PairedMacsAccess::isPaired(*store, kToken));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryStream stream(std::span<const uint8_t>(data, size), 1 + size % 7);
    int asked = 0;
    int requested = 0;
    std::string askedName;
    qv::AskUser refuse = [&](const std::string& name, const std::string& code,
                             const std::function<void()>& opening) {
        opening();
        ++asked;
        askedName = name;
        QV_FUZZ_CHECK(code.size() == 6 &&
                      code.find_first_not_of("0123456789") == std::string::npos);
        return qv::DialogAnswer::Refused;
    };
    auto pairingRequested = [&] {
        QV_FUZZ_CHECK(asked == 0);
        ++requested;
    };
    // A table of its own for each input, so that every pairing request reaches the dialog.
    qv::PairingCoolDown coolDown;
    qv::StrangerLog strangers({}, qv::StrangerLog::Clock::now, false);
    const bool accepted =
        qv::answerRequest(stream, "192.0.2.7:50123", kFingerprint, *store, coolDown, refuse,
                          pairingRequested, strangers) == qv::RequestOutcome::Authenticated;

    // What the request asks for, read without the stream code.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const bool authenticates = size >= 2 && bytes[0] == 'A' && size >= 2 + uint8_t(bytes[1]);
    const bool knownToken = authenticates && bytes.substr(2, uint8_t(bytes[1])) == kToken;
    bool pairs = false;
    std::string name;
    if (size >= 2 && bytes[0] == 'P') {
        const size_t nameLength = uint8_t(bytes[1]);
        if (nameLength > 0 && size >= 2 + nameLength + 1) {
            name = bytes.substr(2, nameLength);
            const size_t nonceLength = uint8_t(bytes[2 + nameLength]);
            pairs = nonceLength >= 16 && size >= 3 + nameLength + nonceLength;
        }
    }

    QV_FUZZ_CHECK(accepted == knownToken);
    std::vector<uint8_t> answer;
    if (knownToken)
        answer = {'Y'};
    else if ((size >= 1 && bytes[0] == 'A') || pairs)
        answer = {'N'};  // an unknown or cut-short token, or a refused pairing
    QV_FUZZ_CHECK(stream.written() == answer);
    QV_FUZZ_CHECK(requested == int(pairs) && asked == int(pairs));
    QV_FUZZ_CHECK(!pairs || askedName == name);
    QV_FUZZ_CHECK(store->names().size() == 1);
    return 0;
}
