// Deflating side of the program's zlib streams. ZlibOutStream compresses one message (the
// Extended Clipboard's provide message); deflateChunk runs one deflate call on a record its
// caller keeps (file-transfer chunks). RFC 1950 (zlib).
// Not thread-safe: each object or record is used by one thread at a time.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <span>
#include <vector>

namespace rfb {

class ZlibOutStream {
public:
    // windowBits 0: zlib format at the default level; otherwise level 1 with these window
    // bits and memory level 9. Throws zlib's text for the code when zlib refuses.
    explicit ZlibOutStream(int windowBits);
    ~ZlibOutStream();
    // Not copyable or movable: zlib keeps a pointer back to the stream record.
    ZlibOutStream(const ZlibOutStream&) = delete;
    ZlibOutStream& operator=(const ZlibOutStream&) = delete;

    // Compresses all of inStream and appends the result to outStream. Every 32 KiB block of
    // input ends with a sync flush, so the output ends on a byte boundary that a peer can
    // inflate at once. Then the stream is finished: with checkFinish false the final block
    // and the Adler-32 trailer are dropped (the Extended Clipboard sends the sync-flushed
    // data only); with checkFinish true they are appended, giving a complete zlib stream.
    // One call per object: a second one throws "zlib stream already finished". zlib errors
    // throw zlib's text for the code.
    void compressStream(std::span<const uint8_t> inStream, std::vector<uint8_t>& outStream,
                        bool checkFinish);

private:
    z_stream m_zstream{};
    bool m_finished = false;
};

class DeflateRecord;

// One deflate call on a record the caller keeps: the record is initialised on first use as
// ZlibOutStream(windowBits) would be; input and output are set from the arguments;
// outputLength becomes the number of bytes produced. A result other than Z_OK and
// Z_STREAM_END, and any call with flush = Z_FINISH, ends the record: later calls return
// Z_STREAM_ERROR until reset(). Never throws.
int deflateChunk(rfb::DeflateRecord& stream, const uint8_t* input, uint32_t inputLength,
                 uint8_t* output, uint32_t& outputLength, int flush, int windowBits);

// The zlib stream record behind deflateChunk: not initialised, open, or ended.
class DeflateRecord {
public:
    DeflateRecord() = default;
    ~DeflateRecord();
    DeflateRecord(const DeflateRecord&) = delete;
    DeflateRecord& operator=(const DeflateRecord&) = delete;

    // Ends an open stream and clears the record: the next deflateChunk starts a new stream.
    void reset();

private:
    friend int deflateChunk(DeflateRecord&, const uint8_t*, uint32_t, uint8_t*, uint32_t&, int,
                            int);
    enum class State { Unset, Open, Ended };

    z_stream m_stream{};
    State m_state = State::Unset;
};

}  // namespace rfb
