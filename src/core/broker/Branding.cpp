/*
 * Collects optional texts, a text colour and two image paths from one folder. The texts and the
 * colour come from the BRAND section of brand.ini, the images from probing fixed file names. The
 * colour passes through normaliseTextColor and then parseColorName, which yields a 0xAARRGGBB
 * word. Missing files or keys are not errors; they leave empty texts and paths. The folder must
 * end with a separator, because file names are appended to it directly.
 */
#include "core/broker/Branding.h"

#include <array>
#include <filesystem>
#include <utility>

#include "core/util/IniFile.h"
#include "core/util/Strings.h"

namespace broker {
namespace {

constexpr const char* kSection = "BRAND";

// The classic sixteen colours, the four extra desktop colours and common web colours.
constexpr std::array<std::pair<const char*, uint32_t>, 49> kColorNames{{
    {"black", 0x000000},       {"maroon", 0x800000},     {"green", 0x008000},
    {"olive", 0x808000},       {"navy", 0x000080},       {"purple", 0x800080},
    {"teal", 0x008080},        {"gray", 0x808080},       {"grey", 0x808080},
    {"silver", 0xC0C0C0},      {"red", 0xFF0000},        {"lime", 0x00FF00},
    {"yellow", 0xFFFF00},      {"blue", 0x0000FF},       {"fuchsia", 0xFF00FF},
    {"aqua", 0x00FFFF},        {"white", 0xFFFFFF},      {"moneygreen", 0xC0DCC0},
    {"skyblue", 0xA6CAF0},     {"cream", 0xFFFBF0},      {"medgray", 0xA4A0A0},
    {"ltgray", 0xC0C0C0},      {"dkgray", 0x808080},     {"orange", 0xFFA500},
    {"darkblue", 0x00008B},    {"darkgreen", 0x006400},  {"darkred", 0x8B0000},
    {"brown", 0xA52A2A},       {"gold", 0xFFD700},       {"pink", 0xFFC0CB},
    {"violet", 0xEE82EE},      {"indigo", 0x4B0082},     {"crimson", 0xDC143C},
    {"steelblue", 0x4682B4},   {"royalblue", 0x4169E1},  {"darkgray", 0xA9A9A9},
    {"lightgray", 0xD3D3D3},   {"dimgray", 0x696969},    {"orchid", 0xDA70D6},
    {"cyan", 0x00FFFF},        {"magenta", 0xFF00FF},    {"tomato", 0xFF6347},
    {"coral", 0xFF7F50},       {"forestgreen", 0x228B22}, {"darkorange", 0xFF8C00},
    {"turquoise", 0x40E0D0},   {"chocolate", 0xD2691E},  {"slategray", 0x708090},
    {"midnightblue", 0x191970},
}};

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool fileExists(const std::string& path) {
    // The error_code overload makes an unreachable path answer false instead of throwing. A
    // directory of that name does not count either.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::string lastExisting(const std::string& folder, std::initializer_list<const char*> names) {
    std::string found;
    // There is no early exit, so the later name wins: with both brand.ico and brand.png present
    // the result is brand.png. The order of the list is therefore the order of preference, lowest
    // first.
    for (const char* name : names)
        if (fileExists(folder + name)) found = folder + name;
    return found;
}

}  // namespace

std::string normaliseTextColor(const std::string& value) {
    const std::string t = util::trim(value);
    // Empty stays empty so that the caller can tell "not set" from a colour. "Red" becomes
    // "clRed", while "$FF8000" and "clRed" pass unchanged.
    if (t.empty() || util::startsWith(t, "$") || util::startsWith(t, "cl")) return t;
    return "cl" + t;
}

std::optional<uint32_t> parseColorName(const std::string& text) {
    if (util::startsWith(text, "$")) {
        const std::string digits = text.substr(1);
        // One to six digits are a colour without alpha, eight include it, and seven are refused.
        if (digits.empty() || (digits.size() > 6 && digits.size() != 8)) return std::nullopt;
        // Checked digit by digit because stoul would accept a sign or a "0x" prefix and stop
        // quietly at the first foreign character; "$-1" and "$12G4" are refused here.
        for (char c : digits)
            if (!isHexDigit(c)) return std::nullopt;
        const uint32_t v = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
        // Opaque alpha is added to the short form: "$FF8000" gives 0xFFFF8000 and "$FF" gives
        // 0xFF0000FF, while "$80FF8000" keeps its own alpha.
        return digits.size() == 8 ? v : (0xFF000000u | v);
    }
    if (!util::startsWith(text, "cl")) return std::nullopt;
    // Lower-casing makes "clRed" match the entry "red", giving 0xFFFF0000. Names in kColorNames
    // must therefore be lower case.
    const std::string name = util::toLower(text.substr(2));
    for (const auto& [known, rgb] : kColorNames)
        if (name == known) return 0xFF000000u | rgb;
    return std::nullopt;
}

Branding readBranding(const std::string& folder, bool supportedEdition) {
    Branding b;
    const std::string ini = folder + "brand.ini";
    if (fileExists(ini)) {
        const util::IniFile file(ini);
        auto text = [&](const char* key) { return file.readString(kSection, key, ""); };
        b.window_caption = text("window_caption");
        b.title = text("title");
        b.info_text = text(supportedEdition ? "text_user" : "text_admin");
        b.button_caption = text("button_cation");
        b.exit_caption = text("exit_caption");
        const std::string color = normaliseTextColor(text("TEXT_COLOR"));
        // A text that is neither a known name nor valid hex leaves the colour without a value.
        if (!color.empty()) b.text_color = parseColorName(color);
    }
    // Runs whether or not brand.ini exists, so a folder holding only images still takes effect.
    b.logo_file =
        lastExisting(folder, {"brand.ico", "brand.bmp", "brand.gif", "brand.jpg", "brand.png"});
    b.picture_file = lastExisting(folder, {"bckgrnd.jpg", "bckgrnd.png"});
    return b;
}

}  // namespace broker
