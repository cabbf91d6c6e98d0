#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/broker/SessionWatch.h"
#include "support/TestSupport.h"

namespace {

using broker::SupporterState;

// Lines x11vnc 0.9.16 writes for a reverse connection that a viewer answers and then leaves.
const char* const kBeforeViewer =
    "14/12/2026 21:38:51 screen setup finished.\n"
    "14/12/2026 21:38:51 Making connection to client on host 127.0.0.1 port 5988\n"
    "14/12/2026 21:38:51 incr accepted_client=1 for 127.0.0.1:5988  sock=9\n"
    "14/12/2026 21:38:51 reverse_connect: 127.0.0.1:5988/127.0.0.1 OK\n";
const char* const kViewer =
    "14/12/2026 21:38:52 Client Protocol Version 3.8\n"
    "14/12/2026 21:38:52 Protocol version sent 3.8, using 3.8\n"
    "14/12/2026 21:38:52 client_set_net: 127.0.0.1  0.0002\n";
const char* const kViewerLeft =
    "14/12/2026 21:38:53 client_count: 0\n"
    "14/12/2026 21:38:53 viewer exited.\n";

class SessionWatchTest : public testing::Test {
protected:
    void append(const std::string& text) {
        // The stream closes when the function returns, so the text is in the file before the next
        // poll. Binary mode keeps each "\n" a single byte.
        std::ofstream out(m_path, std::ios::binary | std::ios::app);
        out << text;
    }
    // Must stay above m_path, whose initialiser reads it: members are initialised in declaration
    // order.
    testing_support::TempDir m_dir;
    std::string m_path = m_dir.str() + "server.log";
};

TEST_F(SessionWatchTest, FollowsTheServerFromWaitingToConnectedToGone) {
    broker::SessionWatch watch(m_path);
    EXPECT_EQ(watch.poll(), SupporterState::Waiting);  // no file yet
    append(kBeforeViewer);
    EXPECT_EQ(watch.poll(), SupporterState::Waiting);  // connected to the helper only
    // The greeting's line arrives in two writes: only the whole line counts.
    const std::string viewer = kViewer;
    // The time stamp takes 20 characters, so this write ends after "Client Pro".
    append(viewer.substr(0, 30));
    EXPECT_EQ(watch.poll(), SupporterState::Waiting);
    append(viewer.substr(30));
    EXPECT_EQ(watch.poll(), SupporterState::Connected);
    EXPECT_EQ(watch.poll(), SupporterState::Connected);  // nothing new
    append(kViewerLeft);
    EXPECT_EQ(watch.poll(), SupporterState::Gone);
}

TEST_F(SessionWatchTest, ANewLaunchRewritingTheFileIsReadFromTheTop) {
    broker::SessionWatch watch(m_path);
    append(std::string(kBeforeViewer) + kViewer + kViewerLeft);
    EXPECT_EQ(watch.poll(), SupporterState::Gone);
    { std::ofstream(m_path, std::ios::trunc) << kViewer; }
    // The new file is shorter than what was already read, so reading on from the old position
    // would find nothing and leave the state at Gone.
    EXPECT_EQ(watch.poll(), SupporterState::Connected);
}

// The helper's lines about the viewer's silence move only a supporter who is there: lost and
// back again; leaving and a new greeting end a lost connection as they end a running one.
TEST(SessionWatchLineTest, TheHelpersSilenceLinesMarkALostConnection) {
    const std::string silent = "lumora-dsm-helper: no data from the viewer for 3 s, waiting";
    const std::string back = "lumora-dsm-helper: data from the viewer again";
    struct Case {
        SupporterState before;
        std::string line;
        SupporterState after;
    };
    const Case cases[] = {
        {SupporterState::Connected, silent, SupporterState::ConnectionLost},
        {SupporterState::ConnectionLost, back, SupporterState::Connected},
        {SupporterState::ConnectionLost, silent, SupporterState::ConnectionLost},
        {SupporterState::Connected, back, SupporterState::Connected},
        {SupporterState::ConnectionLost, "14/12/2026 21:39:10 client_count: 0",
         SupporterState::Gone},
        {SupporterState::ConnectionLost, "14/12/2026 21:39:10 viewer exited.",
         SupporterState::Gone},
        {SupporterState::ConnectionLost, "14/12/2026 21:39:12 Client Protocol Version 3.8",
         SupporterState::Connected},
        {SupporterState::ConnectionLost, "14/12/2026 21:39:10 client_set_net: 127.0.0.1",
         SupporterState::ConnectionLost},
        {SupporterState::Waiting, silent, SupporterState::Waiting},
        {SupporterState::Gone, silent, SupporterState::Gone},
        {SupporterState::Gone, back, SupporterState::Gone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line + " after " + std::to_string(static_cast<int>(c.before)));
        EXPECT_EQ(broker::SessionWatch::afterLine(c.before, c.line), c.after);
    }
}

TEST(SessionWatchLineTest, ALeavingLineMeansNothingBeforeAViewerCame) {
    EXPECT_EQ(broker::SessionWatch::afterLine(SupporterState::Waiting, "client_count: 0"),
              SupporterState::Waiting);
    // Gone is not final: the next greeting leads back to Connected.
    EXPECT_EQ(broker::SessionWatch::afterLine(SupporterState::Gone, "Client Protocol Version 3.8"),
              SupporterState::Connected);
}

}  // namespace
