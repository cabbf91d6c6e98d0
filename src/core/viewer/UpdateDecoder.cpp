/*
 * Looks up decoders by encoding number in a small table, and gathers or restores the zlib streams
 * of three of them as one flat list. Stream position in that list is the only link between
 * streams() and resumeStreams(), so their order and counts must change together.
 */
#include "core/viewer/UpdateDecoder.h"

#include <string>

#include "core/util/Errors.h"

namespace viewer {

// CopyRect and the cursor shapes give false although find() knows them, so the table cannot answer
// this question.
bool encoding::carriesPayload(int32_t enc) {
    switch (enc) {
        case kRaw:
        case kRRE:
        case kCoRRE:
        case kHextile:
        case kZlib:
        case kTight:
        case kZRLE:
            return true;
        default:
            return false;
    }
}

std::string encoding::name(int32_t enc) {
    switch (enc) {
        case kRaw:
            return "RAW";
        case kRRE:
            return "RRE1";
        case kCoRRE:
            return "CoRRE";
        case kHextile:
            return "HEXTILE";
        case kZlib:
            return "ZLIB";
        case kTight:
            return "TIGHT";
        case kZRLE:
            return "ZRLE";
        default:
            return "";
    }
}

// The table points into this very object, which is why copying is deleted. Both cursor encodings
// share one decoder, so reset() reaches it twice.
UpdateDecoder::UpdateDecoder()
    : m_table{{encoding::kRaw, &m_raw},         {encoding::kCopyRect, &m_copyRect},
              {encoding::kRRE, &m_rre},         {encoding::kCoRRE, &m_corre},
              {encoding::kHextile, &m_hextile}, {encoding::kZlib, &m_zlib},
              {encoding::kTight, &m_tight},     {encoding::kZRLE, &m_zrle},
              {encoding::kXCursor, &m_cursor},  {encoding::kRichCursor, &m_cursor}} {}

Decoder* UpdateDecoder::find(int32_t enc) {
    for (const auto& [number, decoder] : m_table) {
        if (number == enc) return decoder;
    }
    return nullptr;
}

void UpdateDecoder::reset() {
    for (const auto& entry : m_table) entry.second->reset();
}

std::vector<rfb::ZlibHistory> UpdateDecoder::streams() const {
    std::vector<rfb::ZlibHistory> result;
    for (const Decoder* decoder : {static_cast<const Decoder*>(&m_zlib), static_cast<const Decoder*>(&m_tight), static_cast<const Decoder*>(&m_zrle)}) {
        // The returned vector lives until the loop ends, so its elements can be moved out rather
        // than copied.
        for (rfb::ZlibHistory& stream : decoder->streams()) result.push_back(std::move(stream));
    }
    return result;
}

void UpdateDecoder::resumeStreams(const std::vector<rfb::ZlibHistory>& streams) {
    // Resetting first means that an empty list or one of the wrong length leaves fresh streams,
    // not those of the previous connection.
    reset();
    if (streams.empty()) return;
    // One for Zlib, four for Tight, one for ZRLE.
    if (streams.size() != 6) throw util::Error("Damaged decoder state");
    m_zlib.resumeStreams({streams[0]});
    // The end of the range is exclusive: elements 1 to 4 go to Tight, and element 5 is left for
    // ZRLE.
    m_tight.resumeStreams({streams.begin() + 1, streams.begin() + 5});
    m_zrle.resumeStreams({streams[5]});
}

}  // namespace viewer
