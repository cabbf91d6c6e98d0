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
// the input ends (inputFd) or the session does. Throws util::Error with the session's failure.
void runChat(viewer::HeadlessSession& session, int32_t startTimeoutMs, int inputFd,
             std::FILE* out);

}  // namespace cli
