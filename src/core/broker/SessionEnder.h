// Who ended a session through a repeater, as the broker's records tell it: the supported
// person (its program said so before ending the screen sharing) or the repeater (its idle
// time-out or its stop). The words are those of LUMORA_ADMIN_SESSION_END's answer.
#pragma once

#include <string_view>

namespace broker {

enum class SessionEnder {
    Unknown,   // no record of it (a closed connection, an older broker, no answer)
    Partner,   // the supported person ended it
    Repeater,  // the repeater closed it
};

inline constexpr std::string_view sessionEnderWord(SessionEnder who) {
    switch (who) {
        case SessionEnder::Partner:
            return "PARTNER";
        case SessionEnder::Repeater:
            return "REPEATER";
        case SessionEnder::Unknown:
            break;
    }
    return "UNKNOWN";
}

// Anything but the two known words is Unknown.
inline constexpr SessionEnder sessionEnderOf(std::string_view word) {
    if (word == "PARTNER") return SessionEnder::Partner;
    if (word == "REPEATER") return SessionEnder::Repeater;
    return SessionEnder::Unknown;
}

}  // namespace broker
