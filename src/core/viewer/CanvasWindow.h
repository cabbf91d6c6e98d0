// What a remote-screen session (Session) reports to the window that shows it: progress
// texts, the desktop's size, repaints, the end of the connecting phase, the connection
// information text and how a failed session ends. Every method runs on the UI thread: the
// session calls them through its util::UiDispatcher (sync), never directly from its task.
#pragma once

#include <cstdint>
#include <string>

namespace viewer {

// What the window does after a failed session: close, or try to connect again.
enum class AfterFailure { Close, Reconnect };

// One supervision tick's outcome (Session::supervise).
struct Supervision {
    enum class Action { None, KeepAliveSent, RefreshSent };
    Action action = Action::None;
    // Empty while the connection is alive; otherwise why the window should close
    // ("disconnected lastReadServerMsg", "disconnected lastRefreshRequest",
    // "disconnected isTaskCanceled").
    std::string closeReason;
    // A liveness probe went out in this tick (Session::supervise).
    bool probeSent = false;
    // Nothing has arrived from the server for Session::kConnectionLostAfterMs: the window says
    // so over the picture. The session goes on (TCP keeps retrying) and the flag clears at the
    // first tick after bytes arrive again.
    bool connectionLost = false;
};

class CanvasWindow {
public:
    virtual ~CanvasWindow() = default;

    // The progress window's status line ("Get Server Protocol Version...", the failure text).
    virtual void showStatus(const std::string& text) = 0;
    // ServerInit has arrived: size the window for a width x height desktop and take the
    // desktop name as caption. The framebuffer is created right after this returns.
    virtual void sizeToDesktop(const std::string& desktopName, int32_t width,
                               int32_t height) = 0;
    // Repaint the view from the framebuffer; the first call also shows the window.
    virtual void repaint() = 0;
    // The first rectangle has been decoded: the connecting phase is over.
    virtual void closeProgress() = 0;
    // showConnectionInfo(true, ...): show the text in an information box.
    virtual void showInfo(const std::string& text) = 0;
    // Reconnect attempts left; below 1 a failure closes the window.
    virtual int32_t reconnectCount() const = 0;
    // The session failed with text ("VNC connection failed!" or "VNC authentication failed!",
    // a line feed and the error); already shown through showStatus. next is the decision.
    virtual void sessionFailed(const std::string& text, AfterFailure next) = 0;
};

}  // namespace viewer
