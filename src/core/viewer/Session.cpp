// The session task of viewer::Session: connect and handshake, ServerInit, pixel format and
// encodings (RFC 6143 §7.3, §7.5.1, §7.5.2), the normal-protocol loop over the server messages
// (§7.6) with the UltraVNC extensions, supervision and the window hand-over.
#include "core/viewer/Session.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <iterator>
#include <vector>

#include "core/net/TcpClient.h"
#include "core/rfb/Connection.h"
#include "core/rfb/Transport.h"
#include "core/util/Clock.h"
#include "core/util/DateTime.h"
#include "core/util/Errors.h"
#include "core/util/Log.h"
#include "core/util/Strings.h"
#include "core/util/UiDispatcher.h"
#include "core/viewer/ConnectionRecord.h"
#include "core/viewer/Handshake.h"
#include "core/viewer/ServerMessageHandler.h"

namespace viewer {

namespace {

constexpr const char* kTag = "VncCanvas";
constexpr size_t kMaxEncodings = 20;

// Server message types the loop reads itself (RFC 6143 §7.6 and the UltraVNC numbers).
constexpr int32_t kMsgFramebufferUpdate = 0;
constexpr int32_t kMsgSetColourMapEntries = 1;
constexpr int32_t kMsgBell = 2;
constexpr int32_t kMsgServerCutText = 3;
constexpr int32_t kMsgKeepAlive = 13;
constexpr int32_t kMsgPluginStreaming = 80;

// The server gets a moment after the last set-up message before the first request.
constexpr int64_t kFirstRequestPauseMs = 200;

// "1.5 KB" style sizes with one decimal.
std::string humanSize(uint64_t bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // 1536 bytes become "1.5 KB". The second condition stops at the last unit, so larger values
    // just grow in TB.
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// Hands a rectangle's bytes (header to last payload byte) to the figures when it is done.
struct CountRectangle {
    SessionStats& stats;
    rfb::Transport& in;
    int32_t encoding;
    uint64_t start;
    ~CountRectangle() { stats.rectangleRead(encoding, in.receivedBytes - start); }
};

}  // namespace

// --- Life cycle ------------------------------------------------------------------------------

Session::Session(util::UiDispatcher& ui, rfb::Activity* activity, net::TcpClient& sock)
    : m_ui(ui), m_activity(activity), m_sock(sock) {}

Session::~Session() = default;

// Handlers must be registered before start(), because the session task walks m_handlers without a
// lock. Only the pointer is kept, so the handler has to outlive the session's use of it. A second
// handler for the same type replaces the first.
void Session::registerMessageHandler(int32_t type, ServerMessageHandler& handler) {
    switch (type) {
        case kMsgFramebufferUpdate:
        case kMsgSetColourMapEntries:
        case kMsgBell:
        case kMsgServerCutText:
        case kMsgKeepAlive:
        case kMsgPluginStreaming:
            throw util::Error("Server message " + std::to_string(type) + " is read by the session");
        default:
            break;
    }
    if (m_task.joinable()) throw util::Error("The session has already been started");
    m_handlers[type] = &handler;
}

void Session::start(ConnectionRecord& conn, CanvasWindow& window, util::Clock& clock) {
    if (m_task.joinable()) throw util::Error("The session has already been started");
    // Everything the task reads is set before the thread is created at the end, so the task sees
    // it without further locking.
    m_conn = &conn;
    m_window = &window;
    m_clock = &clock;
    m_stats = std::make_unique<SessionStats>(clock);
    m_stats->noteWireTotals(m_sock.bytesReceived(), m_sock.bytesSent());
    m_startModel = conn.colorModel;
    {
        std::scoped_lock lock(m_colorLock);
        m_pendingColorModel = std::make_unique<ColorModel>(conn.colorModel);
    }
    {
        std::scoped_lock lock(m_encodingsLock);
        // -1 means that setEncoding() has not been called yet; a choice made before start() wins
        // over the connection's own. If the connection has -1 as well, sendEncodings() picks one
        // later.
        if (m_preferredEncoding == -1) m_preferredEncoding = conn.encoding;
    }
    m_maintainConnection = true;
    m_fb.setDrawing(true);
    // A non-owning handle: only its weak copies matter, to tell queued repaints we are gone.
    m_alive = std::shared_ptr<Session>(this, [](Session*) {});
    m_task = std::jthread([this](std::stop_token stop) { sessionTask(std::move(stop)); });
}

// The order matters: the flags tell the loop to end, close() ends a wait on the network, and only
// then can the join return.
void Session::stop() {
    m_taskCanceled = true;
    m_maintainConnection = false;
    m_fb.setDrawing(false);
    if (m_task.joinable()) {
        m_task.request_stop();
        close();
        m_task.join();
    }
    // After the join: the task copies the token for every repaint it queues.
    m_alive.reset();
}

void Session::close() {
    // Decoders still consume what they are reading but draw nothing from now on.
    m_maintainConnection = false;
    // Stays off for the rest of the session. Clearing m_maintainConnection just before also tells
    // reportFailure() and processNormalProtocol() that the errors that follow come from a
    // requested end.
    m_fb.setDrawing(false);
    if (m_rfbReady) {
        if (!m_rfb->closed) {
            util::logLine('v', kTag, "Closing VNC Connection");
            m_rfb->close();
        }
    } else {
        // Still connecting: the task owns the protocol object; closing the socket ends its wait.
        m_sock.close();
    }
}

// Unlike stop(), this does not wait for the task to finish.
void Session::cancel() {
    m_maintainConnection = false;
    m_taskCanceled = true;
    close();
}

void Session::sessionTask(std::stop_token stop) noexcept {
    m_taskStop = std::move(stop);
    try {
        sessionBody();
    } catch (const std::exception& e) {
        // Only the failure report itself (its log or the window) can end up here.
        try {
            // Logging may throw too, and an exception leaving this noexcept function would end the
            // program.
            util::logLine('e', kTag, std::string("session task: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            util::logLine('e', kTag, "session task: unknown error");
        } catch (...) {
        }
    }
    // Reached after a normal end and after the exceptions caught above, so waitForEnd() and
    // waitForFramebufferUpdates() are released in either case.
    m_taskComplete = true;
    noteProgress(false, true);
}

void Session::sessionBody() {
    try {
        util::logLine('d', kTag, "connectAndAuth start");
        connectAndAuthenticate();
        // Set before the initialisation, as sendEncodings() does nothing while it is false. From
        // here on close() goes through the protocol object instead of the bare socket.
        m_rfbReady = true;
        util::logLine('d', kTag, "doProtocolInit start");
        doProtocolInitialisation();
        setStatus("Downloading first frame...");
        util::logLine('d', kTag, "processNormlaProtocoll start");
        processNormalProtocol();
    } catch (const std::exception& e) {
        reportFailure(e.what(), util::errorKind(e));
    }
}

void Session::noteEndCause(const std::string& errmsg) {
    // The loop's "disconnected" says only that the socket is gone; the socket still knows
    // how, until it is closed.
    EndCause cause = endCauseOf(errmsg);
    if (cause == EndCause::Other) cause = endCauseOf(m_sock.peerCloseReason());
    m_endCause = cause;
}

void Session::reportFailure(const std::string& errmsg, util::ErrorKind kind) {
    // A close requested by the window is not a failure.
    if (!m_maintainConnection) {
        util::logLine('d', kTag, "session ended: " + errmsg);
        return;
    }
    if (m_endCause == EndCause::Other) noteEndCause(errmsg);
    close();
    std::string error = "VNC connection failed!";
    bool error_auth = false;
    if (kind == util::ErrorKind::AuthenticationRefused) {
        error = "VNC authentication failed!";
        error_auth = true;
    }
    // Failing between the TCP connection and the normal protocol is not retried either.
    if (m_reachedServer && !m_rfb->inNormalProtocol) error_auth = true;
    error += "\n" + errmsg;
    {
        std::scoped_lock lock(m_statusLock);
        m_status = error;
    }
    m_ui.sync([this, error, error_auth] {
        refreshStatus();
        const int32_t count = m_window->reconnectCount();
        util::logLine('d', kTag, "ReConnect_req: " + std::to_string(count));
        const auto next = (count < 1 || error_auth) ? AfterFailure::Close : AfterFailure::Reconnect;
        util::logLine(
            'd', kTag,
            std::string("Viewer close_req: ") + (next == AfterFailure::Close ? "true" : "false") +
                " reconnect_req: " + (next == AfterFailure::Reconnect ? "true" : "false") +
                "  count: " + std::to_string(count));
        m_window->sessionFailed(error, next);
    });
}

// --- Connecting and initialisation -----------------------------------------------------------

void Session::connectAndAuthenticate() {
    // A stop that came before the socket was opened is noticed at the next status step.
    const HandshakeEnv env{m_sock, m_activity, *m_clock, [this](const std::string& text) {
                               if (m_taskCanceled) throw util::Error("disconnected");
                               setStatus(text);
                           },
                           m_askPassword};
    if (m_taskCanceled) throw util::Error("disconnected");
    const ConnectionRecord& conn = *m_conn;
    util::logLine('i', kTag,
                  "Connecting to " + conn.address + ", port " + std::to_string(conn.port) + "...");
    m_rfb = std::make_unique<rfb::Connection>(conn.address, conn.port, m_activity, &m_sock);
    if (conn.ipv6) m_sock.setIpVersion(net::IpVersion::V6);
    m_rfb->connect();
    m_reachedServer = true;
    util::logLine('v', kTag, "Connected to server");
    handshake(*m_rfb, conn, conn.userName, conn.password, env);
}

void Session::doProtocolInitialisation() {
    viewer::doProtocolInitialisation(*m_rfb, *m_conn,
                                     [this](const std::string& text) { setStatus(text); });
    const int32_t width = m_rfb->framebufferWidth;
    const int32_t height = m_rfb->framebufferHeight;
    // The size comes from the server, so it is checked before the window or the framebuffer takes
    // it over.
    Framebuffer::checkSize(width, height);
    // Format and encodings go out before runLoop() sends the first request, so the first picture
    // already arrives in them.
    applyPixelFormat();
    sendEncodings(false);
    const std::string name = m_rfb->desktopName;
    {
        std::scoped_lock lock(m_statusLock);
        m_desktopName = name;
        m_desktopKind = {m_rfb->desktopUnix, m_rfb->desktopMac};
        // Set under the same lock as the name: connectionInfo() returns an empty text until it
        // sees this flag.
        m_serverInitRead = true;
    }
    util::logLine('i', kTag, "Desktop name is " + name);
    util::logLine('i', kTag,
                  "Desktop size is " + std::to_string(width) + " x " + std::to_string(height));
    m_ui.sync([this, name, width, height] { m_window->sizeToDesktop(name, width, height); });
    m_fb.resize(width, height);
}

// --- Colour model and encodings --------------------------------------------------------------

bool Session::applyPixelFormat() {
    // The pending model is moved out under the lock and applied without it, so setColorModel()
    // never waits for a network write. A model set in the meantime stays pending for the next
    // call. Calls come during initialisation and after an update, never between two rectangles.
    std::unique_ptr<ColorModel> pending;
    {
        std::scoped_lock lock(m_colorLock);
        pending = std::move(m_pendingColorModel);
    }
    if (!pending) return false;
    // A recording has one pixel format: it ends with what came before the change.
    if (m_recorder.active()) m_recorder.abandon(*m_rfb->transport, "The colour model changed");
    pending->setPixelFormat(CNIL, *m_rfb);
    m_fb.setPixelFormat(pending->bpp(), pending->palette());
    std::scoped_lock lock(m_colorLock);
    // Changed only once the server has been told and the framebuffer has switched, so
    // isColorModel() answers for the format in use.
    m_colorModel = ColorModel(pending->kind());
    return true;
}

void Session::setColorModel(const ColorModel& cm) {
    std::scoped_lock lock(m_colorLock);
    if (m_colorModel.kind() != CNIL && m_colorModel.kind() == cm.kind()) return;
    // Only noted here; the session task applies it after the next framebuffer update.
    m_pendingColorModel = std::make_unique<ColorModel>(cm.kind());
}

bool Session::isColorModel(ColorModelKind cm) const {
    std::scoped_lock lock(m_colorLock);
    return m_colorModel.kind() != CNIL && m_colorModel.kind() == cm;
}

void Session::sendEncodings(bool autoSelectOnly) {
    if (!m_rfbReady || !m_rfb->inNormalProtocol) return;
    using namespace encoding;
    std::vector<int32_t> encs;
    {
        std::scoped_lock lock(m_encodingsLock);
        if (m_preferredEncoding == -1) {
            m_preferredEncoding = m_startModel == C24bit ? kTight : kZRLE;
        } else if (autoSelectOnly) {
            return;
        }
        encs.push_back(m_preferredEncoding);
        // With onlyEncoding the server has the preferred encoding (and Raw, always allowed)
        // to choose from; pseudo-encodings are no pixel data and still go.
        if (!m_conn->onlyEncoding) {
            if (m_useCopyRect && m_preferredEncoding != kCopyRect) encs.push_back(kCopyRect);
            for (int32_t e : {kTight, kZRLE, kHextile, kZlib, kCoRRE, kRRE}) {
                if (e != m_preferredEncoding) encs.push_back(e);
            }
        }
        if (m_compressLevel >= 0 && m_compressLevel <= 9) {
            encs.push_back(kCompressLevel0 + m_compressLevel);
        }
        if (m_jpegQuality >= 0 && m_jpegQuality <= 9)
            encs.push_back(kQualityLevel0 + m_jpegQuality);
        if (m_requestCursorUpdates && !m_rfb->desktopUnix) {
            encs.push_back(kXCursor);
            encs.push_back(kRichCursor);
            if (!m_ignoreCursorUpdates) encs.push_back(kPointerPos);
        }
        for (int32_t e : {kLastRect, kNewFBSize, kKeepAlive, kExtendedClipboard}) {
            encs.push_back(e);
        }
        if (m_rfb->transport && m_rfb->transport->isEncrypted) encs.push_back(kPluginStreaming);
        if (encs.size() > kMaxEncodings) encs.resize(kMaxEncodings);

        const bool same = static_cast<size_t>(m_nEncodingsSaved) == encs.size() &&
                          std::equal(encs.begin(), encs.end(), m_encodingsSaved.begin());
        if (same) return;
        std::copy(encs.begin(), encs.end(), m_encodingsSaved.begin());
        m_nEncodingsSaved = static_cast<int32_t>(encs.size());
    }
    m_rfb->writeSetEncodings(encs, static_cast<int32_t>(encs.size()));
}

void Session::setEncoding(int32_t enc) {
    {
        std::scoped_lock lock(m_encodingsLock);
        if (enc == m_preferredEncoding) return;
        m_preferredEncoding = enc;
    }
    // Has no effect before the normal protocol; the new preference then goes out with the list
    // sent during initialisation.
    sendEncodings(false);
}

int32_t Session::preferredEncoding() const {
    std::scoped_lock lock(m_encodingsLock);
    return m_preferredEncoding;
}

// --- The normal-protocol loop ----------------------------------------------------------------

void Session::processNormalProtocol() {
    std::exception_ptr failure;
    for (const auto& [type, handler] : m_handlers) handler->sessionReady(*m_rfb);
    try {
        runLoop();
    } catch (const std::exception& e) {
        if (m_maintainConnection) {
            failure = std::current_exception();
            noteEndCause(e.what());
        } else {
            util::logLine('d', kTag, std::string("processNormalProtocol error: ") + e.what());
        }
    }
    // A recording keeps every whole message that came before the end.
    m_recorder.end(*m_rfb->transport);
    m_taskComplete = true;
    util::logLine('d', kTag, "Closing VNC Connection - processNormalProtocol");
    if (m_rfb) m_rfb->close();
    for (const auto& [type, handler] : m_handlers) handler->sessionEnded();
    if (failure) std::rethrow_exception(failure);
}

void Session::runLoop() {
    m_clock->sleepMs(kFirstRequestPauseMs);
    sendUpdateRequest(false);
    m_loopRunning = true;
    rfb::Transport& dsm = *m_rfb->transport;
    while (m_maintainConnection && !m_taskCanceled && !m_taskStop.stop_requested()) {
        // In encrypted mode whole messages may already sit in the ring after the peer closed.
        const bool buffered = dsm.isEncrypted && dsm.inputRing && dsm.inputRing->getUsed() > 0;
        if (!buffered && !m_sock.connected()) throw util::Error("disconnected");
        int32_t msgType = 0;
        if (!m_rfb->readServerMessageType(msgType)) {
            postRepaint();
            continue;
        }
        // A recording begins and ends at the start of a message.
        m_recorder.atMessageStart(
            dsm, msgType, [this] { return recordingHeader(); }, [this] { return recordingState(); },
            m_clock);
        m_lastReadServerMsg = now();
        m_lastRefreshRequest = 0;  // any message answers an outstanding refresh
        if (m_taskCanceled) break;

        switch (msgType) {
            case kMsgFramebufferUpdate:
                readFramebufferUpdate();
                break;
            case kMsgSetColourMapEntries:
                throw util::Error("Can't handle SetColourMapEntries message");
            case kMsgBell:
                break;
            case kMsgServerCutText:
                m_rfb->readServerCutText();
                break;
            case kMsgKeepAlive: {
                const int64_t t = now();
                m_lastKeepAliveRecv = t;
                m_lastKeepAliveSend = t;
                break;
            }
            case kMsgPluginStreaming:
                m_rfb->readRfbNotifyPluginStreamingMsg();
                break;
            default: {
                const auto handler = m_handlers.find(msgType);
                // A message nobody reads (file transfer and chat without their handlers)
                // cannot be skipped: it ends the session like any unknown type.
                if (handler == m_handlers.end()) {
                    throw util::Error("Unknown RFB message type " + std::to_string(msgType));
                }
                handler->second->handleMessage(msgType, *m_rfb);
                break;
            }
        }
        // A recording cuts its blocks here, between whole messages.
        if (dsm.tap != nullptr) dsm.tap->messageComplete();
    }
}

void Session::readFramebufferUpdate() {
    m_stats->updateBegun();
    m_rfb->readFramebufferUpdate();
    rfb::Transport& in = *m_rfb->transport;
    for (int32_t i = 0; i < m_rfb->updateNRects && !m_taskCanceled; ++i) {
        const uint64_t rectStart = in.receivedBytes;
        m_rfb->readFramebufferUpdateRectHdr();
        const RectHeader rect{m_rfb->updateRectX, m_rfb->updateRectY, m_rfb->updateRectW,
                              m_rfb->updateRectH, m_rfb->updateRectEncoding};
        const int32_t enc = rect.encoding;
        if (enc == encoding::kLastRect) break;
        const CountRectangle counted{*m_stats, in, enc, rectStart};
        if (enc == encoding::kNewFBSize) {
            newFramebufferSize(rect.w, rect.h);
            continue;
        }
        if (enc == encoding::kXCursor || enc == encoding::kRichCursor) {
            m_decoders.find(enc)->decode(rect, *m_rfb->transport, m_fb);
            util::logLine('d', kTag, "rfb.EncodingCursor");
            continue;
        }
        if (enc == encoding::kPointerPos) {
            m_fb.moveCursor(rect.x, rect.y);
            util::logLine('d', kTag, "rfb.EncodingPointerPos");
            continue;
        }
        decodeRect(rect);
        if (!m_progressClosed) {
            m_progressClosed = true;
            util::logLine('v', kTag, "hide dialog");
            m_ui.sync([this] { m_window->closeProgress(); });
        }
    }
    m_stats->updateEnded();
    m_stats->noteWireTotals(m_sock.bytesReceived(), m_sock.bytesSent());

    postRepaint();
    // A new format applies from the next update on, and that one must be complete.
    const bool formatChanged = applyPixelFormat();
    sendEncodings(true);
    // While a file is transferred the picture waits, so that the transfer has the connection;
    // supervise() asks again as soon as it has ended.
    const bool transferring = isFileTransfer();
    if (transferring) m_updatesHeld = true;
    const bool hold = !m_maintainConnection || transferring || m_taskCanceled;
    if (!hold) sendUpdateRequest(!formatChanged);
    noteProgress(true, false);
}

void Session::decodeRect(const RectHeader& rect) {
    if (encoding::carriesPayload(rect.encoding)) {
        // Kept for connectionInfo(), which shows the encoding last used for picture data.
        m_lastEncoding = rect.encoding;
        m_rfb->readDsmRectLength();
    }
    if (Decoder* decoder = m_decoders.find(rect.encoding)) {
        decoder->decode(rect, *m_rfb->transport, m_fb);
        return;
    }
    // Its data cannot be skipped, so every following byte would be misread: end here.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%04" PRIX32, static_cast<uint32_t>(rect.encoding));
    const std::string text =
        "Unknown RFB rectangle encoding " + std::to_string(rect.encoding) + " (0x" + hex + ")";
    util::logLine('e', kTag, text);
    throw util::Error(text);
}

void Session::newFramebufferSize(int32_t w, int32_t h) {
    util::logLine('v', kTag,
                  "rfb.EncodingNewFBSize rw:" + std::to_string(w) + " rh:" + std::to_string(h));
    // Checked before either the protocol object or the framebuffer changes. Both must carry the
    // same size, and the full request below then asks for the whole picture at that size.
    Framebuffer::checkSize(w, h);
    m_rfb->setFramebufferSize(w, h);
    m_fb.resize(w, h);
    m_resized = true;
    m_ui.sync([this] { repaint(); });
    sendUpdateRequest(false);
}

// --- Window hand-over ------------------------------------------------------------------------

void Session::postRepaint() {
    // stop() resets m_alive, so a repaint still queued then finds nothing to lock and is skipped.
    // The handle does not own the session: locking it shows that stop() has not got that far, but
    // does not keep the object alive.
    m_ui.post([alive = std::weak_ptr<Session>(m_alive)] {
        if (const std::shared_ptr<Session> session = alive.lock()) session->repaint();
    });
}

void Session::repaint() {
    if (m_window == nullptr) return;
    m_window->repaint();
    m_frameShown = true;
}

void Session::setStatus(const std::string& text) {
    {
        // Released before the window is told, since refreshStatus() takes the same lock through
        // statusText() and the mutex cannot be locked twice.
        std::scoped_lock lock(m_statusLock);
        m_status = text;
    }
    util::logLine('d', kTag, "vncStatus Refresh");
    m_ui.sync([this] { refreshStatus(); });
}

void Session::refreshStatus() {
    const std::string text = statusText();
    util::logLine('d', kTag, "vncStatus: " + text);
    if (m_window) m_window->showStatus(text);
}

std::string Session::statusText() const {
    std::scoped_lock lock(m_statusLock);
    return m_status;
}

std::string Session::connectionInfo(bool show, bool showHost) {
    std::string name;
    {
        std::scoped_lock lock(m_statusLock);
        // Past this test ServerInit has been read, so m_rfb exists and has a size to show.
        if (!m_serverInitRead) return "";
        name = m_desktopName;
    }
    std::string text;
    // A name such as "office:1 (main)" is shown on two lines, "office:1" and "(main)". Without a
    // bracket it stays as it is.
    const size_t paren = name.find('(');
    if (paren == std::string::npos) {
        text = name;
    } else {
        text = util::trim(name.substr(0, paren)) + "\n" + util::trim(name.substr(paren));
    }
    text += "\n" + std::to_string(m_rfb->framebufferWidth) + "x" +
            std::to_string(m_rfb->framebufferHeight);
    const std::string encodingName = encoding::name(m_lastEncoding);
    if (!encodingName.empty()) text += ", " + encodingName + " encoding";
    {
        std::scoped_lock lock(m_colorLock);
        text += ", " + m_colorModel.toString();
    }
    if (showHost && m_conn != nullptr) {
        const ConnectionRecord& c = *m_conn;
        // May be null; the figures below then read 0 and the plugin shows as not active.
        rfb::Transport* dsm = m_rfb->transport.get();
        if (!c.nickname.empty()) text = c.nickname + "\n" + text;
        text += "\n\n";
        text += "Host: " + c.address + ":" + std::to_string(c.port) + "\n";
        text += "RepeaterID: " + c.repeaterId + "\n";
        text +=
            "SecureVNC: " +
            (c.secureVnc && dsm ? "active (v" + dsm->version + ")" : std::string("not active")) +
            "\n\n";
        // Without a clock the difference is 0. A negative one, after the date was set back, is
        // shown as 0.
        const double elapsed =
            (m_clock ? m_clock->nowDateTime() : m_rfb->connectTime) - m_rfb->connectTime;
        text += "Time  -  " + util::formatTime(elapsed < 0 ? 0 : elapsed) + "\n";
        const uint64_t sent = dsm ? dsm->sentBytes.load() : 0;
        const uint64_t received = dsm ? dsm->receivedBytes.load() : 0;
        text += "Data  -  Sent: " + humanSize(sent) + "  -  Received: " + humanSize(received);
    }
    if (show && m_window) m_window->showInfo(text);
    return text;
}

bool Session::isFileTransfer() const {
    // Needs both the open file transfer window and a handler with work under way; an idle window
    // alone does not hold back refreshes.
    if (!m_fileTransferVisible) return false;
    for (const auto& [type, handler] : m_handlers) {
        if (handler->busy()) return true;
    }
    return false;
}

bool Session::protocolReady() const {
    // m_rfbReady has to be tested first, as m_rfb may not exist before it is set. Input sent while
    // this is false is dropped, not queued.
    return m_rfbReady && m_rfb->inNormalProtocol && !m_rfb->closed;
}

DesktopKind Session::desktop() const {
    std::scoped_lock lock(m_statusLock);
    return m_desktopKind;
}

// --- Input and requests from the window ------------------------------------------------------

void Session::sendKey(int32_t keysym, int32_t metaState, bool down) {
    if (protocolReady()) m_rfb->writeKeyEvent(keysym, metaState, down);
}

void Session::sendPointer(int32_t x, int32_t y, int32_t modifiers, int32_t mask, bool buttonUp) {
    if (protocolReady()) m_rfb->writePointerEvent(x, y, modifiers, mask, buttonUp);
}

void Session::sendClipboard(const std::string& text) {
    if (protocolReady()) m_rfb->writeClientCutText(text);
}

bool Session::modifiersHeld() const { return protocolReady() && m_rfb->oldModifiers != 0; }

void Session::releaseModifiers() {
    if (protocolReady()) m_rfb->writeModifierKeyEvents(0);
}

void Session::requestRefresh(bool incremental) {
    if (!m_rfbReady) return;
    // The stamp sets a deadline: supervise() asks for the session to be closed if no message
    // follows within kRefreshAfterMs. requestUpdate() sends the same request without one.
    m_lastRefreshRequest = now();
    sendUpdateRequest(incremental);
}

void Session::sendUpdateRequest(bool incremental) {
    // Noted before the write, so the figures cannot see the answer before its request.
    m_stats->requestSent();
    m_rfb->writeFullUpdateRequest(incremental);
}

void Session::sendProbe() {
    m_stats->requestSent();
    m_rfb->writeFramebufferUpdateRequest(0, 0, 1, 1, false);
}

SessionFigures Session::figures() {
    // Before start() there are no figures to read, so an empty set is returned.
    if (!m_stats) return {};
    m_stats->noteWireTotals(m_sock.bytesReceived(), m_sock.bytesSent());
    return m_stats->snapshot();
}

void Session::framePainted(int64_t paintUs) {
    if (m_stats) m_stats->framePainted(paintUs);
}

void Session::requestUpdate(bool incremental) {
    if (m_rfbReady) sendUpdateRequest(incremental);
}

bool Session::sendServerInput(bool enabled) {
    return protocolReady() && m_rfb->sendServerInput(enabled);
}

void Session::sendSingleWindow(int32_t x, int32_t y) {
    if (protocolReady()) m_rfb->sendSingleWindow(x, y);
}

void Session::sendKeepAlive() {
    if (m_rfbReady) m_rfb->sendKeepAlive();
}

// --- Supervision -----------------------------------------------------------------------------

Supervision Session::supervise() {
    Supervision result;
    const int64_t t = now();
    // Verdicts first, on the stamps as they stand: a refresh sent in this tick must not hide
    // the one that went unanswered.
    if (m_lastReadServerMsg > 0 && t - m_lastReadServerMsg > kSilenceLimitMs) {
        result.closeReason = "disconnected lastReadServerMsg";
    } else if (m_lastRefreshRequest > 0 && t - m_lastRefreshRequest > kRefreshAfterMs) {
        result.closeReason = "disconnected lastRefreshRequest";
    } else if (m_taskCanceled) {
        result.closeReason = "disconnected isTaskCanceled";
    }
    if (!result.closeReason.empty() || !m_rfbReady) return result;

    if (m_updatesHeld && !isFileTransfer()) {
        m_updatesHeld = false;
        sendUpdateRequest(true);
    }

    if (m_lastKeepAliveRecv > 0) {
        if (t - m_lastKeepAliveSend > kKeepAliveIntervalMs) {
            util::logLine('d', kTag, "VncCanvas SendKeepAlive");
            sendKeepAlive();
            m_lastKeepAliveSend = t;
            result.action = Supervision::Action::KeepAliveSent;
        }
    } else if (m_lastReadServerMsg > 0 && t - m_lastReadServerMsg > kRefreshAfterMs &&
               t - m_lastRefreshRequest > kRefreshAfterMs && !isFileTransfer()) {
        m_lastRefreshRequest = t;
        sendUpdateRequest(true);
        result.action = Supervision::Action::RefreshSent;
    }
    if (m_loopRunning && protocolReady()) superviseLiveness(t, result);
    return result;
}

bool Session::probeIfQuiet() {
    if (!m_loopRunning || !protocolReady()) return false;
    Supervision result;
    superviseLiveness(now(), result);
    return result.probeSent;
}

void Session::superviseLiveness(int64_t t, Supervision& result) {
    // The socket's counts, not whole messages: a large update that arrives slowly is traffic.
    // The first tick only takes the counts as they stand.
    const uint64_t received = m_sock.bytesReceived();
    if (m_lastArrivalMs == 0 || received != m_receivedAtTick) {
        m_receivedAtTick = received;
        m_lastArrivalMs = t;
    }
    const uint64_t sent = m_sock.bytesSent();
    if (m_lastSendMs == 0 || sent != m_sentAtTick) {
        m_sentAtTick = sent;
        m_lastSendMs = t;
    }
    result.connectionLost = t - m_lastArrivalMs >= kConnectionLostAfterMs;
    // The partner's DSM helper also reads our silence: the probe keeps a message going its
    // way about once a second even when the user does nothing.
    const bool quiet = t - m_lastArrivalMs >= kProbeAfterMs || t - m_lastSendMs >= kProbeAfterMs;
    if (quiet && (m_lastProbeMs == 0 || t - m_lastProbeMs >= kProbeAfterMs)) {
        m_lastProbeMs = t;
        sendProbe();
        result.probeSent = true;
    }
}

// --- Headless recording ----------------------------------------------------------------------

Session::StreamFraming Session::streamFraming() const {
    // Before there is a transport the default framing is returned.
    if (!m_rfb || !m_rfb->transport) return {};
    return {m_rfb->transport->isEncrypted, m_rfb->transport->streamingIn};
}

std::string Session::desktopName() const {
    std::scoped_lock lock(m_statusLock);
    return m_desktopName;
}

void Session::startRecording(const std::string& path, const std::string& partnerId) {
    // Too early or after the end the call does nothing and reports nothing, so the recorder is not
    // started.
    if (!protocolReady()) return;
    m_recorder.start(path, partnerId);
    // Its answer gives the recording a complete picture.
    m_rfb->writeFullUpdateRequest(false);
}

RecordingHeader Session::recordingHeader() const {
    // Called back from the loop between two messages, on the session task. That task is also the
    // only one to change m_colorModel, so it is read here without m_colorLock.
    RecordingHeader header;
    header.width = m_fb.width();
    header.height = m_fb.height();
    header.colorModel = m_colorModel.kind();
    const StreamFraming framing = streamFraming();
    header.dsmFraming = framing.dsmFraming;
    header.dsmStreaming = framing.dsmStreaming;
    header.desktopName = desktopName();
    header.streams = m_decoders.streams();
    return header;
}

ReplayState Session::recordingState() {
    // Between messages: the stream offset is the writer's, not known here.
    return decodingState(m_fb, m_decoders, 0);
}

void Session::setStreamTap(rfb::ByteSink* tap) {
    // Has no effect until the transport exists. Only the pointer is stored, so the tap must stay
    // alive until it is replaced or set to null; runLoop() calls it after each message.
    if (m_rfb && m_rfb->transport) m_rfb->transport->tap = tap;
}

// --- Waiting (command-line client, tests) ----------------------------------------------------

int64_t Session::now() const {
    // 0 means "never" in the time stamps, so a clock that starts at 0 still gives 1.
    const int64_t t = m_clock->nowMs();
    return t > 0 ? t : 1;
}

void Session::noteProgress(bool updateDone, bool taskDone) {
    {
        std::scoped_lock lock(m_progressLock);
        if (updateDone) ++m_updatesDone;
        if (taskDone) m_taskDone = true;
    }
    // Wakes all waiters, because those waiting for updates and those waiting for the end share one
    // condition variable.
    m_progressChanged.notify_all();
}

bool Session::waitForFramebufferUpdates(int32_t count, int timeoutMs) {
    std::unique_lock lock(m_progressLock);
    m_progressChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return m_updatesDone >= count || m_taskDone; });
    // Tested again because the wait also ends with the task or the timeout: a session that ends
    // after 2 of 3 updates gives false at once. The count covers the whole session, not just the
    // time since the call.
    return m_updatesDone >= count;
}

bool Session::waitForEnd(int timeoutMs) {
    // Returns true at once when the task has already ended, and false when the time runs out
    // first.
    std::unique_lock lock(m_progressLock);
    return m_progressChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return m_taskDone; });
}

int32_t Session::framebufferUpdatesDone() const {
    std::scoped_lock lock(m_progressLock);
    return m_updatesDone;
}

}  // namespace viewer
