// The supported person's view of a running session: follows the output the screen-sharing
// server (x11vnc) and the DSM helper in front of it write into one file and tells whether a
// supporter is connected and still heard from. Owned by the main window's session panel; UI
// thread only. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace broker {

enum class SupporterState {
    Waiting,         // the server runs; no viewer has spoken RFB to it yet
    Connected,       // a viewer reached the server through the repeater
    ConnectionLost,  // that viewer is still connected but nothing has come from it for a while
    Gone,            // that viewer has left
};

// The DSM helper's lines on standard error while it relays: nothing has come from the viewer
// for its silence limit, and data comes again.
inline constexpr std::string_view kViewerSilentLine =
    "lumora-dsm-helper: no data from the viewer for 3 s, waiting";
inline constexpr std::string_view kViewerBackLine = "lumora-dsm-helper: data from the viewer again";

class SessionWatch {
public:
    // outputFile: the file the launcher sends the server's output to.
    explicit SessionWatch(std::string outputFile);

    // Reads what was added to the file since the last call (a missing file is no news) and
    // returns the state after it.
    SupporterState poll();
    SupporterState state() const { return m_state; }

    // The state after one line of the output: "Client Protocol Version" means a viewer
    // answered the server's greeting, "client_count: 0" and "viewer exited." that it left, the
    // helper's kViewerSilentLine that it went silent and kViewerBackLine that it speaks again.
    static SupporterState afterLine(SupporterState state, std::string_view line);

private:
    std::string m_path;
    uint64_t m_offset = 0;  // bytes of the file already read
    std::string m_partial;  // the last line read without its end
    SupporterState m_state = SupporterState::Waiting;
};

}  // namespace broker
