// A ByteSource over bytes held in memory: the viewer's decoders read rectangle data from it in
// tests and benchmarks, with no connection. Every byte is at hand at once. Borrows the bytes:
// they must outlive this object. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/rfb/Transport.h"

namespace rfb {

class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

    // Throws util::Error "End of data" when fewer than n bytes are left (nothing is taken).
    void readExact(uint8_t* dst, size_t n) override;
    size_t bytesAtHand(size_t) override { return remaining(); }
    const uint8_t* borrow(size_t n) override;

    size_t remaining() const { return m_bytes.size() - m_pos; }
    // Starts again at the first byte.
    void rewind() { m_pos = 0; }

private:
    std::span<const uint8_t> m_bytes;
    size_t m_pos = 0;
};

}  // namespace rfb
