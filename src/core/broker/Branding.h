// The optional branding of the main window: texts from "brand.ini" (section "BRAND") and the
// picture files beside the program, and the colour names its "TEXT_COLOR" key may hold.
// Pure functions over files; no state, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace broker {

struct Branding {
    // Each text is empty when the file or the key is missing: the built-in text stays.
    std::string window_caption;  // "window_caption"
    std::string title;           // "title": product label and application title
    std::string info_text;       // "text_user" or "text_admin" by edition
    std::string button_caption;  // "button_cation" (sic, the key existing files use)
    std::string exit_caption;    // "exit_caption"
    std::optional<uint32_t> text_color;  // "TEXT_COLOR", as 0xAARRGGBB
    // Full paths of the last picture file found for the logo and for the large picture;
    // empty when none exists.
    std::string logo_file;
    std::string picture_file;
};

// Reads folder + "brand.ini" and looks for the picture files in folder (which ends in "/").
// Logo: "brand.ico", "brand.bmp", "brand.gif", "brand.jpg", "brand.png", the last one found
// wins; picture: "bckgrnd.jpg", then "bckgrnd.png".
Branding readBranding(const std::string& folder, bool supportedEdition);

// The "TEXT_COLOR" rule: the trimmed value is used as it is when it begins with "$" or "cl",
// otherwise "cl" is put in front. Empty stays empty.
std::string normaliseTextColor(const std::string& value);

// A colour text as normaliseTextColor gives it: "$" followed by hexadecimal digits (six or
// fewer: RRGGBB, opaque; eight: AARRGGBB) or "cl" followed by a colour name such as "Navy" or
// "SkyBlue" (letters compared without case). nullopt for anything else.
std::optional<uint32_t> parseColorName(const std::string& text);

}  // namespace broker
