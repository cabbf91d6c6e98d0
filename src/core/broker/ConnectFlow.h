// Rules of the supporter's "Connect to partner" flow that need no window or network: the ID
// box text, the ID check and its message, the repeater choice and whether a repeater is a
// public one. Free functions without state; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <cstdint>

namespace broker {

// The ID box's text after a change: digits only, at most nine, grouped "123 456 789"
// (blanks after the third and sixth digit).
std::string formatConnectionId(std::string_view text);

// Whether a typed character may enter the ID box: digits only (0 stands for a key without a
// character, which passes).
bool idBoxAcceptsChar(char32_t ch);

// The ID the box holds: its text without "-" and blanks.
std::string connectionIdFromBox(std::string_view text);

// "Error! The length of the connection number is not 9 characters." in the language language
// (DE, ES, FR, IT, HU; English for any other).
std::string idLengthMessage(std::string_view language);

// The message to show for an ID of the wrong length, or nothing when it has nine characters.
std::optional<std::string> checkConnectionId(std::string_view id, std::string_view language);

inline constexpr const char* kRepeaterMissingMessage =
    "Error! The repeater is missing. (network problem?)";

// The broker's answer ID_BUSY: the partner is in a session with another supporter.
inline constexpr const char* kPartnerBusyMessage =
    "Your partner is already in a support session. Try again when it has ended.";

struct RepeaterChoice {
    std::string repeaterHost;  // empty: show kRepeaterMissingMessage
    std::string repeaterKey;
    bool ownRepeater = false;  // the supporter's own repeater from the settings
};

// The own repeater (ownRepeaterHost, ownRepeaterKey) when useOwnRepeaterOnly is set or
// probeRepeater reaches it; else the broker's defaultRepeater without a key; else repeaterHost as
// it is. probeRepeater is called only when useOwnRepeaterOnly is false and ownRepeaterHost is not
// empty.
RepeaterChoice chooseRepeater(bool useOwnRepeaterOnly, const std::string& ownRepeaterHost,
                              const std::string& ownRepeaterKey, const std::string& defaultRepeater,
                              const std::string& repeaterHost,
                              const std::function<bool(const std::string&)>& probeRepeater);

// True when the upper-cased host contains publicSuffix (not when the suffix is empty) or the
// host is the broker's repeater (ignoring case).
bool isRepeaterPublic(std::string_view host, std::string_view defaultRepeater,
                      std::string_view publicSuffix);
// The same with the suffix built into the program.
bool isRepeaterPublic(std::string_view host, std::string_view defaultRepeater);

}  // namespace broker

namespace broker {

enum class LinkState;
struct LinkStatus;

// Where the supporter's latest "Connect to partner" stands.
enum class ConnectPhase {
    Idle,          // nothing asked yet
    AskingBroker,  // the request is on its way to the broker, or the broker is being reached
    Connecting,    // the broker said ID_OK: the remote-screen window connects
    Connected,     // the partner's screen is shown
    Ended,         // cancelled, refused, failed or closed
};

// Whether "Connect to partner" may be pressed: never while a request is under way (asking
// the broker, connecting), nor while the link has failed or is being set up; always in the
// end states and while a session runs (another partner may be helped).
bool connectAllowed(ConnectPhase phase, LinkState link);

// The main window's status line under the ID box for the link's state; nowMs on the same
// clock as status.retryAtMs. Empty when there is nothing to say (idle).
std::string linkStatusText(const LinkStatus& status, int64_t nowMs);

}  // namespace broker
