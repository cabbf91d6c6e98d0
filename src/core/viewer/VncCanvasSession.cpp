// Session life cycle of TVncCanvas: the session task (handshake, ServerInit, pixel format and
// encodings, RFC 6143 §7.3, §7.5.1, §7.5.2), the normal-protocol loop over the server messages
// (§7.6) with the UltraVNC extensions, and the window hand-over.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <iterator>

#include "core/net/TcpClient.h"
#include "core/rfb/Connection.h"
#include "core/rfb/Transport.h"
#include "core/util/Clock.h"
#include "core/util/DateTime.h"
#include "core/util/Errors.h"
#include "core/util/Log.h"
#include "core/util/Strings.h"
#include "core/util/UiDispatcher.h"
#include "core/viewer/ConnectionBean.h"
#include "core/viewer/Handshake.h"
#include "core/viewer/VncCanvas.h"

namespace {

constexpr const char* kTag = "VncCanvas";

// Rectangle encodings and pseudo-encodings (RFC 6143 §7.7, §7.8 and the registry).
constexpr int32_t kEncRaw = 0;
constexpr int32_t kEncCopyRect = 1;
constexpr int32_t kEncRRE = 2;
constexpr int32_t kEncCoRRE = 4;
constexpr int32_t kEncHextile = 5;
constexpr int32_t kEncZlib = 6;
constexpr int32_t kEncTight = 7;
constexpr int32_t kEncZRLE = 16;
// Base for levels 0 to 9, added in setEncodings: level 6 is announced as -256 + 6 = -250.
constexpr int32_t kEncCompressLevel0 = -256;
// Used the same way for JPEG quality: quality 9 becomes -32 + 9 = -23.
constexpr int32_t kEncQualityLevel0 = -32;
constexpr int32_t kEncXCursor = -240;
constexpr int32_t kEncRichCursor = -239;
constexpr int32_t kEncPointerPos = -232;
constexpr int32_t kEncLastRect = -224;
constexpr int32_t kEncNewFBSize = -223;
constexpr int32_t kEncKeepAlive = -32767;  // UltraVNC "enable keep-alive"
constexpr int32_t kEncExtendedClipboard = static_cast<int32_t>(0xC0A1E5CEu);
constexpr int32_t kEncPluginStreaming = static_cast<int32_t>(0xC0A1E5CFu);
// The longest list setEncodings can build has 18 entries (a preferred encoding outside its fixed
// six, all options on), so the cut at 20 is only a backstop.
constexpr size_t kMaxEncodings = 20;

// Server message types (RFC 6143 §7.6 and the UltraVNC numbers).
constexpr int32_t kMsgFramebufferUpdate = 0;
constexpr int32_t kMsgSetColourMapEntries = 1;
constexpr int32_t kMsgBell = 2;
constexpr int32_t kMsgServerCutText = 3;
constexpr int32_t kMsgKeepAlive = 13;
constexpr int32_t kMsgPluginStreaming = 80;

// The server gets a moment after the last set-up message before the first request.
constexpr int64_t kFirstRequestPauseMs = 200;

// Selects the rectangles for which decodeRect first calls readDsmRectLength. CopyRect is left out,
// so it also leaves lastEncoding alone and showConnectionInfo keeps naming the last encoding that
// carried pixels.
bool carriesPayload(int32_t encoding) {
    switch (encoding) {
        case kEncRaw: case kEncRRE: case kEncCoRRE: case kEncHextile:
        case kEncZlib: case kEncTight: case kEncZRLE:
            return true;
        default:
            return false;
    }
}

// Has to run before a bitmap is allocated from sizes the server sent, both at start-up and on a
// later resize. Zero is refused as well as negative, and a side of exactly kMaxSide still passes.
void checkDesktopSize(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0 || width > TFullBufferBitmapData::kMaxSide ||
        height > TFullBufferBitmapData::kMaxSide) {
        throw util::Error("Invalid framebuffer size " + std::to_string(width) + "x" +
                          std::to_string(height));
    }
}

