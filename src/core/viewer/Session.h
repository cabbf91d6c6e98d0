// One remote-screen session: the session task (connect, handshake, ServerInit, pixel format
// and encodings, then the message loop over the server's messages, RFC 6143 §7.3-§7.6), the
// framebuffer the decoders draw into, supervision (keep-alive, refresh, silence), the status
// text, the colour model and the encoding choice. Owned by the remote-screen window or the
// headless client; a reconnect uses a new Session.
// Threads: the session task (a std::jthread owned here) runs the protocol and reaches the
// window only through ui.sync / ui.post and CanvasWindow. The window's calls below run on the
// UI thread unless they say otherwise; the framebuffer is shared under its own lock.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "core/util/Errors.h"
#include "core/viewer/CanvasWindow.h"
#include "core/viewer/ColorModel.h"
#include "core/viewer/Framebuffer.h"
#include "core/viewer/SessionEnding.h"
#include "core/viewer/SessionRecorder.h"
#include "core/viewer/SessionStats.h"
#include "core/viewer/UpdateDecoder.h"

class ConnectionRecord;
namespace rfb {
class Connection;
}  // namespace rfb
namespace net {
class TcpClient;
}
namespace rfb {
class Activity;
class ByteSink;
}  // namespace rfb
namespace util {
class Clock;
class UiDispatcher;
}  // namespace util

namespace viewer {

class ServerMessageHandler;

// The server's desktop, for key mapping (InputTranslation).
struct DesktopKind {
    bool isUnix = false;
    bool isMac = false;
};

class Session {
public:
    // activity may be null (no clipboard). ui, activity and sock are not owned; they must
    // outlive this object. Opens no connection.
    Session(util::UiDispatcher& ui, rfb::Activity* activity, net::TcpClient& sock);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    static constexpr int64_t kKeepAliveIntervalMs = 15000;
    static constexpr int64_t kRefreshAfterMs = 15000;
    static constexpr int64_t kSilenceLimitMs = 900000;
    // Liveness: a probe after this long without a byte from the server or without one sent to
    // it (at most one probe in this time), and the connection counts as lost after
    // kConnectionLostAfterMs without a byte from it.
    static constexpr int64_t kProbeAfterMs = 1000;
    static constexpr int64_t kConnectionLostAfterMs = 3000;

    // --- Before start ---------------------------------------------------------------------
    // 0-9; outside that range no JPEG quality level is offered.
    void setJpegQuality(int32_t quality) { m_jpegQuality = quality; }
    // Asked on the session task when the server wants a password and the record has none.
    void setPasswordPrompt(std::function<std::string()> ask) { m_askPassword = std::move(ask); }
    // Server messages of this type go to handler (not owned; must outlive the session), e.g.
    // file transfer (7) or chat (11). Throws "Server message <n> is read by the session" for
    // the types the loop reads itself (0-3, 13, 80), and "The session has already been
    // started" after start.
    void registerMessageHandler(int32_t type, ServerMessageHandler& handler);

    // --- Life cycle -------------------------------------------------------------------------
    // Starts the session task. conn, window and clock are not owned and must outlive this
    // object. Once per object.
    void start(ConnectionRecord& conn, CanvasWindow& window, util::Clock& clock);
    // Ends the loop and closes the connection so that a blocked read returns. Any thread. A
    // session ended this way reports no failure.
    void close();
    // close, and marks the task cancelled (supervise then answers a close reason).
    void cancel();
    // Cancels, closes and joins the task. With a dispatcher that blocks (Qt), call it on the
    // UI thread only once waitForEnd(0) is true, since the task may be waiting in ui.sync. The
    // destructor calls it.
    void stop();
    // Until the session task has returned; false on time-out. Any thread.
    bool waitForEnd(int timeoutMs);
    bool finished() const { return m_taskComplete; }
    // For the command-line client and tests: until count framebuffer updates were decoded and
    // answered (or the task ended); false on time-out. Any thread.
    bool waitForFramebufferUpdates(int32_t count, int timeoutMs);
    int32_t framebufferUpdatesDone() const;

