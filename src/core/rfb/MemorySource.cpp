/*
 * Hands out bytes from a span by moving one position forward, copying them or lending a pointer.
 */
#include "core/rfb/MemorySource.h"

#include <cstring>

#include "core/util/Errors.h"

namespace rfb {

void MemorySource::readExact(uint8_t* dst, size_t n) {
    if (remaining() < n) throw util::Error("End of data");
    // An empty span may have a null data pointer, which memcpy must not get.
    if (n != 0) std::memcpy(dst, m_bytes.data() + m_pos, n);
    m_pos += n;
}

const uint8_t* MemorySource::borrow(size_t n) {
    if (remaining() < n) return nullptr;
    const uint8_t* data = m_bytes.data() + m_pos;
    m_pos += n;
    return data;
}

}  // namespace rfb
