// The rectangle decoders of one connection, one per encoding (RFC 6143 §7.7, §7.8), looked up
// by encoding number. Owned by the session (or a replay); their zlib streams and buffers live
// as long as it does. Not thread-safe: the session task only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/viewer/CopyRectDecoder.h"
#include "core/viewer/CursorShapeDecoder.h"
#include "core/viewer/HextileDecoder.h"
#include "core/viewer/RawDecoder.h"
#include "core/viewer/RreDecoder.h"
#include "core/viewer/TightDecoder.h"
#include "core/viewer/ZlibDecoder.h"
#include "core/viewer/ZrleDecoder.h"

namespace viewer {

// Rectangle encodings and pseudo-encodings (RFC 6143 §7.7, §7.8 and the registry).
namespace encoding {
constexpr int32_t kRaw = 0;
constexpr int32_t kCopyRect = 1;
constexpr int32_t kRRE = 2;
constexpr int32_t kCoRRE = 4;
constexpr int32_t kHextile = 5;
constexpr int32_t kZlib = 6;
constexpr int32_t kTight = 7;
constexpr int32_t kZRLE = 16;
constexpr int32_t kCompressLevel0 = -256;
constexpr int32_t kQualityLevel0 = -32;
constexpr int32_t kXCursor = -240;
constexpr int32_t kRichCursor = -239;
constexpr int32_t kPointerPos = -232;
constexpr int32_t kLastRect = -224;
constexpr int32_t kNewFBSize = -223;
constexpr int32_t kKeepAlive = -32767;  // UltraVNC "enable keep-alive"
constexpr int32_t kExtendedClipboard = static_cast<int32_t>(0xC0A1E5CEu);
constexpr int32_t kPluginStreaming = static_cast<int32_t>(0xC0A1E5CFu);

// Encodings whose rectangles carry a payload (the DSM layer frames those with a length).
bool carriesPayload(int32_t enc);
// "RAW", "RRE1", "CoRRE", "HEXTILE", "ZLIB", "TIGHT", "ZRLE"; empty for any other number.
std::string name(int32_t enc);
}  // namespace encoding

class UpdateDecoder {
public:
    UpdateDecoder();
    UpdateDecoder(const UpdateDecoder&) = delete;
    UpdateDecoder& operator=(const UpdateDecoder&) = delete;

    // The decoder of an encoding (the pixel encodings and the two cursor shapes), or null.
    Decoder* find(int32_t enc);
    // A new connection: every zlib stream starts anew.
    void reset();
    // Every decoder's streams() in one list (Zlib, the four of Tight, ZRLE), between messages.
    std::vector<rfb::ZlibHistory> streams() const;
    // Carries on after streams(); an empty list resets. Throws "Damaged decoder state" for a
    // list of another length or one zlib refuses.
    void resumeStreams(const std::vector<rfb::ZlibHistory>& streams);

private:
    RawDecoder m_raw;
    CopyRectDecoder m_copyRect;
    RreDecoder m_rre{false};
    RreDecoder m_corre{true};
    HextileDecoder m_hextile;
    ZlibDecoder m_zlib;
    TightDecoder m_tight;
    ZrleDecoder m_zrle;
    CursorShapeDecoder m_cursor;
    // Encoding number -> decoder (pointers into the members above).
    std::vector<std::pair<int32_t, Decoder*>> m_table;
};

}  // namespace viewer
