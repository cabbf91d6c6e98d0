// The supported person's view of a running session: follows the output the screen-sharing
// server (x11vnc, run by the helper) writes into a file and tells whether a supporter is
// connected. Owned by the main window's session panel; UI thread only. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace broker {

enum class SupporterState {
    Waiting,    // the server runs; no viewer has spoken RFB to it yet
    Connected,  // a viewer reached the server through the repeater
    Gone,       // that viewer has left
};

class SessionWatch {
public:
    // outputFile: the file the launcher sends the server's output to.
    explicit SessionWatch(std::string outputFile);

    // Reads what was added to the file since the last call (a missing file is no news) and
    // returns the state after it.
    SupporterState poll();
    SupporterState state() const { return m_state; }

    // The state after one line of the server's output: "Client Protocol Version" means a
    // viewer answered the server's greeting, "client_count: 0" and "viewer exited." that it
    // left.
    static SupporterState afterLine(SupporterState state, std::string_view line);

private:
    std::string m_path;
    uint64_t m_offset = 0;  // bytes of the file already read
    std::string m_partial;  // the last line read without its end
    SupporterState m_state = SupporterState::Waiting;
};

}  // namespace broker
