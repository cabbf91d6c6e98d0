// Why a session that was running ended, told from the error that ended it, and the sentence
// the remote-screen window's notice gives for it.
#pragma once

#include <string>
#include <string_view>

#include "core/broker/SessionEnder.h"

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
// or from the repeater: both look the same on this side, so it names both unless the broker
// said who it was (endedBy).
std::string endingText(EndCause cause, bool viaRepeater,
                       broker::SessionEnder endedBy = broker::SessionEnder::Unknown);

// What is known of a session that ended on its own, for the notice.
struct EndingFacts {
    EndCause cause = EndCause::Other;
    bool viaRepeater = false;
    // The broker's answer to who ended a session through a repeater; it may come later.
    broker::SessionEnder endedBy = broker::SessionEnder::Unknown;
    // The partner's server dropped the session right after file transfer was asked for
    // (transfer::FileTransfer::droppedWhenAsked).
    bool fileTransferRefused = false;
    // The failure as the session reported it: the product's text ("VNC connection failed!"
    // and the error on the next line), a sentence of its own ("The partner's computer stopped
    // answering."), or empty.
    std::string failure;
};

// The notice's text: what happened in the user's words first, then the failure's own text.
std::string endingNotice(const EndingFacts& facts);

// Whether the broker's answer to who ended the session could change the notice: an orderly
// close through a repeater, worded by its cause.
bool askWhoEnded(const EndingFacts& facts);

}  // namespace viewer
