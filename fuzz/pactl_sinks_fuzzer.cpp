// The parser of `pactl list sinks`, with the sink names the listing itself mentions and one
// it does not: whatever it returns is one trimmed line.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/sink.h"
#include "fuzz/fuzz_check.h"

namespace {

// Only the two ends are examined, so inner spaces pass. The empty test must come first, because
// front() and back() are undefined on an empty string.
bool isTrimmed(const std::string& text) {
    static constexpr std::string_view kSpace = " \t\r\n\v\f";
    return text.empty() || (kSpace.find(text.front()) == std::string_view::npos &&
                            kSpace.find(text.back()) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view listing(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> names = {"", "alsa_output.pci-0000_00_1f.3.analog-stereo"};
    // At most six names come from the listing, which bounds the parser runs per input at eight.
    for (size_t at = listing.find("Name:"); at != std::string_view::npos && names.size() < 8;
         at = listing.find("Name:", at + 1)) {
        std::string_view rest = listing.substr(at + 5);
        // Without a newline, find gives npos and substr keeps everything to the end.
        rest = rest.substr(0, rest.find('\n'));
        const size_t first = rest.find_first_not_of(" \t\r");
        const size_t last = rest.find_last_not_of(" \t\r");
        // For "Name: hdmi\r\n", rest is " hdmi\r", first is 1 and last is 4, so four characters
        // remain: "hdmi". A blank name becomes an empty one.
        names.emplace_back(first == std::string_view::npos ? std::string_view()
                                                           : rest.substr(first, last - first + 1));
    }
    for (const std::string& name : names) {
        const std::string state = qv::sinkStateFromPactlList(listing, name);
        QV_FUZZ_CHECK(state.find('\n') == std::string::npos);
        QV_FUZZ_CHECK(isTrimmed(state));
        // The state may not be longer than the listing it was read from.
        QV_FUZZ_CHECK(state.size() <= size);
    }
    return 0;
}
