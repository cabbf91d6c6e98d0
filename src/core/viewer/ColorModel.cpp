/*
 * Pairs the pixel format asked of the server for each colour model with the palette that turns
 * one-byte pixels back into ARGB. The two must agree: the shifts and bit widths given to
 * makePalette mirror the shifts and maxima in formatOf, so a change to one needs the same change
 * in the other. Queries resolve their kind first, and a CNIL that remains gets the 256-colour
 * answer, except in nameString. Palettes are built on first use and then shared by reference.
 */
#include "core/viewer/ColorModel.h"

#include <array>

#include "core/rfb/Connection.h"

namespace {

// The fields stand in the order of writeSetPixelFormat's arguments, and formatOf fills them by
// position, so reordering them would silently change the message.
struct Format {
    int32_t bitsPerPixel, depth, bigEndian, trueColour;
    int32_t redMax, greenMax, blueMax, redShift, greenShift, blueShift;
    bool greyScale;
};

// Cuts each channel out of the index by shift and mask. All 256 entries are filled even when the
// format uses fewer bits, so stray upper bits in a pixel byte do no harm: in the 64-colour palette
// 0x41 gives the same colour as 0x01.
std::vector<uint32_t> makePalette(int redShift, int redBits, int greenShift, int greenBits,
                                  int blueShift, int blueBits) {
    auto level = [](uint32_t v, int bits) {
        const uint32_t max = (1u << bits) - 1;
        // For 3 bits, level 3 becomes (765 + 3) / 7 = 109 and the top level 7 becomes 255.
        return (v * 255 + max / 2) / max;  // rounded to the nearest integer
    };
    std::vector<uint32_t> p(256);
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t r = level((i >> redShift) & ((1u << redBits) - 1), redBits);
        const uint32_t g = level((i >> greenShift) & ((1u << greenBits) - 1), greenBits);
        const uint32_t b = level((i >> blueShift) & ((1u << blueBits) - 1), blueBits);
        p[i] = 0xFF000000u | r << 16 | g << 8 | b;
    }
    return p;
}

const std::vector<uint32_t>& palette256() {
    // Red sits in the lowest three bits and blue in the top two: 0xC7 is red 7, green 0, blue 3,
    // which gives 0xFFFF00FF.
    static const std::vector<uint32_t> p = makePalette(0, 3, 3, 3, 6, 2);
    return p;
}
const std::vector<uint32_t>& palette64() {
    static const std::vector<uint32_t> p = makePalette(4, 2, 2, 2, 0, 2);
    return p;
}
const std::vector<uint32_t>& palette8() {
    static const std::vector<uint32_t> p = makePalette(2, 1, 1, 1, 0, 1);
    return p;
}
// Servers ignore the grey-scale flag and send colour pixels, so the grey models turn each
// palette colour into its luma (ITU-R BT.601 weights) here; a server that does send grey
// pixels meets the same greys. Black & White keeps only the two ends, split at mid-grey.
std::vector<uint32_t> greyPalette(const std::vector<uint32_t>& colours, bool twoLevels) {
    std::vector<uint32_t> p(colours.size());
    for (size_t i = 0; i < colours.size(); ++i) {
        const uint32_t c = colours[i];
        const uint32_t luma =
            (299 * ((c >> 16) & 0xFF) + 587 * ((c >> 8) & 0xFF) + 114 * (c & 0xFF) + 500) / 1000;
        // On the eight colours of palette8 the split turns white exactly those with green in them:
        // green alone has luma 150, red and blue together only 105.
        const uint32_t y = twoLevels ? (luma >= 128 ? 0xFF : 0) : luma;
        p[i] = 0xFF000000u | y << 16 | y << 8 | y;
    }
    return p;
}
const std::vector<uint32_t>& paletteGrey() {
    static const std::vector<uint32_t> p = greyPalette(palette64(), false);
    return p;
}
const std::vector<uint32_t>& paletteBlackWhite() {
    static const std::vector<uint32_t> p = greyPalette(palette8(), true);
    return p;
}
const std::vector<uint32_t>& noPalette() {
    static const std::vector<uint32_t> p;
    return p;
}

Format formatOf(ColorModelKind kind) {
    switch (kind) {
        case C24bit:
            return {32, 24, 0, 1, 255, 255, 255, 16, 8, 0, false};
        case C64:
            return {8, 6, 0, 1, 3, 3, 3, 4, 2, 0, false};
        case C8:
            return {8, 3, 0, 1, 1, 1, 1, 2, 1, 0, false};
        // The layout has to stay that of C64, since paletteGrey is palette64 recoloured entry by
        // entry; C2 depends on C8 in the same way.
        case C4:
            return {8, 6, 0, 1, 3, 3, 3, 4, 2, 0, true};
        case C2:
            return {8, 3, 0, 1, 1, 1, 1, 2, 1, 0, true};
        case C256:
        case CNIL:
            break;
    }
    return {8, 8, 0, 1, 7, 7, 3, 0, 3, 6, false};
}

}  // namespace

ColorModel::ColorModel(ColorModelKind typ) : m_kind(typ) {}

int32_t ColorModel::bpp(ColorModelKind typ) const { return resolve(typ) == C24bit ? 4 : 1; }

const std::vector<uint32_t>& ColorModel::palette(ColorModelKind typ) const {
    switch (resolve(typ)) {
        case C24bit:
            return noPalette();
        case C64:
            return palette64();
        case C4:
            return paletteGrey();
        case C8:
            return palette8();
        case C2:
            return paletteBlackWhite();
        case C256:
        case CNIL:
            break;
    }
    return palette256();
}

std::string ColorModel::nameString(ColorModelKind typ) const {
    switch (resolve(typ)) {
        case C24bit:
            return "C24bit";
        case C256:
            return "C256";
        case C64:
            return "C64";
        case C8:
            return "C8";
        case C4:
            return "C4";
        case C2:
            return "C2";
        case CNIL:
            break;
    }
    return "";
}

std::string ColorModel::toString(ColorModelKind typ) const {
    switch (resolve(typ)) {
        case C24bit:
            return "24-bit color (4 bpp)";
        case C64:
            return "64 colors (1 bpp)";
        case C8:
            return "8 colors (1 bpp)";
        case C4:
            return "Greyscale (1 bpp)";
        case C2:
            return "Black & White (1 bpp)";
        case C256:
        case CNIL:
            break;
    }
    return "256 colors (1 bpp)";
}

void ColorModel::setPixelFormat(ColorModelKind typ, rfb::Connection& rfb) const {
    const Format f = formatOf(resolve(typ));
    rfb.writeSetPixelFormat(f.bitsPerPixel, f.depth, f.bigEndian, f.trueColour, f.redMax,
                            f.greenMax, f.blueMax, f.redShift, f.greenShift, f.blueShift,
                            f.greyScale);
}

namespace viewer {

ColorModelKind colorModelFor(int32_t colorDepth, bool repeaterPublic) {
    // Later rules override earlier ones: an explicit 64, 8 or 4 beats the public limit.
    ColorModelKind model = C24bit;
    // A public repeater with depth 24 gets C256, but with depth 8 it gets C8.
    if (colorDepth == 256 || repeaterPublic) model = C256;
    if (colorDepth == 64) model = C64;
    if (colorDepth == 8) model = C8;
    if (colorDepth == 4) model = C4;
    return model;
}

}  // namespace viewer
