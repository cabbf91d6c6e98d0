// Rules of the supporter's "Connect to partner" flow that need no window or network: the ID
// box text, the ID check and its message, the repeater choice and whether a repeater is a
// public one. Free functions without state; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace broker {

// The ID box's text after a change: digits only, at most nine, grouped "123 456 789"
// (blanks after the third and sixth digit).
std::string formatConnectionId(std::string_view text);

// Whether a typed character may enter the ID box: digits only (0 stands for a key without a
// character, which passes).
bool idBoxAcceptsChar(char32_t ch);

// The ID the box holds: its text without "-" and blanks.
std::string connectionIdFromBox(std::string_view text);

// "Error! The length of the connection number is not 9 characters." in the language nyelv
// (DE, ES, FR, IT, HU; English for any other).
std::string idLengthMessage(std::string_view nyelv);

// The message to show for an ID of the wrong length, or nothing when it has nine characters.
std::optional<std::string> checkConnectionId(std::string_view id, std::string_view nyelv);

inline constexpr const char* kRepeaterMissingMessage =
    "Error! The repeater is missing. (network problem?)";

struct RepeaterChoice {
    std::string pr_repeater;  // empty: show kRepeaterMissingMessage
    std::string repeaterKey;
};

// The own repeater (reg_repeater, reg_rep_key) when csak_sajat_rep is set or test_repeater
// reaches it; else the broker's tarnwick_repeater without a key; else pr_repeater as it is.
// test_repeater is called only when csak_sajat_rep is false and reg_repeater is not empty.
RepeaterChoice chooseRepeater(bool csak_sajat_rep, const std::string& reg_repeater,
                              const std::string& reg_rep_key, const std::string& tarnwick_repeater,
                              const std::string& pr_repeater,
                              const std::function<bool(const std::string&)>& test_repeater);

// True when the upper-cased host contains publicSuffix (not when the suffix is empty) or the
// host is the broker's repeater (ignoring case).
bool isRepeaterPublic(std::string_view host, std::string_view tarnwick_repeater,
                      std::string_view publicSuffix);
// The same with the suffix built into the program.
bool isRepeaterPublic(std::string_view host, std::string_view tarnwick_repeater);

}  // namespace broker