    // --- What the window reads ---------------------------------------------------------------
    // The framebuffer with the soft cursor; paint from framebuffer().view(). Any thread.
    Framebuffer& framebuffer() { return m_fb; }
    // The TCP connection was made (a protocol object reached the server).
    bool reachedServer() const { return m_reachedServer; }
    // Why the session failed, set before the window hears of the failure; Other until then.
    EndCause endCause() const { return m_endCause; }
    // In the normal protocol phase and not closed: input may be sent.
    bool protocolReady() const;
    // The server's desktop as ServerInit named it; the defaults until ServerInit is read.
    DesktopKind desktop() const;
    // The first repaint after an update has run.
    bool frameShown() const { return m_frameShown; }
    // True once after the desktop size changed.
    bool takeResized() { return m_resized.exchange(false); }
    // Milliseconds (the clock's) of the last server message; 0 before the first.
    int64_t lastServerMessageMs() const { return m_lastReadServerMsg; }
    bool keepAliveSeen() const { return m_lastKeepAliveRecv > 0; }
    // A refresh was sent and no server message has answered it yet.
    bool refreshOutstanding() const { return m_lastRefreshRequest > 0; }
    // The encoding of the last pixel rectangle (0 before the first).
    int32_t lastEncoding() const { return m_lastEncoding; }
    // Cursor position updates from the server are ignored: the window moves the soft cursor
    // with the local pointer.
    bool cursorUpdatesIgnored() const { return m_ignoreCursorUpdates; }
    // True while the file-transfer window is shown and a file is being received or sent.
    bool isFileTransfer() const;
    bool isColorModel(ColorModelKind cm) const;
    int32_t preferredEncoding() const;
    std::string statusText() const;
    // Desktop name, size, encoding, colours and (showHost) host, repeater ID, DSM state,
    // connected time and byte counts; shown through window.showInfo when show. Empty until
    // ServerInit has been read.
    std::string connectionInfo(bool show, bool showHost);

    // The live quality figures (SessionStats); all zero before start. Any thread.
    SessionFigures figures();
    // The window painted a frame of this session in paintUs microseconds. UI thread.
    void framePainted(int64_t paintUs);

    // Supervision (the window's 200 ms timer): keep-alive every 15 s once the server sent
    // one, else an incremental refresh after 15 s of silence; closeReason after 900 s of
    // silence, an unanswered refresh or a cancelled task. Once the loop runs, also liveness:
    // bytes that arrived or left since the last tick (the socket's counts) count as traffic;
    // after kProbeAfterMs without traffic either way a probe (a non-incremental update request
    // for the pixel at 0,0, which every server answers) goes out, so that silence means
    // something even on a still screen, and connectionLost is set after
    // kConnectionLostAfterMs without a byte from the server. Call it from one thread only.
    Supervision supervise();
    // Liveness alone, for a session without a window (the headless client's): the probe of
    // supervise when the line is quiet; true when one went out. Same one-thread rule.
    bool probeIfQuiet();

    // --- What the window asks for (no-ops before protocolReady, unless said) --------------------
    void sendKey(int32_t keysym, int32_t metaState, bool down);
    void sendPointer(int32_t x, int32_t y, int32_t modifiers, int32_t mask, bool buttonUp);
    void sendClipboard(const std::string& text);
    // Modifier keys the server still holds pressed for us; releaseModifiers lets them go.
    bool modifiersHeld() const;
    void releaseModifiers();
    // The menu's refresh: a full (non-incremental) update request, or an incremental one when
    // incremental; counts as an outstanding refresh for supervision.
    void requestRefresh(bool incremental);
    void requestUpdate(bool incremental);
    // Stored, and sent at once when the list changes.
    void setEncoding(int32_t encoding);
    // Applied between updates (SetPixelFormat).
    void setColorModel(const ColorModel& cm);
    // UltraVNC server-input toggle; false when not sent.
    bool sendServerInput(bool enabled);
    void sendSingleWindow(int32_t x, int32_t y);
    void sendKeepAlive();
    // The local pointer moved (desktops whose cursor the server does not send).
    void moveLocalCursor(int32_t x, int32_t y) { m_fb.moveCursor(x, y); }
    // Set while the window's file-transfer window is visible. Updates pause only while a file
    // is transferred with it visible (it is throttled otherwise); an open window by itself, or
    // an open chat, does not stop the picture.
    void setFileTransferVisible(bool visible) { m_fileTransferVisible = visible; }
    // The picture is paused: the next update request waits until no file is transferred.
    bool updatesHeld() const { return m_updatesHeld; }

    // --- Headless recording (session task, from CanvasWindow::sizeToDesktop or repaint) ------
    struct StreamFraming {
        bool dsmFraming = false;
        bool dsmStreaming = false;
    };
    StreamFraming streamFraming() const;
    // Empty until ServerInit has been read. Any thread.
    std::string desktopName() const;
    // Every byte read from here on goes to tap too (null: none). Not owned.
    void setStreamTap(rfb::ByteSink* tap);

    // --- Recording from the window (any thread) -----------------------------------------------
    // Starts recording into path (SessionRecorder) and asks for a full update; no-op before
    // protocolReady. Stop, state and errors through recorder().
    void startRecording(const std::string& path, const std::string& partnerId);
    SessionRecorder& recorder() { return m_recorder; }
    // The decoding state for a recording's keyframe (offset 0); session task only, between
    // messages.
    ReplayState recordingState();

private:
    void sessionTask(std::stop_token stop) noexcept;
    void sessionBody();
    void connectAndAuthenticate();
    void doProtocolInitialisation();
    void processNormalProtocol();
    void runLoop();
    void readFramebufferUpdate();
    void decodeRect(const RectHeader& rect);
    void newFramebufferSize(int32_t w, int32_t h);
    bool applyPixelFormat();
    void sendEncodings(bool autoSelectOnly);
    // Every update request goes out here or in sendProbe, so that the figures see when it
    // left.
    void sendUpdateRequest(bool incremental);
    void sendProbe();
    // supervise's liveness part: traffic stamps, the probe, connectionLost.
    void superviseLiveness(int64_t t, Supervision& result);
    void reportFailure(const std::string& errmsg, util::ErrorKind kind);
    void noteEndCause(const std::string& errmsg);
    void setStatus(const std::string& text);
    void refreshStatus();
    void postRepaint();
    void repaint();
    int64_t now() const;
    void noteProgress(bool updateDone, bool taskDone);
    // What a recording begun now starts from (session task, between messages).
    RecordingHeader recordingHeader() const;

