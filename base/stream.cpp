/*
 * Fills a buffer from a stream by repeating short reads until it is full; an empty buffer succeeds
 * without any read.
 */
#include "base/stream.h"

namespace qv {

Result<void> readExact(Stream& stream, std::span<uint8_t> buffer) {
    size_t done = 0;
    while (done < buffer.size()) {
        auto n = stream.readSome(buffer.subspan(done));
        if (!n) {
            if (done > 0 && n.error().is(ErrorKind::EndOfStream))
                return unexpectedEndOfStream();
            return n.error();
        }
        done += *n;
    }
    return {};
}

}  // namespace qv
