/*
 * Sorts a transport error's text into a cause by substring search, and words that cause for the
 * user. endingNotice builds the whole notice from the facts, using the cause's sentence only where
 * the failure text does not explain itself. askWhoEnded tells whether learning who closed the
 * session could change that wording. Nothing here keeps state, so a notice can be built again when
 * a fact arrives later.
 */
#include "core/viewer/SessionEnding.h"

#include <array>

namespace viewer {

namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

EndCause endCauseOf(std::string_view errorText) {
    if (contains(errorText, "Connection Closed Gracefully.")) return EndCause::PartnerClosed;
    // The system's "Connection timed out": sent data went unacknowledged, the network dropped.
    if (contains(errorText, "Connection timed out")) return EndCause::ConnectionBroken;
    // Must follow the test above: "Connection timed out" also contains "timed out" and would come
    // out as NoAnswer.
    if (contains(errorText, "timed out")) return EndCause::NoAnswer;
    static constexpr std::array<std::string_view, 6> kBroken = {
        "Connection reset by peer", "Broken pipe",    "connection abort", "No route to host",
        "Network is unreachable",   "Network is down"};
    for (std::string_view broken : kBroken)
        if (contains(errorText, broken)) return EndCause::ConnectionBroken;
    return EndCause::Other;
}

std::string endingText(EndCause cause, bool viaRepeater, broker::SessionEnder endedBy) {
    switch (cause) {
        case EndCause::PartnerClosed:
            // endedBy counts only through a repeater; Unknown falls through to the sentence naming
            // both.
            if (!viaRepeater || endedBy == broker::SessionEnder::Partner)
                return "Your partner ended the session.";
            if (endedBy == broker::SessionEnder::Repeater)
                return "The repeater closed the session.";
            return "Your partner ended the session, or the repeater closed it.";
        case EndCause::ConnectionBroken:
            return "The network connection to the partner was lost.";
        case EndCause::NoAnswer:
            return "The partner's computer stopped answering.";
        case EndCause::Other:
            break;
    }
    return "The connection to the partner was closed: the partner's program has ended, or the "
           "network failed.";
}

std::string endingNotice(const EndingFacts& facts) {
    std::string text;
    if (facts.failure.empty()) {
        // endedBy is not passed, since the sentence for Other does not depend on it.
        text = endingText(EndCause::Other, facts.viaRepeater);
    } else if (facts.failure.starts_with("VNC ")) {
        // The product's failure text says that it failed, not why: the cause comes first.
        text = endingText(facts.cause, facts.viaRepeater, facts.endedBy) + "\n\n" + facts.failure;
    } else {
        text = facts.failure;
    }
    if (facts.fileTransferRefused)
        text =
            "The partner's computer does not allow file transfer, and its screen-sharing "
            "program ended the session when it was asked.\n\n" +
            text;
    return text;
}

bool askWhoEnded(const EndingFacts& facts) {
    // The same "VNC " prefix as in endingNotice, the only branch where endedBy reaches the text;
    // change both together.
    return facts.cause == EndCause::PartnerClosed && facts.viaRepeater &&
           facts.failure.starts_with("VNC ");
}

}  // namespace viewer
