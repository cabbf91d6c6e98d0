// Reading a length that a peer announced without reserving memory for it ahead of its bytes:
// the buffer grows with what arrives. Shared by the transport (clipboard text) and by the peers
// that read client messages off the wire (the development DSM helper, the test server). A free
// routine without state: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace rfb {

// Bytes read in one call of readExact; the buffer never holds more than twice what has
// arrived plus one piece.
inline constexpr size_t kArrivingPiece = 64 * 1024;

// Appends exactly len bytes to out, read through readExact(dst, n), which must fill all n bytes
// or throw (what it throws passes through).
void appendArriving(std::vector<uint8_t>& out, size_t len,
                    const std::function<void(uint8_t*, size_t)>& readExact);

}  // namespace rfb
