// Inflating side of the program's zlib streams. ZlibInStream keeps one zlib stream across
// calls (the ZRLE decoder's stream lasts the whole connection; the Extended Clipboard uses a
// fresh one per message). inflateChunk runs one inflate call on a record its caller keeps
// (Zlib and Tight rectangles, file-transfer chunks). RFC 1950 (zlib), RFC 1952 (gzip).
// Not thread-safe: each object or record is used by one thread at a time.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace rfb {

// Where a long-lived inflate stream stands between two flushed pieces of data, so that the
// decoding can carry on elsewhere (recordings started mid-session, playback keyframes):
// nothing when the stream has not started (a new zlib stream follows), else its history, the
// last (up to) 32 KiB it produced. Resuming needs the sender to have flushed there (the RFB
// encodings sync-flush every rectangle).
using ZlibHistory = std::optional<std::vector<uint8_t>>;
constexpr size_t kMaxZlibHistory = 32768;

class ZlibInStream {
public:
    // windowBits 0: zlib format with a 32 KiB window; otherwise handed to zlib (47: 32 KiB
    // window, zlib or gzip header detected). Throws zlib's text for the code when zlib refuses,
    // e.g. "stream error" for window bits it does not know.
    explicit ZlibInStream(int windowBits);
    ~ZlibInStream();
    // Not copyable or movable: zlib keeps a pointer back to the stream record.
    ZlibInStream(const ZlibInStream&) = delete;
    ZlibInStream& operator=(const ZlibInStream&) = delete;

    // Inflates all of inStream with sync flushes and appends the output to outStream. The
    // stream stays open for the next call unless its end has been reached.
    // checkFinish false: an unfinished stream is fine (long-lived streams); true: the data must
    // complete the stream. Throws (the stream is then out of step: end the connection):
    //   zlib's text for the code, e.g. "data error", for corrupt data;
    //   "Inflated data exceeds <maxOutput> bytes" when this call would append more than
    //   maxOutput bytes (outStream grows by at most maxOutput + 1 bytes first);
    //   "Truncated zlib stream" when checkFinish is true and the stream does not end;
    //   "Data after the end of the zlib stream" when input follows the stream's end.
    // Appending to a cleared vector reuses its capacity: no allocation once it is large enough.
    void decompressStream(std::span<const uint8_t> inStream, std::vector<uint8_t>& outStream,
                          bool checkFinish, size_t maxOutput);
    // As decompressStream, straight into a caller's buffer; returns the bytes written. Output
    // that does not fit throws "Inflated data exceeds <outBuffer.size()> bytes".
    size_t decompressInto(std::span<const uint8_t> inStream, std::span<uint8_t> outBuffer,
                          bool checkFinish);

    // Inflating one input a piece at a time (the ZRLE decoder draws each piece while it is in
    // the cache): setInput, then inflateSome until it answers 0. The input must stay valid
    // until then.
    void setInput(std::span<const uint8_t> inStream);
    // Inflates with a sync flush into out; returns the bytes written, 0 once the input is used
    // up and zlib holds no more output. Throws zlib's text for corrupt data and "Data after
    // the end of the zlib stream"; the stream is then out of step.
    size_t inflateSome(std::span<uint8_t> out);

    // Where the stream stands (never nothing: the object exists once data came).
    ZlibHistory history() const;
    // A stream that carries on after history: raw deflate data follows, without a zlib header.
    // Throws zlib's text when zlib refuses the history.
    static std::unique_ptr<ZlibInStream> resumed(std::span<const uint8_t> history);

private:
    z_stream m_zstream{};
};

class InflateRecord;

// One inflate call on a record the caller keeps: the record is initialised (zlib format) on
// first use; input and output are set from the arguments; outputLength becomes the number of
// bytes produced. A result other than Z_OK and Z_STREAM_END, and any call with
// flush = Z_FINISH, ends the record: later calls return Z_STREAM_ERROR until reset(). Never
// throws. The output is bounded by outputLength; when it comes back unchanged (buffer full),
// more output may be pending.
int inflateChunk(rfb::InflateRecord& stream, const uint8_t* input, uint32_t inputLength,
                 uint8_t* output, uint32_t& outputLength, int flush);

// One inflate call with a sync flush that takes what fits: input and inputLength advance past
// the bytes consumed, outputLength becomes the number of bytes produced. A call that can make
// no progress (nothing left to take or to give) answers Z_OK with nothing produced, so that a
// caller inflating into a growing buffer may always ask once more; other results are as for
// inflateChunk (an error ends the record). Never throws.
int inflatePiece(rfb::InflateRecord& stream, const uint8_t*& input, uint32_t& inputLength,
                 uint8_t* output, uint32_t& outputLength);

// The zlib stream record behind inflateChunk: not initialised, open, or ended.
class InflateRecord {
public:
    InflateRecord() = default;
    ~InflateRecord();
    InflateRecord(const InflateRecord&) = delete;
    InflateRecord& operator=(const InflateRecord&) = delete;

    // Ends an open stream and clears the record: the next inflateChunk starts a new stream.
    void reset();
    // Where the record's stream stands: nothing unless it is open.
    ZlibHistory history() const;
    // Makes the record carry on after history (nothing: reset). Returns false when zlib
    // refuses the history; the record is reset then.
    bool resume(const ZlibHistory& history);

private:
    friend int inflateChunk(InflateRecord&, const uint8_t*, uint32_t, uint8_t*, uint32_t&, int);
    friend int inflatePiece(InflateRecord&, const uint8_t*&, uint32_t&, uint8_t*, uint32_t&);
    enum class State { Unset, Open, Ended };

    z_stream m_stream{};
    State m_state = State::Unset;
};

}  // namespace rfb
