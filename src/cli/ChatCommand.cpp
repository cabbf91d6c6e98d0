#include "cli/ChatCommand.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "core/chat/ChatChannel.h"
#include "core/util/Errors.h"
#include "core/util/Strings.h"
#include "core/util/UiDispatcher.h"
#include "core/viewer/HeadlessClient.h"

namespace cli {

namespace {

constexpr int kPollMs = 200;
// How long the server may take to answer the update request that follows the chat.
constexpr int kRoundTripMs = 10000;

// Prints the partner's lines; called on the session task.
class Printer : public chat::ChatObserver {
public:
    Printer(chat::ChatChannel& channel, std::FILE* out) : m_channel(channel), m_out(out) {}
    void textReceived(const std::string& text) override {
        std::scoped_lock lock(m_lock);
        std::fprintf(m_out, "%s\n",
                     util::visibleText(chat::chatLine(m_channel.partnerName(20), text)).c_str());
        std::fflush(m_out);
    }
    void partnerClosed() override {
        std::scoped_lock lock(m_lock);
        std::fprintf(m_out, "(%s closed the chat)\n",
                     util::visibleText(m_channel.partnerName(20)).c_str());
        std::fflush(m_out);
    }

private:
    chat::ChatChannel& m_channel;
    std::FILE* m_out;
    std::mutex m_lock;
};

}  // namespace

void runChat(viewer::HeadlessSession& session, int32_t startTimeoutMs, int inputFd,
             std::FILE* out) {
    util::ImmediateDispatcher ui;
    chat::ChatChannel channel(ui);
    Printer printer(channel, out);
    channel.setObserver(&printer);
    session.registerMessageHandler(11, channel);
    session.start(startTimeoutMs);
    channel.sendOpened();

    size_t linesSent = 0;
    std::string pending;
    char buffer[4096];
    bool inputEnded = false;
    while (!inputEnded && !session.ended()) {
        pollfd p{inputFd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollMs);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = ::read(inputFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            inputEnded = true;
        } else {
            pending.append(buffer, static_cast<size_t>(n));
        }
        // Whole lines go out as the window sends them; the rest waits for its line feed.
        const size_t lastBreak = pending.find_last_of('\n');
        if (lastBreak == std::string::npos && !inputEnded) continue;
        const size_t cut = inputEnded ? pending.size() : lastBreak + 1;
        for (const std::string& line : chat::typedLines(pending.substr(0, cut))) {
            if (channel.sendText(line + "\n")) ++linesSent;
        }
        pending.erase(0, cut);
    }
    if (!session.ended()) {
        channel.sendClosed();
        channel.sendFinished();
    }
    // The server answers the update request only after reading every chat message before it,
    // so a server that closes on them (or on the close messages) is caught here too.
    const bool read = linesSent > 0 && !session.ended() && session.roundTrip(kRoundTripMs);
    const bool ended = session.ended();
    const std::string failure = session.failure();
    // The close messages leave before the connection does.
    session.stop();
    channel.setObserver(nullptr);
    if (ended && !failure.empty()) throw util::Error(failure);
    if (linesSent == 0) return;
    if (ended) throw util::Error("The partner's server closed the connection during the chat");
    if (!read) throw util::Error("The partner's server did not answer: the chat may be lost");
    if (!channel.partnerShowsChat()) {
        throw util::Error("The partner's server shows no chat: nothing was delivered");
    }
}

}  // namespace cli
