// Why a session that was running ended, told from the error that ended it, and the sentence
// the remote-screen window's notice gives for it.
#pragma once

#include <string>
#include <string_view>

namespace viewer {

enum class EndCause {
    PartnerClosed,     // the far end closed the connection in order
    ConnectionBroken,  // the connection was reset or the network failed on the way
    NoAnswer,          // the partner's side went silent until a time-out
    Other,             // anything else (a protocol error, a local failure)
};

// The cause behind the text of a transport error (net::SocketError's texts and the system's
// error texts it carries).
EndCause endCauseOf(std::string_view errorText);

// What the notice says first. Through a repeater, an orderly close can come from the partner
// or from the repeater: both look the same on this side.
std::string endingText(EndCause cause, bool viaRepeater);

}  // namespace viewer
