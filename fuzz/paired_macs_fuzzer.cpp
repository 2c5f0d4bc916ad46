// The paired.json loader, from the file's bytes. What it keeps must survive the save and a
// second load unchanged.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "storage/paired_macs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto macs =
        qv::PairedMacs::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!macs)
        return 0;  // not a JSON object: moved aside, never saved
    const std::string saved = qv::PairedMacs::encode(*macs);
    QV_FUZZ_CHECK(saved.find_first_of("<>&") == std::string::npos);
    QV_FUZZ_CHECK(qv::PairedMacs::decode(saved) == macs);
    return 0;
}
