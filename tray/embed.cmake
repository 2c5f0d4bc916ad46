# Turns a binary file into a C++ source that defines `std::span<const uint8_t> FUNCTION()`
# over its bytes. Run as: cmake -DINPUT=file -DOUTPUT=file.cpp -DHEADER=x.h -DFUNCTION=name
#                               -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the generated file readable.
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${INPUT}; do not edit.
#include \"${HEADER}\"

namespace qv {
namespace {
constexpr uint8_t kBytes[] = {
    ${bytes}
};
}  // namespace

std::span<const uint8_t> ${FUNCTION}() {
    return kBytes;
}

}  // namespace qv
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
