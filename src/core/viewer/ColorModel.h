// The colour depths a viewer can ask the server for: the RFB pixel format of each (RFC 6143
// §7.4), the 256-entry palette that turns one-byte pixels into colours (grey for the grey
// models, whatever the server sends), and the menu texts.
// A small value object; immutable after construction, so any thread may read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rfb {
class Connection;
}  // namespace rfb

enum ColorModelKind { CNIL = 0, C24bit = 1, C256 = 2, C64 = 3, C8 = 4, C4 = 5, C2 = 6 };

class ColorModel {
public:
    explicit ColorModel(ColorModelKind typ);

    // Every query takes a kind; CNIL there stands for this object's own kind. An object whose
    // own kind is CNIL answers like C256, except nameString, which is empty.
    int32_t bpp(ColorModelKind typ = CNIL) const;  // bytes per pixel: 4 or 1
    // 256 opaque ARGB colours indexed by the pixel byte; empty for C24bit.
    const std::vector<uint32_t>& palette(ColorModelKind typ = CNIL) const;
    std::string nameString(ColorModelKind typ = CNIL) const;  // "C24bit", "C256", ...
    std::string toString(ColorModelKind typ = CNIL) const;    // the colour menu text
    // Sends the kind's SetPixelFormat message through rfb.writeSetPixelFormat.
    void setPixelFormat(ColorModelKind typ, rfb::Connection& rfb) const;

    ColorModelKind kind() const { return m_kind; }

private:
    ColorModelKind resolve(ColorModelKind typ) const { return typ == CNIL ? m_kind : typ; }

    ColorModelKind m_kind;  // the given field "this": the object's own kind
};

namespace viewer {

// The colour model a new partner connection asks for: colorDepth (the configured depth: 256, 64,
// 8, 4, anything else for full colour) with public repeaters limited to 256 colours.
ColorModelKind colorModelFor(int32_t colorDepth, bool repeaterPublic);

}  // namespace viewer
