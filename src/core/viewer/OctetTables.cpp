/*
 * Builds a 2048-pixel lookup table for a colour pair on first request and answers repeats from
 * four slots, replaced in rotation however recently one was used.
 */
#include "core/viewer/OctetTables.h"

namespace viewer {

const uint32_t* OctetTables::table(uint32_t c0, uint32_t c1) {
    constexpr size_t kTableSize = 256 * 8;
    // Opaque colours are never 0, so neither is a key in use.
    const uint64_t key = c0 | uint64_t{c1} << 32;
    if (m_tables.empty()) m_tables.resize(m_keys.size() * kTableSize);
    for (size_t i = 0; i < m_keys.size(); ++i) {
        if (m_keys[i] == key) return m_tables.data() + i * kTableSize;
    }
    const size_t slot = m_next;
    m_next = (slot + 1) % m_keys.size();
    m_keys[slot] = key;
    uint32_t* t = m_tables.data() + slot * kTableSize;
    for (uint32_t n = 0; n < 256; ++n) {
        // Row 0xA0 (binary 10100000) becomes c1, c0, c1, then five times c0.
        for (uint32_t k = 0; k < 8; ++k) t[n * 8 + k] = (n >> (7 - k)) & 1 ? c1 : c0;
    }
    return t;
}

}  // namespace viewer
