// Tables from one byte of one-bit palette indices to its eight pixels, kept for the last few
// two-colour palettes (a screen's text tiles share a handful of them). Each decoder that draws
// two-colour data (ZRLE, Tight) owns one. Not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace viewer {

class OctetTables {
public:
    // The table for the palette {c0, c1} (opaque colours; bit 7 the leftmost pixel): 256 rows
    // of 8 pixels, row-major. Valid until the next call.
    const uint32_t* table(uint32_t c0, uint32_t c1);

private:
    std::vector<uint32_t> m_tables;    // m_keys.size() tables of 256 x 8 pixels
    std::array<uint64_t, 4> m_keys{};  // the colours each was built for; 0: none
    size_t m_next = 0;                 // the table replaced next
};

}  // namespace viewer
