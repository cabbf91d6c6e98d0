// lumora-cli chat: a text chat with the partner over a session of its own. Lines read from
// input are sent as the chat window sends them; the partner's lines are printed in the window's
// line format as they arrive; the end of input closes the chat as closing the window does.
#pragma once

#include <cstdint>
#include <cstdio>

namespace viewer {
class HeadlessSession;
}

namespace cli {

// Registers a chat channel with session (not started yet), starts it and runs the chat until
// the input ends (inputFd) or the session does, then makes sure the server read what was sent.
// Throws util::Error with the session's failure, or when lines were sent and the partner's
// server closed, did not answer or shows no chat (ChatChannel::partnerShowsChat).
void runChat(viewer::HeadlessSession& session, int32_t startTimeoutMs, int inputFd, std::FILE* out);

}  // namespace cli
