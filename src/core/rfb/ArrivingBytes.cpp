#include "core/rfb/ArrivingBytes.h"

#include <algorithm>

namespace rfb {

void appendArriving(std::vector<uint8_t>& out, size_t len,
                    const std::function<void(uint8_t*, size_t)>& readExact) {
    const size_t end = out.size() + len;
    while (out.size() < end) {
        const size_t at = out.size();
        const size_t part = std::min(end - at, kArrivingPiece);
        // Doubling, but never beyond the end: the whole buffer is taken only once half has come.
        if (out.capacity() < at + part) out.reserve(std::min(end, std::max(2 * at, at + part)));
        out.resize(at + part);
        readExact(out.data() + at, part);
    }
}

}  // namespace rfb
