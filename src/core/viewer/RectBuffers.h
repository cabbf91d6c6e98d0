// The decoders' work buffers for one rectangle's data, sized by the bytes that actually come:
// a length from the network reserves nothing by itself, compressed data is read a piece at a
// time as it arrives, inflated data grows with what zlib produces, and what a large rectangle
// needed is given back once it is drawn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rfb {
class ByteSource;
class InflateRecord;
}  // namespace rfb

namespace viewer::rectbuf {

// Pieces in which data is read and inflated buffers grow.
constexpr size_t kPiece = size_t{1} << 20;
// Buffers up to this size are kept from one rectangle to the next (a full 4K screen of 32-bit
// pixels fits, so that ordinary updates never allocate); larger ones are given back.
constexpr size_t kKeptBytes = size_t{32} << 20;

// The n bytes of a rectangle's data: lent by the source when it holds them in one piece, else
// read into buf (from its start), which grows a piece at a time as the bytes arrive.
const uint8_t* readData(rfb::ByteSource& in, size_t n, std::vector<uint8_t>& buf);

// Inflates the n bytes of data with a sync flush into out from its start; out grows with the
// output, to at most limit bytes (further output is left unread). produced becomes the number
// of bytes written. Returns zlib's code: Z_OK, Z_STREAM_END (the stream ended), or an error
// (the record is ended then).
int inflateInto(rfb::InflateRecord& stream, const uint8_t* data, size_t n,
                std::vector<uint8_t>& out, size_t limit, size_t& produced);

// Gives back the memory of buffers grown beyond kKeptBytes when it goes out of scope, also
// when the rectangle failed.
class ReleaseAfter {
public:
    ReleaseAfter(std::vector<uint8_t>& a, std::vector<uint8_t>& b) : m_a(a), m_b(b) {}
    ~ReleaseAfter();
    ReleaseAfter(const ReleaseAfter&) = delete;
    ReleaseAfter& operator=(const ReleaseAfter&) = delete;

private:
    std::vector<uint8_t>& m_a;
    std::vector<uint8_t>& m_b;
};

}  // namespace viewer::rectbuf
