// A fixed-size byte ring with its own re-entrant lock: the transport keeps decrypted bytes here
// until the readers take them. It never grows by itself; a write stores at most the free space.
// The storage is taken at the first write and given back by a resize of the empty ring, so a
// connection that never decrypts anything costs no ring memory.
// Owned by Transport. Every method takes mutex, so the protocol task and a thread asking for
// getUsed/getFree may share it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace rfb {

class ByteRingBuffer {
public:
    // size <= 0 throws util::Error "size must be bigger than 0". No storage is taken yet.
    ByteRingBuffer(int32_t size, const std::string& bufferName);
    ByteRingBuffer(const ByteRingBuffer&) = delete;
    ByteRingBuffer& operator=(const ByteRingBuffer&) = delete;

    int32_t getSize();
    int32_t getUsed();
    int32_t getFree();
    // Drops all unread bytes.
    void clear();

    // Stores up to len bytes of buf from pos on and returns how many fit (0 when full).
    // len < 0 throws "len must be bigger than -1"; pos and len must lie inside buf, else
    // throws "pos and len exceed the buffer".
    int32_t write(const std::vector<uint8_t>& buf, int32_t pos, int32_t len);
    int32_t write(const std::vector<uint8_t>& buf);
    // Copies up to len unread bytes, oldest first, to buf at pos and returns how many. Same
    // checks as write.
    int32_t read(std::vector<uint8_t>& buf, int32_t pos, int32_t len);
    int32_t read(std::vector<uint8_t>& buf);
    // Unchecked forms for the transport's hot path: src and dst hold len bytes.
    int32_t write(const uint8_t* src, int32_t len);
    int32_t read(uint8_t* dst, int32_t len);

    // New capacity; unread bytes survive in order, and when more are unread than fit, the
    // newest are kept. An empty ring gives its storage back until the next write.
    // newSize <= 0 throws "newSize must be bigger than 0".
    void resize(int32_t newSize);

    const std::string name;  // for diagnostics; the transport's ring is "ibb"

    // Guarded by mutex (re-entrant: resize reads through read()). Unread bytes lie at
    // readPos, readPos + 1, ... modulo capacity; 0 <= used <= capacity. buffer is empty
    // (no storage) or holds capacity bytes; it is never empty while used > 0.
    std::recursive_mutex mutex;
    std::vector<uint8_t> buffer;
    int32_t capacity;
    int32_t readPos = 0;
    int32_t used = 0;
};

}  // namespace rfb
