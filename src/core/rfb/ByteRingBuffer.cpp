/*
 * Holds bytes in a ring that is emptied in the order it was filled. The unread bytes start at
 * readPos and run on for used bytes, continuing at index 0 once they pass capacity. The vector
 * forms of write and read check their range and pass on to the pointer forms, which copy in at
 * most two pieces. Nothing waits: a full ring takes fewer bytes than offered and an empty one
 * gives 0, so callers must use the returned count. After construction, this state is read and
 * changed under mutex.
 */
#include "core/rfb/ByteRingBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/util/Errors.h"

namespace rfb {

namespace {

constexpr size_t kMaxLen = std::numeric_limits<int32_t>::max();

void checkLen(int32_t len) {
    if (len < 0) throw util::Error("len must be bigger than -1");
}

void checkRange(size_t size, int32_t pos, int32_t len) {
    checkLen(len);
    // The sum is made in 64 bits because two large int32_t values would overflow. With size 10,
    // pos 8 and len 3 it is 11, and the call throws.
    if (pos < 0 || static_cast<int64_t>(pos) + len > static_cast<int64_t>(size)) {
        throw util::Error("pos and len exceed the buffer");
    }
}

}  // namespace

// No storage is allocated here; the first write that has bytes to store does it.
ByteRingBuffer::ByteRingBuffer(int32_t size, const std::string& bufferName) : name(bufferName) {
    if (size <= 0) throw util::Error("size must be bigger than 0");
    capacity = size;
}

int32_t ByteRingBuffer::getSize() {
    std::scoped_lock lock(mutex);
    return capacity;
}

int32_t ByteRingBuffer::getUsed() {
    std::scoped_lock lock(mutex);
    return used;
}

int32_t ByteRingBuffer::getFree() {
    std::scoped_lock lock(mutex);
    return capacity - used;
}

void ByteRingBuffer::clear() {
    std::scoped_lock lock(mutex);
    readPos = 0;
    used = 0;
}

int32_t ByteRingBuffer::write(const std::vector<uint8_t>& buf, int32_t pos, int32_t len) {
    checkRange(buf.size(), pos, len);
    return write(buf.data() + pos, len);
}

int32_t ByteRingBuffer::write(const std::vector<uint8_t>& buf) {
    // A larger vector is cut to the greatest int32_t, so that the cast cannot turn negative.
    return write(buf, 0, static_cast<int32_t>(std::min<size_t>(buf.size(), kMaxLen)));
}

int32_t ByteRingBuffer::read(std::vector<uint8_t>& buf, int32_t pos, int32_t len) {
    checkRange(buf.size(), pos, len);
    return read(buf.data() + pos, len);
}

int32_t ByteRingBuffer::read(std::vector<uint8_t>& buf) {
    return read(buf, 0, static_cast<int32_t>(std::min<size_t>(buf.size(), kMaxLen)));
}

int32_t ByteRingBuffer::write(const uint8_t* src, int32_t len) {
    checkLen(len);
    // An empty vector may pass a null pointer; returning here keeps it away from memcpy.
    if (len == 0) return 0;
    std::scoped_lock lock(mutex);
    if (buffer.empty()) buffer.assign(static_cast<size_t>(capacity), 0);
    // An empty ring starts again at index 0, so that the free space is one piece.
    if (used == 0) readPos = 0;
    const int32_t end = readPos + used;
    // With capacity 10, readPos 4 and used 3, end is 7. Writing 6 bytes puts 3 at index 7 to 9 and
    // 3 at index 0 to 2, which leaves one free byte in front of readPos.
    if (end < capacity) {
        // Free space at the tail, then in front of readPos.
        const int32_t first = std::min(len, capacity - end);
        std::memcpy(buffer.data() + end, src, static_cast<size_t>(first));
        const int32_t second = std::min(len - first, readPos);
        std::memcpy(buffer.data(), src + first, static_cast<size_t>(second));
        used += first + second;
        return first + second;
    }
    // The unread bytes wrap: the free space is the gap between their end and readPos.
    const int32_t count = std::min(len, capacity - used);
    // With capacity 10, readPos 7 and used 5, end is 12, so writing goes on at index 2 and at most
    // 5 bytes fit before readPos.
    std::memcpy(buffer.data() + (end - capacity), src, static_cast<size_t>(count));
    used += count;
    return count;
}

int32_t ByteRingBuffer::read(uint8_t* dst, int32_t len) {
    checkLen(len);
    if (len == 0) return 0;
    std::scoped_lock lock(mutex);
    if (used == 0) return 0;
    // The first piece stops at the end of the storage. With capacity 10, readPos 7 and used 5,
    // reading 5 takes 3 bytes, readPos wraps to 0 and the second piece takes the other 2.
    const int32_t first = std::min({len, used, capacity - readPos});
    std::memcpy(dst, buffer.data() + readPos, static_cast<size_t>(first));
    readPos = (readPos + first) % capacity;
    used -= first;
    const int32_t second = std::min(len - first, used);
    std::memcpy(dst + first, buffer.data() + readPos, static_cast<size_t>(second));
    readPos = (readPos + second) % capacity;
    used -= second;
    return first + second;
}

void ByteRingBuffer::resize(int32_t newSize) {
    if (newSize <= 0) throw util::Error("newSize must be bigger than 0");
    std::scoped_lock lock(mutex);
    if (used == 0) {
        // Swapping with a temporary really frees the storage, which clear does not do; the next
        // write allocates it in the new size.
        std::vector<uint8_t>().swap(buffer);
        capacity = newSize;
        readPos = 0;
        return;
    }
    if (newSize < used) {
        // When the new size is too small, the oldest bytes are lost: with 6 unread bytes and
        // newSize 4, readPos skips 2 and the newest 4 remain.
        const int32_t dropped = used - newSize;
        readPos = (readPos + dropped) % capacity;
        used = newSize;
    }
    std::vector<uint8_t> fresh(static_cast<size_t>(newSize), 0);
    // read unwraps the bytes into fresh from index 0. It also counts used down to 0, so used is
    // set again from moved below.
    const int32_t moved = read(fresh.data(), used);
    buffer.swap(fresh);
    capacity = newSize;
    readPos = 0;
    used = moved;
}

}  // namespace rfb
