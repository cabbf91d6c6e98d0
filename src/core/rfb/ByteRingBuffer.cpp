#include "core/rfb/ByteRingBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/util/Errors.h"

namespace {

constexpr size_t kMaxLen = std::numeric_limits<int32_t>::max();

void checkLen(int32_t len) {
    if (len < 0) throw util::Error("len must be bigger than -1");
}

void checkRange(size_t size, int32_t pos, int32_t len) {
    checkLen(len);
    if (pos < 0 || static_cast<int64_t>(pos) + len > static_cast<int64_t>(size)) {
        throw util::Error("pos and len exceed the buffer");
    }
}

}  // namespace

TByteRingBuffer::TByteRingBuffer(int32_t size, const std::string& name) : rName(name) {
    if (size <= 0) throw util::Error("size must be bigger than 0");
    rBuf.assign(static_cast<size_t>(size), 0);
    rBufSize = size;
}

int32_t TByteRingBuffer::getSize() {
    std::scoped_lock lock(LockSafe);
    return rBufSize;
}

int32_t TByteRingBuffer::getUsed() {
    std::scoped_lock lock(LockSafe);
    return rBufUsed;
}

int32_t TByteRingBuffer::getFree() {
    std::scoped_lock lock(LockSafe);
    return rBufSize - rBufUsed;
}

void TByteRingBuffer::clear() {
    std::scoped_lock lock(LockSafe);
    rBufPos = 0;
    rBufUsed = 0;
}

int32_t TByteRingBuffer::write(const std::vector<uint8_t>& buf, int32_t pos, int32_t len) {
    checkRange(buf.size(), pos, len);
    return write(buf.data() + pos, len);
}

int32_t TByteRingBuffer::write(const std::vector<uint8_t>& buf) {
    return write(buf, 0, static_cast<int32_t>(std::min<size_t>(buf.size(), kMaxLen)));
}

int32_t TByteRingBuffer::read(std::vector<uint8_t>& buf, int32_t pos, int32_t len) {
    checkRange(buf.size(), pos, len);
    return read(buf.data() + pos, len);
}

int32_t TByteRingBuffer::read(std::vector<uint8_t>& buf) {
    return read(buf, 0, static_cast<int32_t>(std::min<size_t>(buf.size(), kMaxLen)));
}

int32_t TByteRingBuffer::write(const uint8_t* src, int32_t len) {
    checkLen(len);
    if (len == 0) return 0;
    std::scoped_lock lock(LockSafe);
    // An empty ring starts again at index 0, so that the free space is one piece.
    if (rBufUsed == 0) rBufPos = 0;
    const int32_t end = rBufPos + rBufUsed;
    if (end < rBufSize) {
        // Free space at the tail, then in front of rBufPos.
        const int32_t first = std::min(len, rBufSize - end);
        std::memcpy(rBuf.data() + end, src, static_cast<size_t>(first));
        const int32_t second = std::min(len - first, rBufPos);
        std::memcpy(rBuf.data(), src + first, static_cast<size_t>(second));
        rBufUsed += first + second;
        return first + second;
    }
    // The unread bytes wrap: the free space is the gap between their end and rBufPos.
    const int32_t count = std::min(len, rBufSize - rBufUsed);
    std::memcpy(rBuf.data() + (end - rBufSize), src, static_cast<size_t>(count));
    rBufUsed += count;
    return count;
}

int32_t TByteRingBuffer::read(uint8_t* dst, int32_t len) {
    checkLen(len);
    if (len == 0) return 0;
    std::scoped_lock lock(LockSafe);
    const int32_t first = std::min({len, rBufUsed, rBufSize - rBufPos});
    std::memcpy(dst, rBuf.data() + rBufPos, static_cast<size_t>(first));
    rBufPos = (rBufPos + first) % rBufSize;
    rBufUsed -= first;
    const int32_t second = std::min(len - first, rBufUsed);
    std::memcpy(dst + first, rBuf.data() + rBufPos, static_cast<size_t>(second));
    rBufPos = (rBufPos + second) % rBufSize;
    rBufUsed -= second;
    return first + second;
}

void TByteRingBuffer::resize(int32_t newSize) {
    if (newSize <= 0) throw util::Error("newSize must be bigger than 0");
    std::scoped_lock lock(LockSafe);
    if (newSize < rBufUsed) {
        const int32_t dropped = rBufUsed - newSize;
        rBufPos = (rBufPos + dropped) % rBufSize;
        rBufUsed = newSize;
    }
    std::vector<uint8_t> fresh(static_cast<size_t>(newSize), 0);
    const int32_t moved = read(fresh.data(), rBufUsed);
    rBuf.swap(fresh);
    rBufSize = newSize;
    rBufPos = 0;
    rBufUsed = moved;
}
