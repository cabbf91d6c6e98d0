// The settings window's rules without the window: the checks of the own repeater and its
// encryption key in their fixed order with their messages, and the colour list's mapping to
// the stored colour choice. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace broker {

inline constexpr std::size_t kRepeaterKeyMaxChars = 64;
inline constexpr std::size_t kRepeaterKeyMinChars = 16;

// The key as stored: the entered text cut to its first 64 characters.
std::string repeaterKeyFromInput(const std::string& text);

// Runs the checks in order and returns the message of the first that fails, or nullopt when
// all pass: key length (an empty key is accepted), printable ASCII 33..126, no ";", then - only
// for a non-empty repeater and only when the key passed - repeaterResponds(repeater).
// keyText is the entered text; it is cut to 64 characters first.
std::optional<std::string> validateSettings(
    const std::string& repeater, const std::string& keyText,
    const std::function<bool(const std::string&)>& repeaterResponds);

// Colour list rows "Full ", "256", "64", "Gray" store 0, 256, 64, 4; no row (-1 or any other
// index) stores 256.
int vcolorFromColorIndex(int index);
// The row of a stored colour choice, or -1 when the list has none (for example 8).
int colorIndexFromVcolor(int colorDepth);

}  // namespace broker