// "1.5 KB" style sizes with one decimal.
std::string humanSize(uint64_t bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // 1536 bytes are divided once and give "1.5 KB". The second condition stops at the last unit,
    // so 2048 TB stays "2048.0 TB" instead of indexing past the table.
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace

// --- Life cycle ------------------------------------------------------------------------------

void TVncCanvas::initializeVncCanvas(TConnectionBean& conn, viewer::CanvasWindow& window,
                                     util::Clock& clock) {
    // A thread stays joinable after its function has returned, so this also refuses a second start
    // after a session that ended by itself but was not yet joined by stopSession.
    if (m_task.joinable()) throw util::Error("The session has already been started");
    connection = &conn;
    m_window = &window;
    m_clock = &clock;
    // Kept apart from ColorModel because setEncodings bases its automatic choice on the model the
    // session started with, not on one selected later.
    m_startModel = conn.ColorModel;
    {
        std::scoped_lock lock(m_colorLock);
        // Only queued here: there is no connection yet. setPixelFormat picks it up once the
        // handshake is done.
        pendingColorModel = std::make_unique<TCOLORMODEL>(conn.ColorModel);
    }
    {
        std::scoped_lock lock(m_encodingsLock);
        // An encoding chosen through setEncoding before the start wins over the one stored with
        // the connection.
        if (preferredEncoding == -1) preferredEncoding = conn.Encoding;
    }
    // Must be set before the task starts, since runLoop would end at once and reportFailure would
    // swallow a real error while it is false.
    maintainConnection = true;
    // A non-owning handle: only its weak copies matter, to tell queued repaints we are gone.
    m_alive = std::shared_ptr<TVncCanvas>(this, [](TVncCanvas*) {});
    // Started last, because the task reads the members assigned above without further
    // synchronisation.
    m_task = std::jthread([this](std::stop_token stop) { sessionTask(std::move(stop)); });
}

// Both flags change before the connection is closed. The read error that closing causes in the
// task is then taken as a wanted end and logged, not shown as a failure with an offer to
// reconnect.
void TVncCanvas::stopSession() {
    isTaskCanceled = true;
    maintainConnection = false;
    if (m_task.joinable()) {
        m_task.request_stop();
        // The flags are only looked at between steps, so a task waiting on the network needs the
        // close to wake it; otherwise the join below could wait for as long as the server stays
        // silent.
        closeConnection(true);
        m_task.join();
    }
    // After the join: the task copies the token for every repaint it queues.
    m_alive.reset();
}

// With tcp false this only lowers the flag and runLoop leaves at its next check. With tcp true,
// m_rfbReady decides whether the protocol object or the bare socket is closed.
void TVncCanvas::closeConnection(bool tcp) {
    maintainConnection = false;
    if (!tcp) return;
    if (m_rfbReady) {
        // processNormalProtocol closes rfb on its way out, so reportFailure may arrive here with
        // nothing left to close.
        if (!rfb->closed) {
            util::logLine('v', kTag, "Closing VNC Connection");
            rfb->close();
        }
    } else if (sock != nullptr) {
        // Still connecting: the task owns rfb; closing the socket ends its wait.
        sock->close();
    }
}

// Being noexcept, an escaping exception would terminate the program. That is why both handlers end
// in a catch-all and even the logging inside them is wrapped.
void TVncCanvas::sessionTask(std::stop_token stop) noexcept {
    // Stored in a member because processNormalProtocol, two calls further down, hands it to
    // runLoop.
    m_taskStop = std::move(stop);
    try {
        sessionBody();
    } catch (const std::exception& e) {
        // Only the failure report itself (its log or the window) can end up here.
        try {
            util::logLine('e', kTag, std::string("session task: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            util::logLine('e', kTag, "session task: unknown error");
        } catch (...) {
        }
    }
    // Reached on success, failure and cancellation alike, so a caller of waitForSessionEnd is
    // released whichever way the session went.
    isTaskComplete = true;
    noteProgress(false, true);
}

void TVncCanvas::sessionBody() {
    try {
        util::logLine('d', kTag, "connectAndAuth start");
        connectAndAuthenticate(connection->UserName, connection->Password);
        // closeConnection, supervise and showConnectionInfo follow rfb only when this is set.
        // Raising it before the handshake has returned would let them use an object that is still
        // being set up.
        m_rfbReady = true;
        util::logLine('d', kTag, "doProtocolInit start");
        doProtocolInitialisation();
        setStatus("Downloading first frame...");
        util::logLine('d', kTag, "processNormlaProtocoll start");
        processNormalProtocol();
    } catch (const std::exception& e) {
        // Errors from all three phases meet here. Those of the normal protocol were rethrown by
        // processNormalProtocol after it had closed the connection.
        reportFailure(e.what(), util::errorKind(e));
    }
}

void TVncCanvas::reportFailure(const std::string& errmsg, util::ErrorKind kind) {
    // A close requested by the window is not a failure.
    if (!maintainConnection) {
        util::logLine('d', kTag, "session ended: " + errmsg);
        return;
    }
    // This lowers maintainConnection, so the test above has to come first; otherwise each failure
    // would look like a requested close.
    closeConnection(true);
    std::string error = "VNC connection failed!";
    bool error_auth = false;
    if (kind == util::ErrorKind::AuthenticationRefused) {
        error = "VNC authentication failed!";
        error_auth = true;
    }
    // Failing between the TCP connection and the normal protocol is not retried either.
    if (rfb && !rfb->inNormalProtocol) error_auth = true;
    error += "\n" + errmsg;
    {
        // The text is stored before the UI call because vncStatusRefresh reads it back from
        // m_vncStatus.
        std::scoped_lock lock(m_statusLock);
        m_vncStatus = error;
    }
    ui.sync([this, error, error_auth] {
        vncStatusRefresh();
        const int32_t count = m_window->reconnectCount();
        util::logLine('d', kTag, "ReConnect_req: " + std::to_string(count));
        // A count of 3 after a dropped connection gives Reconnect. A count of 0, a refused login
        // or a failure before the normal protocol gives Close.
        const auto next = (count < 1 || error_auth) ? viewer::AfterFailure::Close
                                                    : viewer::AfterFailure::Reconnect;
        util::logLine(
            'd', kTag,
            std::string("Viewer close_req: ") +
                (next == viewer::AfterFailure::Close ? "true" : "false") +
                " reconnect_req: " + (next == viewer::AfterFailure::Reconnect ? "true" : "false") +
                "  count: " + std::to_string(count));
        m_window->sessionFailed(error, next);
    });
}

// --- Connecting and initialisation -----------------------------------------------------------

void TVncCanvas::connectAndAuthenticate(const std::string& us, const std::string& pw) {
    // A stop that came before the socket was opened is noticed at the next status step.
    const viewer::HandshakeEnv env{*sock, activity, *m_clock, [this](const std::string& text) {
                                       if (isTaskCanceled) throw util::Error("disconnected");
                                       setStatus(text);
                                   }};
    if (isTaskCanceled) throw util::Error("disconnected");
    viewer::connectAndAuthenticate(rfb, *connection, us, pw, env);
}

void TVncCanvas::doProtocolInitialisation() {
    viewer::doProtocolInitialisation(*rfb, *connection,
                                     [this](const std::string& text) { setStatus(text); });
    const int32_t width = rfb->framebufferWidth;
    const int32_t height = rfb->framebufferHeight;
    // Checked before the window is sized and the bitmap is created from these values.
    checkDesktopSize(width, height);
    // The initial colour model is still pending, so this call sends it and sets bytesPerPixel and
    // colorPalette, which the decoders need before the first rectangle arrives.
    setPixelFormat();
    // Sends nothing unless rfb->inNormalProtocol is already set, so it has to follow the
    // initialisation call above.
    setEncodings(false);
    util::logLine('i', kTag, "Desktop name is " + rfb->desktopName);
    util::logLine('i', kTag,
                  "Desktop size is " + std::to_string(width) + " x " + std::to_string(height));
    const std::string name = rfb->desktopName;
    // The window takes its size and the canvas its bitmap in one UI step, so no repaint can come
    // between the two.
    ui.sync([this, name, width, height] {
        m_window->sizeToDesktop(name, width, height);
        updateFramebufferSize();
    });
}

void TVncCanvas::updateFramebufferSize() {
    absoluteXPosition = 0;
    absoluteYPosition = 0;
    const int32_t width = rfb->framebufferWidth;
    const int32_t height = rfb->framebufferHeight;
    // Released first so that the old and the new bitmap are not in memory together. If the
    // allocation then throws, BitmapData stays null, a state runLoop tests for.
    BitmapData.reset();
    BitmapData = std::make_unique<TFullBufferBitmapData>(width, height);
    // Puts the pointer in the middle, rounding up: a width of 1025 gives 513, a width of 1024
    // gives 512.
    mouseX = (width + 1) / 2;
    mouseY = (height + 1) / 2;
}

// --- Colour model and encodings --------------------------------------------------------------

bool TVncCanvas::setPixelFormat() {
    std::unique_ptr<TCOLORMODEL> pending;
    {
        std::scoped_lock lock(m_colorLock);
        // Moved out under the lock and sent without it, so a slow connection does not hold up
        // setColorModel or isColorModel. A model chosen meanwhile becomes the next pending one.
        pending = std::move(pendingColorModel);
    }
    // False tells readFramebufferUpdateMessage that the format is unchanged and an incremental
    // request will do.
    if (!pending) return false;
    pending->setPixelFormat(CNIL, *rfb);
    // From here on the decoders read pixels in the new format. The task therefore calls this only
    // between updates, never while rectangles of one are still coming in.
    bytesPerPixel = pending->bpp();
    colorPalette = pending->palette();
    // ColorModel is read by isColorModel and showConnectionInfo, so only this final assignment
    // needs the lock again.
    std::scoped_lock lock(m_colorLock);
    ColorModel = TCOLORMODEL(pending->kind());
    return true;
}

// Queues the change; the task applies it after the update it is reading. If several models are
// chosen before that, the last one replaces the others.
void TVncCanvas::setColorModel(const TCOLORMODEL& cm) {
    std::scoped_lock lock(m_colorLock);
    // CNIL means no format has been set yet; then the request is queued even if it names the same
    // kind.
    if (ColorModel.kind() != CNIL && ColorModel.kind() == cm.kind()) return;
    pendingColorModel = std::make_unique<TCOLORMODEL>(cm.kind());
}

bool TVncCanvas::isColorModel(TCOLORMODEL_enum cm) const {
    std::scoped_lock lock(m_colorLock);
    // Before the first format is set this is false for each kind, CNIL included.
    return ColorModel.kind() != CNIL && ColorModel.kind() == cm;
}

// With autoSelectOnly the call acts only while no encoding has been settled, which makes it cheap
// to repeat after each update. Without it the list is rebuilt and sent if it differs from the last
// one.
void TVncCanvas::setEncodings(bool autoSelectOnly) {
    if (!m_rfbReady || !rfb->inNormalProtocol) return;
    std::vector<int32_t> encs;
    {
        std::scoped_lock lock(m_encodingsLock);
        if (preferredEncoding == -1) {
            // The choice is written back, so later autoSelectOnly calls return below. C24bit
            // starts with Tight, the other models with ZRLE.
            preferredEncoding = m_startModel == C24bit ? kEncTight : kEncZRLE;
        } else if (autoSelectOnly) {
            return;
        }
        // The order of the list tells the server what the client prefers, so the preferred
        // encoding goes first and is skipped in the loop below to avoid a duplicate.
        encs.push_back(preferredEncoding);
        if (useCopyRect) encs.push_back(kEncCopyRect);
        for (int32_t e : {kEncTight, kEncZRLE, kEncHextile, kEncZlib, kEncCoRRE, kEncRRE}) {
            if (e != preferredEncoding) encs.push_back(e);
        }
        // A level outside 0 to 9 simply leaves the hint out, and the server uses its own default.
        if (compressLevel >= 0 && compressLevel <= 9) {
            encs.push_back(kEncCompressLevel0 + compressLevel);
        }
        if (jpegQuality >= 0 && jpegQuality <= 9) encs.push_back(kEncQualityLevel0 + jpegQuality);
        if (requestCursorUpdates && !rfb->desktopUnix) {
            encs.push_back(kEncXCursor);
            encs.push_back(kEncRichCursor);
            // ignoreCursorUpdates drops only the pointer position; the two cursor shapes are still
            // requested.
            if (!ignoreCursorUpdates) encs.push_back(kEncPointerPos);
        }
        for (int32_t e : {kEncLastRect, kEncNewFBSize, kEncKeepAlive, kEncExtendedClipboard}) {
            encs.push_back(e);
        }
        if (rfb->transport && rfb->transport->isEncrypted) encs.push_back(kEncPluginStreaming);
        if (encs.size() > kMaxEncodings) encs.resize(kMaxEncodings);

        // Compared with the list last sent, in length and order, so an unchanged selection costs
        // no message.
        const bool same = static_cast<size_t>(nEncodingsSaved) == encs.size() &&
                          std::equal(encs.begin(), encs.end(), encodingsSaved.begin());
        if (same) return;
        std::copy(encs.begin(), encs.end(), encodingsSaved.begin());
        nEncodingsSaved = static_cast<int32_t>(encs.size());
    }
    // Sent from the local copy after the lock is released, so a blocked write does not stall
    // preferredEncodingNow or setEncoding.
    rfb->writeSetEncodings(encs, static_cast<int32_t>(encs.size()));
}

void TVncCanvas::setEncoding(int32_t encoding) {
    {
        std::scoped_lock lock(m_encodingsLock);
        if (encoding == preferredEncoding) return;
        preferredEncoding = encoding;
    }
    // Called outside the block because setEncodings takes m_encodingsLock itself. Before the
    // normal protocol it returns at once; the remembered value then goes out with
    // doProtocolInitialisation.
    setEncodings(false);
}

int32_t TVncCanvas::preferredEncodingNow() const {
    std::scoped_lock lock(m_encodingsLock);
    return preferredEncoding;
}

// CopyRect, the pseudo-encodings and unknown numbers give an empty string, on which
// showConnectionInfo omits the encoding part.
std::string TVncCanvas::getEncoding(int32_t Encoding) {
    switch (Encoding) {
        case kEncRaw: return "RAW";
        case kEncRRE: return "RRE1";
        case kEncCoRRE: return "CoRRE";
        case kEncHextile: return "HEXTILE";
        case kEncZlib: return "ZLIB";
        case kEncTight: return "TIGHT";
        case kEncZRLE: return "ZRLE";
        default: return "";
    }
}

// --- The normal-protocol loop ----------------------------------------------------------------

void TVncCanvas::processNormalProtocol() {
    // Holds the error while the connection is closed, so the cleanup below is the same for a
    // normal end and a failure.
    std::exception_ptr failure;
    try {
        runLoop(m_taskStop);
    } catch (const std::exception& e) {
        // With the flag still up nobody asked for the end, so the error is passed on. After a
        // requested close it is just the echo of the closed socket.
        if (maintainConnection) {
            failure = std::current_exception();
        } else {
            util::logLine('d', kTag, std::string("processNormalProtocol error: ") + e.what());
        }
    }
    isTaskComplete = true;
    util::logLine('d', kTag, "Closing VNC Connection - processNormalProtocol");
    if (rfb) rfb->close();
    // Continues in the handler of sessionBody, which turns it into the message for the window.
    if (failure) std::rethrow_exception(failure);
}

void TVncCanvas::runLoop(const std::stop_token& stop) {
    m_clock->sleepMs(kFirstRequestPauseMs);
    // Not incremental: the bitmap is still empty, so the whole desktop is needed.
    rfb->writeFullUpdateRequest(false);
    while (maintainConnection && !isTaskCanceled && !stop.stop_requested()) {
        // In encrypted mode whole messages may already sit in the ring after the peer closed.
        const bool buffered = rfb->transport->isEncrypted && rfb->transport->inputRing &&
                              rfb->transport->inputRing->getUsed() > 0;
        if (!buffered && !sock->connected()) throw util::Error("disconnected");
        int32_t msgType = 0;
        // Without a message type the pass only queues a repaint and starts over, which brings the
        // stop conditions and the socket check round again.
        if (!rfb->readServerMessageType(msgType)) {
            postReDraw();
            continue;
        }
        // supervise measures the silence of the server from this stamp.
        lastReadServerMsg = now();
        lastRefreshRequest = 0;  // any message answers an outstanding refresh
        if (isTaskCanceled) break;
        // The bitmap can be missing if its allocation failed in updateFramebufferSize.
        if (BitmapData) BitmapData->doneWaiting();

        switch (msgType) {
            case kMsgFramebufferUpdate:
                readFramebufferUpdateMessage();
                break;
            case kMsgSetColourMapEntries:
                // The body is not read here, so the stream could not be continued after it; the
                // palette in use comes from setPixelFormat, not from the server.
                throw util::Error("Can't handle SetColourMapEntries message");
            case kMsgBell:
                // A bell is the type byte alone, so there is nothing to consume.
                break;
            case kMsgServerCutText:
                // The body has to leave the stream before the next message type can be read.
                rfb->readServerCutText();
                break;
            // The receive stamp moves supervise from refresh requests to keep-alives. The send
            // stamp is set too, so the first reply waits a full interval instead of going out at
            // the next tick.
            case kMsgKeepAlive: {
                const int64_t t = now();
                lastKeepAliveRecv = t;
                lastKeepAliveSend = t;
                break;
            }
            case kMsgPluginStreaming:
                rfb->readRfbNotifyPluginStreamingMsg();
                break;
            default:
                // File transfer (7) and text chat (11) have no reader in the protocol object
                // yet: their bodies cannot be skipped, so they end the session like any
                // unknown type.
                throw util::Error("Unknown RFB message type " + std::to_string(msgType));
        }
    }
}

// Reads one update, then repaints, applies pending settings and asks for the next. The request
// comes last so that the answer already uses the new pixel format.
void TVncCanvas::readFramebufferUpdateMessage() {
    rfb->readFramebufferUpdate();
    for (int32_t i = 0; i < rfb->updateNRects && !isTaskCanceled; ++i) {
        rfb->readFramebufferUpdateRectHdr();
        const int32_t enc = rfb->updateRectEncoding;
        const int32_t x = rfb->updateRectX, y = rfb->updateRectY;
        const int32_t w = rfb->updateRectW, h = rfb->updateRectH;
        // A server that does not know the number of rectangles in advance announces a large one
        // and ends the list with this marker.
        if (enc == kEncLastRect) break;
        // The rectangle's width and height are the new desktop size; no pixel data follows.
        if (enc == kEncNewFBSize) {
            newFramebufferSize(w, h);
            continue;
        }
        if (enc == kEncXCursor || enc == kEncRichCursor) {
            handleCursorShapeUpdate(enc, x, y, w, h);
            util::logLine('d', kTag, "rfb.EncodingCursor");
            continue;
        }
        // Here x and y are the pointer position itself.
        if (enc == kEncPointerPos) {
            softCursorMove(x, y);
            util::logLine('d', kTag, "rfb.EncodingPointerPos");
            continue;
        }
        decodeRect(enc, x, y, w, h);
        // Cursor, pointer and resize entries have left through continue, so the progress window
        // stays until the first rectangle with picture content is drawn.
        if (!m_progressClosed) {
            m_progressClosed = true;
            util::logLine('v', kTag, "hide dialog");
            ui.sync([this] { m_window->closeProgress(); });
        }
    }

    postReDraw();
    // A new format applies from the next update on, and that one must be complete.
    const bool formatChanged = setPixelFormat();
    setEncodings(true);
    // Updates are sent on request, so withholding it is how the picture pauses while chat or a
    // file transfer is in front.
    const bool hold = chatVisible || fileTransferVisible || !maintainConnection ||
                      isFileTransfer() || isTaskCanceled;
    // After a format change the argument is false, which asks for the complete desktop instead of
    // the changes.
    if (!hold) rfb->writeFullUpdateRequest(!formatChanged);
    // Counted after the request has gone out, so a waiter that wakes up finds the update fully
    // handled.
    noteProgress(true, false);
}

void TVncCanvas::decodeRect(int32_t encoding, int32_t x, int32_t y, int32_t w, int32_t h) {
    // The length comes ahead of the rectangle's own data, so it must be read before the decoder is
    // chosen.
    if (carriesPayload(encoding)) {
        lastEncoding = encoding;
        rfb->readDsmRectLength();
    }
    switch (encoding) {
        case kEncRaw: handleRawRect(x, y, w, h); return;
        case kEncCopyRect: handleCopyRect(x, y, w, h); return;
        case kEncRRE: handleRRERect(x, y, w, h, false); return;
        case kEncCoRRE: handleRRERect(x, y, w, h, true); return;
        case kEncHextile: handleHextileRect(x, y, w, h); return;
        case kEncZlib: handleZlibRect(x, y, w, h); return;
        case kEncTight: handleTightRect(x, y, w, h); return;
        case kEncZRLE: handleZRLERect(x, y, w, h); return;
        default: break;
    }
    // Its data cannot be skipped, so every following byte would be misread: end here.
    char hex[16];
    // The cast shows negative numbers as their 32-bit pattern: -1 prints as FFFFFFFF, while 17
    // prints as 0011.
    std::snprintf(hex, sizeof hex, "%04" PRIX32, static_cast<uint32_t>(encoding));
    const std::string text =
        "Unknown RFB rectangle encoding " + std::to_string(encoding) + " (0x" + hex + ")";
    util::logLine('e', kTag, text);
    throw util::Error(text);
}

void TVncCanvas::newFramebufferSize(int32_t w, int32_t h) {
    util::logLine('v', kTag,
                  "rfb.EncodingNewFBSize rw:" + std::to_string(w) + " rh:" + std::to_string(h));
    checkDesktopSize(w, h);
    // Has to precede the UI call, because updateFramebufferSize takes the dimensions from rfb.
    rfb->setFramebufferSize(w, h);
    ui.sync([this] {
        updateFramebufferSize();
        showDesktopInfo = true;
        FImageResized = true;
        reDraw();
    });
    // The new bitmap starts without the old picture, so an incremental request would leave
    // unchanged areas blank.
    rfb->writeFullUpdateRequest(false);
}

// --- Window hand-over ------------------------------------------------------------------------

void TVncCanvas::postReDraw() {
    // Queued without waiting, so it may run after stopSession. The locked pointer owns nothing and
    // does not keep the canvas alive; it only shows that m_alive has not been reset.
    ui.post([alive = std::weak_ptr<TVncCanvas>(m_alive)] {
        if (const std::shared_ptr<TVncCanvas> canvas = alive.lock()) canvas->reDraw();
    });
}

void TVncCanvas::reDraw() {
    if (!repaintsEnabled || m_window == nullptr) return;
    m_window->repaint();
    FImageChanged = true;
    showDesktopInfo = false;
}

void TVncCanvas::setStatus(const std::string& text) {
    {
        std::scoped_lock lock(m_statusLock);
        m_vncStatus = text;
    }
    util::logLine('d', kTag, "vncStatus Refresh");
    // The lock above is already released, as vncStatusRefresh takes it again on the UI side to
    // read the text.
    ui.sync([this] { vncStatusRefresh(); });
}

void TVncCanvas::vncStatusRefresh() {
    const std::string text = vncStatusText();
    util::logLine('d', kTag, "vncStatus: " + text);
    if (m_window) m_window->showStatus(text);
}

std::string TVncCanvas::vncStatusText() const {
    std::scoped_lock lock(m_statusLock);
    return m_vncStatus;
}

std::string TVncCanvas::showConnectionInfo(bool show, bool show_host) {
    if (!m_rfbReady) return "";
    std::string text;
    const std::string& name = rfb->desktopName;
    // The name is split at the first parenthesis: "lab (room 2)" becomes the lines "lab" and
    // "(room 2)".
    const size_t paren = name.find('(');
    if (paren == std::string::npos) {
        text = name;
    } else {
        text = util::trim(name.substr(0, paren)) + "\n" + util::trim(name.substr(paren));
    }
    text += "\n" + std::to_string(rfb->framebufferWidth) + "x" +
            std::to_string(rfb->framebufferHeight);
    const std::string encodingName = getEncoding(lastEncoding);
    if (!encodingName.empty()) text += ", " + encodingName + " encoding";
    {
        std::scoped_lock lock(m_colorLock);
        text += ", " + ColorModel.toString();
    }
    if (show_host && connection != nullptr) {
        if (!connection->Nickname.empty()) text = connection->Nickname + "\n" + text;
        text += "\n\n";
        text += "Host: " + connection->Address + ":" + std::to_string(connection->Port) + "\n";
        text += "RepeaterID: " + connection->RepeaterId + "\n";
        text +=
            "SecureVNC: " +
            (connection->SecureVnc && rfb->transport ? "active (v" + rfb->transport->version + ")"
                                                     : std::string("not active")) +
            "\n\n";
        const double elapsed =
            (m_clock ? m_clock->nowDateTime() : rfb->connectTime) - rfb->connectTime;
        // A clock that was set back would give a negative span, which is shown as zero. Without a
        // clock the span is zero as well.
        text += "Time  -  " + util::formatTime(elapsed < 0 ? 0 : elapsed) + "\n";
        const uint64_t sent = rfb->transport ? rfb->transport->sentBytes.load() : 0;
        const uint64_t received = rfb->transport ? rfb->transport->receivedBytes.load() : 0;
        text += "Data  -  Sent: " + humanSize(sent) + "  -  Received: " + humanSize(received);
    }
    if (show && m_window) m_window->showInfo(text);
    return text;
}

bool TVncCanvas::isFileTransfer() const {
    // m_rfbReady is tested before rfb is followed, so the call is harmless during the handshake.
    return fileTransferVisible && m_rfbReady && (rfb->fileReceptionRunning || rfb->fileSendRunning);
}

// --- Supervision -----------------------------------------------------------------------------

viewer::Supervision TVncCanvas::supervise() {
    viewer::Supervision result;
    const int64_t t = now();
    // Verdicts first, on the stamps as they stand: a refresh sent in this tick must not hide
    // the one that went unanswered.
    if (lastReadServerMsg > 0 && t - lastReadServerMsg > kSilenceLimitMs) {
        result.closeReason = "disconnected lastReadServerMsg";
    } else if (lastRefreshRequest > 0 && t - lastRefreshRequest > kRefreshAfterMs) {
        result.closeReason = "disconnected lastRefreshRequest";
    } else if (isTaskCanceled) {
        result.closeReason = "disconnected isTaskCanceled";
    }
    if (!result.closeReason.empty() || !m_rfbReady) return result;

    // A server that has sent a keep-alive once is kept awake with keep-alives from then on. One
    // that never did is probed with update requests instead.
    if (lastKeepAliveRecv > 0) {
        if (t - lastKeepAliveSend > kKeepAliveIntervalMs) {
            util::logLine('d', kTag, "VncCanvas SendKeepAlive");
            sendKeepAlive();
            lastKeepAliveSend = t;
            result.action = viewer::Supervision::Action::KeepAliveSent;
        }
    } else if (lastReadServerMsg > 0 && t - lastReadServerMsg > kRefreshAfterMs &&
               t - lastRefreshRequest > kRefreshAfterMs && !isFileTransfer()) {
        // Stamped before the write: the task may clear the stamp as soon as the answer arrives,
        // and setting it afterwards would make an answered request look open.
        lastRefreshRequest = t;
        rfb->writeFullUpdateRequest(true);
        result.action = viewer::Supervision::Action::RefreshSent;
    }
    return result;
}

void TVncCanvas::sendKeepAlive() {
    if (m_rfbReady) rfb->sendKeepAlive();
}

// --- Waiting (command-line client, tests) ----------------------------------------------------

int64_t TVncCanvas::now() const {
    // 0 means "never" in the time stamps, so a clock that starts at 0 still gives 1.
    const int64_t t = m_clock->nowMs();
    return t > 0 ? t : 1;
}

void TVncCanvas::noteProgress(bool updateDone, bool taskDone) {
    {
        std::scoped_lock lock(m_progressLock);
        if (updateDone) ++m_updatesDone;
        if (taskDone) m_taskDone = true;
    }
    // Both wait functions share this condition, with different predicates, so waking a single
    // waiter might pick the wrong one.
    m_progressChanged.notify_all();
}

// The count runs from the start of the session, not from the call: after three updates, waiting
// for three returns at once.
bool TVncCanvas::waitForFramebufferUpdates(int32_t count, int timeoutMs) {
    std::unique_lock lock(m_progressLock);
    m_progressChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return m_updatesDone >= count || m_taskDone; });
    // Tested again because the wait also ends when the task finishes or the time runs out.
    return m_updatesDone >= count;
}

bool TVncCanvas::waitForSessionEnd(int timeoutMs) {
    std::unique_lock lock(m_progressLock);
    return m_progressChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return m_taskDone; });
}

int32_t TVncCanvas::framebufferUpdatesDone() const {
    std::scoped_lock lock(m_progressLock);
    return m_updatesDone;
}
