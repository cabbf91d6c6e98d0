// Internal to ZlibInStream.cpp and ZlibOutStream.cpp: the record life cycle shared by
// inflateChunk and deflateChunk (see their comments). Not thread-safe, as the records.
#pragma once

#include <zlib.h>

#include <cstdint>

namespace rfb::detail {

// One run(zs, flush) call on the record's stream, after init(zs) on first use; end(zs) closes
// it after a failure or a Z_FINISH call. State is the record's Unset/Open/Ended enum.
template <typename State, typename Init>
int zlibChunk(z_stream& zs, State& state, Init init, int (*run)(z_streamp, int),
              int (*end)(z_streamp), const uint8_t* input, uint32_t inputLength, uint8_t* output,
              uint32_t& outputLength, int flush) {
    if (state == State::Ended) {
        outputLength = 0;
        return Z_STREAM_ERROR;
    }
    if (state == State::Unset) {
        zs = z_stream{};
        const int ret = init(zs);
        if (ret != Z_OK) {
            outputLength = 0;
            return ret;
        }
        state = State::Open;
    }
    zs.next_in = const_cast<Bytef*>(input);
    zs.avail_in = inputLength;
    zs.next_out = output;
    zs.avail_out = outputLength;
    zs.data_type = 0;
    const int ret = run(&zs, flush);
    outputLength -= zs.avail_out;
    if ((ret != Z_OK && ret != Z_STREAM_END) || flush == Z_FINISH) {
        end(&zs);
        state = State::Ended;
    }
    return ret;
}

}  // namespace rfb::detail
