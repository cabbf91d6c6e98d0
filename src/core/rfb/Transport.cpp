#include "core/rfb/Transport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "core/net/TcpClient.h"
#include "core/rfb/ArrivingBytes.h"
#include "core/util/Errors.h"
#include "core/util/Log.h"

namespace rfb {

namespace {

constexpr int32_t kRingSize = 0x100000;
constexpr int64_t kRingStep = 0x100000;  // the ring grows in whole MiB
// One pass of the pull loop waits this long for new data, then kQuietMs more when none came.
constexpr int kWaitMs = 25;
constexpr int kQuietMs = 15;
// Passes without a new byte before the loop gives up, and how often it asks whether the
// socket is still there.
constexpr int kMaxQuietPasses = 600;
constexpr int kConnectionCheckPasses = 100;
constexpr size_t kSkipChunk = 64 * 1024;
// A send buffer grown past this by a large write is given back afterwards.
constexpr size_t kKeptSendCapacity = 1024 * 1024;

int32_t clampToInt32(size_t n) {
    return static_cast<int32_t>(std::min<size_t>(n, std::numeric_limits<int32_t>::max()));
}

void checkRange(size_t size, int64_t offset, int64_t count, const char* message) {
    if (offset < 0 || count < 0 || offset + count > static_cast<int64_t>(size)) {
        throw util::Error(message);
    }
}

}  // namespace

Transport::Transport(net::TcpClient* client)
    : io(client), inputRing(std::make_unique<ByteRingBuffer>(kRingSize, "ibb")) {}

Transport::~Transport() { io = nullptr; }

// ------------------------------------------------------------------------------------ readers

uint8_t Transport::readByte() {
    uint8_t b = 0;
    readExactly(&b, 1);
    return b;
}

bool Transport::readUnsignedByte(uint8_t& ub) {
    if (!isEncrypted || source) {
        ub = readByte();
        return true;
    }
    uint8_t b = 0;
    if (inputRing->read(&b, 1) == 0 && pullDecrypted(&b, 1) == 0) return false;
    ub = b;
    receivedBytes += 1;
    if (tap) tap->received(&b, 1);
    return true;
}

int32_t Transport::readUnsignedShort() {
    uint8_t b[2];
    readExactly(b, sizeof b);
    return b[0] << 8 | b[1];
}

int32_t Transport::readInt() {
    uint8_t b[4];
    readExactly(b, sizeof b);
    return static_cast<int32_t>(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 |
                                b[3]);
}

int64_t Transport::readLong() {
    uint8_t b[8];
    readExactly(b, sizeof b);
    uint64_t value = 0;
    for (uint8_t byte : b) value = value << 8 | byte;
    return static_cast<int64_t>(value);
}

int32_t Transport::read(std::vector<uint8_t>& buffer) {
    int32_t count = 0;
    if (source) {
        // A recording has no notion of "available now": one byte keeps callers going.
        count = buffer.empty() ? 0 : 1;
        if (count > 0) source->readExact(buffer.data(), 1);
    } else if (isEncrypted) {
        fillInput(0);
        count = inputRing->read(buffer.data(), clampToInt32(buffer.size()));
        if (m_ringGrown) releaseGrownRing();
    } else {
        if (io->pending() == 0) io->waitForMoreData(kWaitMs);
        const size_t n = std::min(io->available(), buffer.size());
        io->readExact(buffer.data(), n);
        count = static_cast<int32_t>(n);
    }
    receivedBytes += static_cast<uint64_t>(count);
    if (tap && count > 0) tap->received(buffer.data(), static_cast<size_t>(count));
    return count;
}

void Transport::readBytes(std::vector<uint8_t>& buffer, int32_t off, int32_t len) {
    checkRange(buffer.size(), off, len, "Read beyond the end of the buffer.");
    readExactly(buffer.data() + off, static_cast<size_t>(len));
}

void Transport::readBytes(uint8_t* dst, size_t len) { readExactly(dst, len); }

std::vector<uint8_t> Transport::readArriving(size_t len) {
    std::vector<uint8_t> out;
    appendArriving(out, len, [this](uint8_t* dst, size_t n) { readExactly(dst, n); });
    return out;
}

void Transport::noteRecordingRead(const uint8_t* data, size_t len) {
    // Payload bytes of a framed recording count down as the pull loop would count them.
    const int64_t left = int64_t{discard.load()} - static_cast<int64_t>(len);
    discard = static_cast<int32_t>(std::max<int64_t>(left, 0));
    receivedBytes += len;
    if (tap) tap->received(data, len);
}

const uint8_t* Transport::borrow(size_t n) {
    if (source == nullptr || n == 0) return nullptr;
    const uint8_t* data = source->borrow(n);
    if (data != nullptr) noteRecordingRead(data, n);
    return data;
}

size_t Transport::bytesAtHand(size_t wanted) {
    // A recording is in memory: reading from it never waits.
    if (source != nullptr) return std::numeric_limits<size_t>::max();
    const size_t ring = isEncrypted ? static_cast<size_t>(std::max(inputRing->getUsed(), 0)) : 0;
    const size_t buffered = ring + (isEncrypted ? atHand() : io->pending());
    if (buffered >= wanted || isEncrypted) return buffered;
    return io->available();
}

void Transport::skipBytes(int32_t len) {
    if (len < 0) throw util::Error("len must be bigger than -1");
    // Skipped bytes still go through the decryptor, so they are read into a bounded scratch.
    size_t left = static_cast<size_t>(len);
    while (left > 0) {
        const size_t part = std::min(left, kSkipChunk);
        if (m_scratch.size() < part) m_scratch.resize(part);
        readExactly(m_scratch.data(), part);
        left -= part;
    }
}

void Transport::readExactly(uint8_t* dst, size_t len) {
    if (len == 0) return;
    if (source) {
        source->readExact(dst, len);
        noteRecordingRead(dst, len);
        return;
    }
    if (!isEncrypted) {
        io->readExact(dst, len);
    } else {
        // Only the bytes still missing are taken from the socket, and large reads land in the
        // caller's memory directly: no detour through the ring, one decryption call per pull.
        size_t done = static_cast<size_t>(inputRing->read(dst, clampToInt32(len)));
        if (m_ringGrown) releaseGrownRing();
        if (done < len) done += pullDecrypted(dst + done, len - done);
        if (done < len) throw net::SocketError(isDisconnected ? "disconnected" : "Read timed out.");
    }
    receivedBytes += len;
    if (tap) tap->received(dst, len);
}

// ---------------------------------------------------------------------------------- pull loop

bool Transport::fillInput(int32_t minBytes) {
    if (!isEncrypted || isDisconnected) return true;
    if (minBytes > 0) {
        const int32_t need = minBytes - inputRing->getUsed();
        if (need <= 0) return true;
        // Pulled a piece at a time: the ring grows, in whole MiB, with the bytes that arrive,
        // not with what was asked for.
        size_t left = static_cast<size_t>(need);
        while (left > 0) {
            const size_t part = std::min(left, kSkipChunk);
            if (m_scratch.size() < part) m_scratch.resize(part);
            const size_t got = pullDecrypted(m_scratch.data(), part);
            const int32_t used = inputRing->getUsed();
            if (static_cast<size_t>(inputRing->getFree()) < got) {
                const int64_t size =
                    ((used + static_cast<int64_t>(got)) / kRingStep + 1) * kRingStep;
                inputRing->resize(clampToInt32(static_cast<size_t>(size)));
                m_ringGrown = true;
                util::logLine('d', "UltraDSM", "dsm.ibb new size:" + std::to_string(size));
            }
            inputRing->write(m_scratch.data(), static_cast<int32_t>(got));
            if (got < part) break;
            left -= got;
        }
    } else {
        if (io->pending() == 0) io->waitForMoreData(kWaitMs);
        const size_t n = std::min(atHand(), static_cast<size_t>(inputRing->getFree()));
        if (n == 0) return true;
        if (m_scratch.size() < n) m_scratch.resize(n);
        takeBuffered(m_scratch.data(), n);
        inputRing->write(m_scratch.data(), static_cast<int32_t>(n));
    }
    return true;
}

void Transport::releaseGrownRing() {
    // Once what a large read needed has been taken, the ring goes back to its first size.
    if (inputRing->getUsed() != 0) return;
    inputRing->resize(kRingSize);
    m_ringGrown = false;
}

size_t Transport::pullDecrypted(uint8_t* dst, size_t want) {
    size_t got = 0;
    int passes = 0;
    for (;;) {
        // Bytes are taken as they arrive, never more than are missing, so a read larger than
        // the socket's input buffer makes progress and a stream that flows never sleeps. A
        // record arriving in pieces counts as progress too.
        const uint64_t recordBytesBefore = m_recordBytesIn;
        for (size_t take = 0; got < want && (take = std::min(atHand(), want - got)) > 0;) {
            takeBuffered(dst + got, take);
            got += take;
            passes = 0;
        }
        if (got == want) return got;
        if (m_recordBytesIn != recordBytesBefore) passes = 0;
        if (++passes >= kMaxQuietPasses) {
            util::logLine(
                'd', "UltraDSM",
                "do_xfer tmout read:" + std::to_string(got) + " min_char:" + std::to_string(want));
            return got;
        }
        if (isDisconnected) return got;
        if (passes % kConnectionCheckPasses == 0 && !io->connected()) throwDisconnected();
        waitQuietPass();
    }
}

void Transport::waitQuietPass() {
    if (io->waitForMoreData(kWaitMs)) return;
    // The quiet rest of the pass also waits on the socket, so that data arriving ends it at
    // once; a closed socket returns at once, so that pass sleeps instead of spinning.
    if (io->waitForMoreData(kQuietMs) || io->connected()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
}

void Transport::throwDisconnected() {
    // A stream that ends inside a record lost its end on the way.
    if (receiveRecords && receiveRecords->midRecord()) {
        throw util::Error(kRecordChangedMessage, util::ErrorKind::ProtocolViolation);
    }
    throw net::SocketError("disconnected");
}

size_t Transport::atHand() {
    if (!receiveRecords) return io->pending();
    // Straight from the socket's buffer into the record, never past its end; the plaintext of
    // one record at a time waits in the reader.
    while (receiveRecords->readable() == 0) {
        const size_t n = std::min(io->pending(), receiveRecords->roomSize());
        if (n == 0) break;
        io->readExact(receiveRecords->room(), n);
        m_recordBytesIn += n;
        receiveRecords->filled(n);
    }
    return receiveRecords->readable();
}

void Transport::takeBuffered(uint8_t* dst, size_t n) {
    if (receiveRecords) {
        receiveRecords->read(dst, n);
    } else {
        io->readExact(dst, n);
        receiveCipher->xorInPlace(dst, n);
    }
    // Only the reading task changes discard once the protocol loop has set it.
    const int64_t left = int64_t{discard.load()} - static_cast<int64_t>(n);
    discard = static_cast<int32_t>(std::max<int64_t>(left, 0));
}

// ------------------------------------------------------------------------------------ writers

void Transport::write(uint8_t oneByte, int currentMsg, bool takeLock) {
    write(&oneByte, 1, currentMsg, takeLock);
}

void Transport::write(const std::vector<uint8_t>& buf, int32_t offset, int32_t count,
                      int currentMsg, bool takeLock) {
    checkRange(buf.size(), offset, count, "Write beyond the end of the buffer.");
    write(buf.data() + offset, static_cast<size_t>(count), currentMsg, takeLock);
}

void Transport::write(const std::vector<uint8_t>& buf, int currentMsg, bool takeLock) {
    write(buf.data(), buf.size(), currentMsg, takeLock);
}

void Transport::write(const uint8_t* data, size_t count, int currentMsg, bool takeLock) {
    if (isDisconnected || source) return;
    const bool encrypted = isEncrypted;
    std::unique_lock lock(writeLock, std::defer_lock);
    if (takeLock || encrypted) lock.lock();
    if (!encrypted) {
        io->write(data, count);
    } else if (sendRecords) {
        // One record per write: the message type and the message are sealed together.
        const uint8_t* plain = data;
        size_t size = count;
        if (currentMsg != -1 && !streamingOut) {
            m_sendPlain.resize(count + 1);
            m_sendPlain[0] = static_cast<uint8_t>(currentMsg);
            if (count > 0) std::memcpy(m_sendPlain.data() + 1, data, count);
            plain = m_sendPlain.data();
            size = m_sendPlain.size();
        }
        if (size > 0) {
            const size_t wire = RecordWriter::sealedSize(size);
            // Grown only, so that the bytes about to be overwritten are not zeroed first.
            if (m_sendBuf.size() < wire) m_sendBuf.resize(wire);
            sendRecords->seal(plain, size, m_sendBuf.data());
            io->write(m_sendBuf.data(), wire);
        }
        if (m_sendBuf.capacity() > kKeptSendCapacity) std::vector<uint8_t>().swap(m_sendBuf);
        if (m_sendPlain.capacity() > kKeptSendCapacity) std::vector<uint8_t>().swap(m_sendPlain);
    } else {
        // The message type and the message are encrypted together and leave in one send.
        const size_t prefix = currentMsg != -1 && !streamingOut ? 1 : 0;
        m_sendBuf.resize(prefix + count);
        if (prefix == 1) m_sendBuf[0] = static_cast<uint8_t>(currentMsg);
        if (count > 0) std::memcpy(m_sendBuf.data() + prefix, data, count);
        sendCipher->xorInPlace(m_sendBuf.data(), m_sendBuf.size());
        io->write(m_sendBuf.data(), m_sendBuf.size());
        if (m_sendBuf.capacity() > kKeptSendCapacity) std::vector<uint8_t>().swap(m_sendBuf);
    }
    sentBytes += count;
}

void Transport::lockWriter() { writeLock.lock(); }

void Transport::unlockWriter() { writeLock.unlock(); }

// ---------------------------------------------------------------------------------- the rest

bool Transport::isEmpty() {
    if (source) return false;
    if (io->pending() == 0) io->waitForMoreData(kWaitMs);
    return io->pending() == 0 &&
           (!isEncrypted || (inputRing->getUsed() == 0 && (!receiveRecords || atHand() == 0)));
}

void Transport::drainInput() {
    io->waitForMoreData(0);
    if (receiveRecords) {
        // Dropped records are still checked and counted, so the next one opens.
        while (const size_t n = atHand()) receiveRecords->consume(n);
    } else if (isEncrypted) {
        // Dropped bytes still pass the decryptor: its key stream must stay in step.
        while (const size_t n = std::min(io->pending(), kSkipChunk)) {
            if (m_scratch.size() < n) m_scratch.resize(n);
            takeBuffered(m_scratch.data(), n);
        }
    } else {
        io->clearInput();
    }
    inputRing->clear();
}

}  // namespace rfb
