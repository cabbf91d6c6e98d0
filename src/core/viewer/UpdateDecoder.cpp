#include "core/viewer/UpdateDecoder.h"

#include <string>

namespace viewer {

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

}  // namespace viewer
