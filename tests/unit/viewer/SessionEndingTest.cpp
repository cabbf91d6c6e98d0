#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "core/net/TcpClient.h"
#include "core/viewer/SessionEnding.h"

namespace {

enum class FarEnd { ClosesInOrder, Resets, FallsSilent };

struct Ending {
    std::string readError;    // what the client's read failed with
    std::string closeReason;  // what the client kept of the peer's close afterwards
};

// Connects a client to a loopback listener, lets the accepted side leave as `how` says and
// reads until that fails.
Ending endingWhenFarEnd(FarEnd how) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);

    net::TcpClient client;
    client.setHost("127.0.0.1");
    client.setPort(ntohs(address.sin_port));
    client.setReadTimeoutMs(300);
    client.connect();
    const int far = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (how == FarEnd::Resets) {
        const linger abortive{1, 0};
        ::setsockopt(far, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    if (how != FarEnd::FallsSilent) ::close(far);
    Ending ending{"<no error>", ""};
    try {
        client.readBytes(1);
    } catch (const std::exception& e) {
        ending.readError = e.what();
    }
    ending.closeReason = client.peerCloseReason();
    if (how == FarEnd::FallsSilent) ::close(far);
    return ending;
}

TEST(SessionEndingTest, TellsTheCauseFromTheErrorOfARealConnection) {
    struct Case {
        const char* name;
        FarEnd how;
        viewer::EndCause cause;
    };
    const Case cases[] = {
        {"the far end closes in order", FarEnd::ClosesInOrder, viewer::EndCause::PartnerClosed},
        {"the far end resets the connection", FarEnd::Resets, viewer::EndCause::ConnectionBroken},
        {"the far end stays silent", FarEnd::FallsSilent, viewer::EndCause::NoAnswer},
    };
    for (const Case& c : cases) {
        const Ending ending = endingWhenFarEnd(c.how);
        EXPECT_EQ(viewer::endCauseOf(ending.readError), c.cause)
            << c.name << ": " << ending.readError;
        // The session's loop notices a closed socket without reading ("disconnected"): the
        // reason the socket kept must tell the same cause.
        if (c.how != FarEnd::FallsSilent) {
            EXPECT_EQ(viewer::endCauseOf(ending.closeReason), c.cause)
                << c.name << ": " << ending.closeReason;
        }
    }
    // A network that drops the packets ends in the system's time-out of unacknowledged data,
    // which is not the partner falling silent.
    EXPECT_EQ(viewer::endCauseOf(std::strerror(ETIMEDOUT)), viewer::EndCause::ConnectionBroken);
    EXPECT_EQ(viewer::endCauseOf("Unknown RFB server message 99"), viewer::EndCause::Other);
}

TEST(SessionEndingTest, EachCauseHasItsOwnSentence) {
    std::set<std::string> texts;
    for (const auto cause : {viewer::EndCause::PartnerClosed, viewer::EndCause::ConnectionBroken,
                             viewer::EndCause::NoAnswer, viewer::EndCause::Other})
        texts.insert(viewer::endingText(cause, false));
    EXPECT_EQ(texts.size(), 4u);
    // Through a repeater an orderly close may be the repeater's: the sentence does not blame
    // the partner alone.
    EXPECT_NE(viewer::endingText(viewer::EndCause::PartnerClosed, true).find("repeater"),
              std::string::npos);
}

// The broker's answer names who ended an orderly close through a repeater, and only that;
// a server that dropped the session for a file-transfer request says so before the rest.
TEST(SessionEndingTest, TheNoticeNamesWhoEndedAndAFileTransferRefusalFirst) {
    using broker::SessionEnder;
    using viewer::EndCause;
    const std::string failed = "VNC connection failed!\nConnection Closed Gracefully.";
    const std::string refused =
        "The partner's computer does not allow file transfer, and its screen-sharing program "
        "ended the session when it was asked.\n\n";
    struct Case {
        const char* name;
        viewer::EndingFacts facts;
        std::string notice;
        bool asks;
    };
    const Case cases[] = {
        {"no answer yet",
         {EndCause::PartnerClosed, true, SessionEnder::Unknown, false, failed},
         "Your partner ended the session, or the repeater closed it.\n\n" + failed,
         true},
        {"the partner said so",
         {EndCause::PartnerClosed, true, SessionEnder::Partner, false, failed},
         "Your partner ended the session.\n\n" + failed,
         true},
        {"the repeater recorded it",
         {EndCause::PartnerClosed, true, SessionEnder::Repeater, false, failed},
         "The repeater closed the session.\n\n" + failed,
         true},
        {"no repeater in between",
         {EndCause::PartnerClosed, false, SessionEnder::Repeater, false, failed},
         "Your partner ended the session.\n\n" + failed,
         false},
        {"a broken connection stays broken",
         {EndCause::ConnectionBroken, true, SessionEnder::Partner, false, failed},
         "The network connection to the partner was lost.\n\n" + failed,
         false},
        {"the window's own sentence",
         {EndCause::PartnerClosed, true, SessionEnder::Partner, false,
          "The partner's computer stopped answering."},
         "The partner's computer stopped answering.",
         false},
        {"file transfer refused",
         {EndCause::PartnerClosed, false, SessionEnder::Unknown, true, failed},
         refused + "Your partner ended the session.\n\n" + failed,
         false},
        {"file transfer refused through a repeater",
         {EndCause::PartnerClosed, true, SessionEnder::Unknown, true, failed},
         refused + "Your partner ended the session, or the repeater closed it.\n\n" + failed,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(viewer::endingNotice(c.facts), c.notice);
        EXPECT_EQ(viewer::askWhoEnded(c.facts), c.asks);
    }
}

}  // namespace