    util::UiDispatcher& m_ui;           // not owned
    rfb::Activity* m_activity;          // not owned; may be null
    net::TcpClient& m_sock;             // not owned
    ConnectionRecord* m_conn = nullptr;  // not owned
    CanvasWindow* m_window = nullptr;   // not owned
    util::Clock* m_clock = nullptr;     // not owned
    // Before m_rfb: the transport's tap may point to it until the task ends.
    SessionRecorder m_recorder;
    std::unique_ptr<rfb::Connection> m_rfb;
    Framebuffer m_fb;
    std::unique_ptr<SessionStats> m_stats;  // made by start, before the task; never replaced
    UpdateDecoder m_decoders;                             // session task
    std::map<int32_t, ServerMessageHandler*> m_handlers;  // set before start; not owned

    std::atomic<bool> m_maintainConnection{true};
    std::atomic<bool> m_taskCanceled{false};
    std::atomic<bool> m_taskComplete{false};
    std::atomic<bool> m_frameShown{false};
    std::atomic<bool> m_resized{false};
    std::atomic<bool> m_reachedServer{false};
    std::atomic<EndCause> m_endCause{EndCause::Other};
    // Set once m_rfb exists for good: from then on other threads may use it.
    std::atomic<bool> m_rfbReady{false};
    std::atomic<bool> m_fileTransferVisible{false};
    std::atomic<bool> m_updatesHeld{false};  // an update request waits for a transfer's end
    // Time stamps, the clock's milliseconds; 0 = never.
    std::atomic<int64_t> m_lastKeepAliveSend{0};
    std::atomic<int64_t> m_lastKeepAliveRecv{0};  // 0: the server never sent one
    std::atomic<int64_t> m_lastReadServerMsg{0};
    std::atomic<int64_t> m_lastRefreshRequest{0};  // 0: no refresh outstanding
    // Set by the task once the loop has sent its first update request: from then on a probe
    // cannot come before the pixel format.
    std::atomic<bool> m_loopRunning{false};

    // Liveness, supervise's own (one thread): the socket's counts at the last tick that saw
    // them move, and the clock's milliseconds of that tick; 0 = not yet seen.
    uint64_t m_receivedAtTick = 0;
    uint64_t m_sentAtTick = 0;
    int64_t m_lastArrivalMs = 0;
    int64_t m_lastSendMs = 0;
    int64_t m_lastProbeMs = 0;

    // Fixed before start:
    bool m_useCopyRect = true;
    bool m_requestCursorUpdates = true;
    bool m_ignoreCursorUpdates = false;
    int32_t m_compressLevel = 6;
    int32_t m_jpegQuality = 8;
    std::function<std::string()> m_askPassword;
    ColorModelKind m_startModel = C256;  // the connection's colour model at start

    std::atomic<int32_t> m_lastEncoding{0};  // written by the session task
    // Session task only:
    bool m_progressClosed = false;
    std::stop_token m_taskStop;

    mutable std::mutex m_colorLock;
    // Guarded by m_colorLock (the task also reads m_colorModel without it, being its only
    // writer):
    std::unique_ptr<ColorModel> m_pendingColorModel;  // null when no change is pending
    ColorModel m_colorModel{CNIL};                    // the model in force

    mutable std::mutex m_encodingsLock;
    // Guarded by m_encodingsLock:
    int32_t m_preferredEncoding = -1;
    std::array<int32_t, 20> m_encodingsSaved{};
    int32_t m_nEncodingsSaved = 0;

    mutable std::mutex m_statusLock;
    // Guarded by m_statusLock; the desktop's details are copied from ServerInit once it has
    // been read, so that other threads never read the connection's while the task writes them.
    std::string m_status;
    bool m_serverInitRead = false;
    std::string m_desktopName;
    DesktopKind m_desktopKind;

    mutable std::mutex m_progressLock;
    std::condition_variable m_progressChanged;
    // Guarded by m_progressLock:
    int32_t m_updatesDone = 0;
    bool m_taskDone = false;

    // Posted repaints hold this weakly and do nothing once it is gone.
    std::shared_ptr<Session> m_alive;
    // Last: destroyed (joined) first, while everything the task uses still exists.
    std::jthread m_task;
    struct Stopper {
        Session& session;
        ~Stopper() { session.stop(); }
    } m_stopper{*this};
};

}  // namespace viewer
