/*
 * Checks the repeater settings as entered and converts between rows of the colour list and stored
 * colour values. validateSettings first cuts the key as it would be stored, then stops at the
 * first rule that fails, leaving the repeater probe for last.
 */
#include "core/broker/SettingsValidation.h"

#include <array>

#include "core/util/Strings.h"

namespace broker {

namespace {

// The position is the list row and the value is what gets stored; both conversions below read this
// one table.
constexpr std::array<int, 4> kColorRows = {0, 256, 64, 4};

}  // namespace

std::string repeaterKeyFromInput(const std::string& text) {
    return util::utf8Substr(text, 0, kRepeaterKeyMaxChars);
}

std::optional<std::string> validateSettings(
    const std::string& repeater, const std::string& keyText,
    const std::function<bool(const std::string&)>& repeaterResponds) {
    const std::string key = repeaterKeyFromInput(keyText);
    const std::size_t chars = util::utf8Length(key);
    if (chars > 0 && chars < kRepeaterKeyMinChars) {
        return "The repeater encryption key minimum length is 16 chars.";
    }
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes of non-ASCII characters are above 126 as well.
        if (byte < 33 || byte > 126) {
            return "Valid ASCII chars for repeater encryption key: from(33) \"!\"  to(126) \"~\"";
        }
    }
    // ";" is character 59, inside the range accepted above, so it needs its own test.
    if (key.find(';') != std::string::npos) {
        return "There is an invalid char: \";\" in the repeater encryption key.";
    }
    // An empty callback counts as no response; calling it would throw.
    if (!repeater.empty() && !(repeaterResponds && repeaterResponds(repeater))) {
        return "The repeater does not respond. Please check it.";
    }
    return std::nullopt;
}

int vcolorFromColorIndex(int index) {
    if (index < 0 || index >= static_cast<int>(kColorRows.size())) return 256;
    return kColorRows[static_cast<std::size_t>(index)];
}

int colorIndexFromVcolor(int colorDepth) {
    // Row -1 is stored as 256, which comes back here as row 1.
    for (std::size_t i = 0; i < kColorRows.size(); ++i) {
        if (kColorRows[i] == colorDepth) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace broker
