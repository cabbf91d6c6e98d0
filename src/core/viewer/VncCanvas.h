// One remote-screen session: the protocol object, the client-side framebuffer and the decoders
// that turn framebuffer-update rectangles into its pixels (RFC 6143 §7.7). Owned by the
// remote-screen window. Decoders, cursor updates and the protocol loop run on the session's
// protocol task; the window reads the framebuffer under its lock (TFullBufferBitmapData) and
// the atomics below. Not thread-safe otherwise.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/rfb/ZlibInStream.h"
#include "core/util/Errors.h"
#include "core/viewer/BitmapData.h"
#include "core/viewer/CanvasWindow.h"
#include "core/viewer/ColorModel.h"

class TConnectionBean;
namespace rfb {
class Connection;
}  // namespace rfb
namespace net {
class TcpClient;
}
namespace rfb {
class Activity;
}
namespace util {
class Clock;
class UiDispatcher;
}

class TVncCanvas {
public:
    // activity may be null. ui, _activity and _sock are not owned; they must outlive this
    // object. Opens no connection.
    TVncCanvas(util::UiDispatcher& ui, rfb::Activity* _activity, net::TcpClient* _sock);
    ~TVncCanvas();
    TVncCanvas(const TVncCanvas&) = delete;
    TVncCanvas& operator=(const TVncCanvas&) = delete;

    // --- Pixel primitives (VncCanvas.cpp) --------------------------------------------------
    static uint32_t jc2dc(uint32_t cl) { return (cl & 0x00FFFFFFu) | 0xFF000000u; }
    static uint32_t i2dc(uint32_t r, uint32_t g, uint32_t b) {
        return 0xFF000000u | (r & 0xFFu) << 16 | (g & 0xFFu) << 8 | (b & 0xFFu);
    }
    // One pixel value of the format in force (bytesPerPixel bytes) as an opaque colour: a
    // byte through colorPalette, or four bytes blue, green, red, ignored.
    uint32_t pixelColor(const uint8_t* p) const {
        return bytesPerPixel == 1 ? jc2dc(colorPalette[p[0]]) : i2dc(p[2], p[1], p[0]);
    }
    // Fills the rectangle, clipped to the mapped bitmap; grows pixels.dirty.
    void drawRect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color,
                  viewer::MappedPixels& pixels);
    // Copies Bmp's pixels (srcWidth x srcHeight, row by row) with the top-left corner at x, y,
    // clipped to the mapped bitmap.
    void drawBmp(int32_t x, int32_t y, const uint32_t* Bmp, int32_t srcWidth, int32_t srcHeight,
                 viewer::MappedPixels& pixels);
    // Takes the lock of the framebuffer (sCursor false) or the soft-cursor bitmap (true) and
    // maps it into pixels. False, locking nothing, when maintainConnection is false or that
    // bitmap does not exist. Protocol task.
    bool frmLayoutBeginUpdate(viewer::MappedPixels& pixels, bool sCursor);
    // Records pixels.dirty on the bitmap and releases its lock; nothing when pixels is not
    // mapped.
    void frmLayoutEndUpdate(viewer::MappedPixels& pixels, bool sCursor);

    // Begin/end as one scope, so that an exception between them still releases the lock.
    class PixelUpdate {
    public:
        PixelUpdate(TVncCanvas& canvas, bool sCursor);
        ~PixelUpdate();
        PixelUpdate(const PixelUpdate&) = delete;
        PixelUpdate& operator=(const PixelUpdate&) = delete;
        bool mapped() const { return m_mapped; }
        viewer::MappedPixels& pixels() { return m_pixels; }

    private:
        TVncCanvas& m_canvas;
        bool m_sCursor;
        viewer::MappedPixels m_pixels;  // before m_mapped: the constructor maps into it
        bool m_mapped;
    };

    // Throws util::Error "Rectangle outside the framebuffer" unless the rectangle lies wholly
    // inside the framebuffer (and it exists), and "No pixel format in force" before the first
    // pixel format. Every pixel decoder calls it before reading the rectangle's data.
    void checkRect(int32_t x, int32_t y, int32_t w, int32_t h) const;
    // Exactly len bytes of the rectangle's data from the transport (rfb->transport); its errors
    // pass through.
    void readBytes(uint8_t* dst, size_t len);
    // How many bytes one read may ask for: the transport's ring size (reads of rectangle data
    // are chunked to fit it).
    size_t ringSize() const;

    // --- Uncompressed encodings, RFC 6143 §7.7.1-§7.7.4 (VncCanvasBasic.cpp) ---------------
    // The rectangle header has been read; each consumes exactly its rectangle's data. Errors:
    // checkRect's, "Subrectangle outside its rectangle" (RRE, CoRRE, Hextile), "CopyRect
    // source outside the framebuffer", and the transport's read errors.
    void handleRawRect(int32_t x, int32_t y, int32_t w, int32_t h, bool paint = true);
    void handleCopyRect(int32_t x, int32_t y, int32_t w, int32_t h);
    void handleRRERect(int32_t x, int32_t y, int32_t w, int32_t h, bool CoRRE);
    void handleHextileRect(int32_t x, int32_t y, int32_t w, int32_t h);
    void handleHextileSubrect(int32_t tx, int32_t ty, int32_t tw, int32_t th);

    // --- Compressed encodings (VncCanvasZrle.cpp, VncCanvasTight.cpp) ----------------------
    void handleZlibRect(int32_t x, int32_t y, int32_t w, int32_t h);   // §7.7.5 (6)
    void handleZRLERect(int32_t x, int32_t y, int32_t w, int32_t h);   // §7.7.6 (16)
    void handleTightRect(int32_t x, int32_t y, int32_t w, int32_t h);  // Tight (7)

    // --- Cursor pseudo-encodings, RFC 6143 §7.8.1, §7.8.2 (VncCanvasCursor.cpp) -------------
    // XCursor (-240) or RichCursor (-239); xhot, yhot the hot spot (clamped into the shape).
    // A side above kMaxCursorSide throws util::Error "Cursor shape too large". 0 x 0 removes
    // the soft cursor.
    void handleCursorShapeUpdate(int32_t encodingType, int32_t xhot, int32_t yhot, int32_t width,
                                 int32_t height);
    void handleCursorPosUpdate(int32_t x, int32_t y);  // clamps into the framebuffer
    void softCursorMove(int32_t x, int32_t y);         // PointerPos (-232)
    void softCursorFree();
    static constexpr int32_t kMaxCursorSide = 1024;

    // --- Session life cycle and protocol loop (VncCanvasSession.cpp) ------------------------
    // Threads: the UI thread calls initializeVncCanvas, setColorModel, setEncoding,
    // closeConnection, sendKeepAlive, supervise, showConnectionInfo and stopSession; the
    // session task (a std::jthread owned here) runs the handshake and the loop and reaches the
    // window only through ui.sync / ui.post. Time stamps are the injected clock's
    // milliseconds, 0 = never.

    // Starts the session task: connect and authenticate, ServerInit, pixel format and
    // encodings, then the message loop. conn, window and clock are not owned and must outlive
    // this object. Once per object; a reconnect uses a new TVncCanvas.
    void initializeVncCanvas(TConnectionBean& conn, viewer::CanvasWindow& window,
                             util::Clock& clock);
    // Stops the session: cancels it, closes the connection and joins the task. With a
    // dispatcher that blocks (Qt), call it on the UI thread only once waitForSessionEnd(0) is
    // true, since the task may be waiting in ui.sync: close with closeConnection(true) and
    // isTaskCanceled first. The destructor calls it.
    void stopSession();
    // Ends the loop; with tcp also closes the connection so that a blocked read returns. Any
    // thread. A session ended this way reports no failure.
    void closeConnection(bool tcp);

    // Session task steps (public for the window's reconnect logic and the loop's callers).
    void connectAndAuthenticate(const std::string& us, const std::string& pw);
    // ClientInit/ServerInit, pixel format, encodings, window sizing, framebuffer. Throws
    // "Invalid framebuffer size <w>x<h>" for a side of 0 or above 16384.
    void doProtocolInitialisation();
    void processNormalProtocol();
    // Recreates the framebuffer at the server's size (UI thread, through ui.sync).
    void updateFramebufferSize();
    // Applies the pending colour model (SetPixelFormat); false when none was pending.
    bool setPixelFormat();

    // Colour model and encodings (UI thread; the loop applies them between updates).
    void setColorModel(const TCOLORMODEL& cm);
    bool isColorModel(TCOLORMODEL_enum cm) const;
    // Sends the encoding list when it differs from the one last sent. autoSelectOnly: only
    // when no preferred encoding had been chosen yet.
    void setEncodings(bool autoSelectOnly);
    // The window's encoding choice: stored and sent at once when it differs.
    void setEncoding(int32_t encoding);
    int32_t preferredEncodingNow() const;
    // "RAW", "RRE1", "CoRRE", "HEXTILE", "ZLIB", "TIGHT", "ZRLE"; empty for any other number.
    static std::string getEncoding(int32_t Encoding);

    // Repaint and status (UI thread).
    void reDraw();
    void disableRepaints() { repaintsEnabled = false; }
    void enableRepaints() { repaintsEnabled = true; }
    void vncStatusRefresh();
    std::string vncStatusText() const;
    // Desktop name, size, encoding, colours and (show_host) host, repeater ID, DSM state,
    // connected time and byte counts; shown through window.showInfo when show. Empty
    // without a protocol object.
    std::string showConnectionInfo(bool show, bool show_host);
    // True while the file-transfer window is shown and a file is being received or sent.
    bool isFileTransfer() const;

    // Supervision (the window's 200 ms timer): keep-alive every 15 s once the server sent
    // one, else an incremental refresh after 15 s of silence; closeReason after 900 s of
    // silence, an unanswered refresh or a cancelled task.
    viewer::Supervision supervise();
    void sendKeepAlive();

    // For the command-line client and tests: block until count framebuffer updates were
    // decoded and answered (or the session task ended), or until the session task has
    // returned. False on time-out.
    bool waitForFramebufferUpdates(int32_t count, int timeoutMs);
    bool waitForSessionEnd(int timeoutMs);
    int32_t framebufferUpdatesDone() const;

    static constexpr int64_t kKeepAliveIntervalMs = 15000;
    static constexpr int64_t kRefreshAfterMs = 15000;
    static constexpr int64_t kSilenceLimitMs = 900000;

    std::atomic<int64_t> lastKeepAliveSend{0};
    std::atomic<int64_t> lastKeepAliveRecv{0};  // 0: the server never sent one
    std::atomic<int64_t> lastReadServerMsg{0};
    std::atomic<int64_t> lastRefreshRequest{0};  // 0: no refresh outstanding
    std::atomic<bool> showDesktopInfo{true};
    std::atomic<bool> repaintsEnabled{true};
    // Set by the window while its chat or file-transfer window is visible: no update requests.
    std::atomic<bool> chatVisible{false};
    std::atomic<bool> fileTransferVisible{false};

    // --- Session state read by the decoders --------------------------------------------------
    util::UiDispatcher& ui;                 // not owned
    rfb::Activity* activity;                // not owned; may be null
    net::TcpClient* sock;                   // not owned; handed on to rfb::Connection
    TConnectionBean* connection = nullptr;  // not owned; the window's record
    std::unique_ptr<rfb::Connection> rfb;
    std::unique_ptr<TFullBufferBitmapData> BitmapData;

    std::atomic<bool> maintainConnection{true};
    std::atomic<bool> isTaskCanceled{false};
    std::atomic<bool> isTaskComplete{false};
    std::atomic<bool> FImageChanged{false};
    std::atomic<bool> FImageResized{false};
    std::atomic<int32_t> pointerMask{0}, mouseX{0}, mouseY{0};

    std::unique_ptr<TCOLORMODEL> pendingColorModel;  // nil when no change is pending
    TCOLORMODEL ColorModel{CNIL};                    // the model in force
    int32_t bytesPerPixel = 0;                       // 1 or 4; 0 before the first format
    std::vector<uint32_t> colorPalette;              // 256 entries when bytesPerPixel is 1

    bool useCopyRect = true;
    int32_t preferredEncoding = -1;
    int32_t lastEncoding = 0;
    bool requestCursorUpdates = true;
    bool ignoreCursorUpdates = false;
    int32_t compressLevel = 6;
    int32_t jpegQuality = 8;
    std::array<int32_t, 20> encodingsSaved{};
    int32_t nEncodingsSaved = 0;
    int32_t absoluteXPosition = 0, absoluteYPosition = 0;

    // Hextile colour state (RFC 6143 §7.7.4), opaque ARGB; reset at every Hextile rectangle.
    uint32_t hextile_bg = 0xFF000000u, hextile_fg = 0xFF000000u;

    // Soft cursor (protocol task; the window reads it when painting).
    std::atomic<bool> showSoftCursor{false};
    std::vector<uint32_t> softCursorPixels;  // cursorWidth x cursorHeight, 0 = transparent
    std::unique_ptr<TFullBufferBitmapData> softCursor;
    std::atomic<int32_t> cursorX{0}, cursorY{0};
    int32_t cursorWidth = 0, cursorHeight = 0;
    int32_t hotX = 0, hotY = 0;

    // Zlib, ZRLE and Tight state (protocol task; lives for the connection).
    rfb::InflateRecord zlibInflater;
    std::unique_ptr<rfb::ZlibInStream> zrleDCStream;
    std::vector<uint8_t> zrleOutStream;    // one rectangle's inflated ZRLE data
    std::vector<uint32_t> zrleTilePixels;  // the current ZRLE tile's colours
    int32_t tightZlibBufferSize = 512;
    std::array<rfb::InflateRecord, 4> tightInflaters;
    viewer::PixelRect jpegRect;

private:
    // Bytes the transport can hand over without waiting for the network; the socket is not
    // asked when wanted bytes are buffered already (VncCanvasBasic.cpp).
    size_t bytesAtHand(size_t wanted);

    // Reused read buffer of the uncompressed decoders: no allocation per tile or chunk.
    std::vector<uint8_t> m_readBuf;
    std::vector<uint32_t> m_copyBuf;  // CopyRect source pixels

    // Zlib, ZRLE and Tight decoder state (VncCanvasZrle.cpp, VncCanvasTight.cpp):
    // Compressed bytes of one rectangle (all three encodings) and inflated Zlib/Tight data;
    // both keep their capacity across rectangles.
    std::vector<uint8_t> m_zlibIn;
    std::vector<uint8_t> m_zlibOut;
    std::array<uint32_t, 256> m_tightPalette{};  // the current rectangle's palette
    std::vector<uint8_t> m_gradientRows;         // previous and current row of the gradient filter
    // ZRLE: the rectangle's inflated data. Not cleared when it grows: only the pages written
    // are touched.
    std::unique_ptr<uint8_t[]> m_zrleData;
    size_t m_zrleCapacity = 0;
    // ZRLE: colour and length of each run of the current RLE tile, checked before drawing.
    std::vector<uint32_t> m_zrleRuns;
    // ZRLE and Tight: tables from one byte of one-bit palette indices to its eight pixels, kept
    // for the last few two-colour palettes (a screen's text tiles share a handful of them).
    std::vector<uint32_t> m_octetTables;    // m_octetKeys.size() tables of 256 x 8 pixels
    std::array<uint64_t, 4> m_octetKeys{};  // the colours each was built for; 0: none
    size_t m_octetNext = 0;                 // the table replaced next
    // TurboJPEG decompressor (a tjhandle), made at the first JPEG rectangle.
    std::unique_ptr<void, void (*)(void*)> m_jpegDecoder{nullptr, nullptr};

    // The table of pixels for each byte of one-bit indices into the palette {c0, c1} (bit 7
    // the leftmost pixel): 256 rows of 8, row-major. Valid until the next call.
    const uint32_t* octetTable(uint32_t c0, uint32_t c1);

    // Tight: compact lengths, TPIXELs and the drawing routines for decoded data.
    uint32_t readTightColor();  // one TPIXEL as an opaque colour
    void drawTrueColorFromBuf(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t* src,
                              viewer::MappedPixels& pixels);
    void DecodeMonoData(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t* src,
                        const uint32_t* palette, viewer::MappedPixels& pixels);
    void drawPaletteIndices(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t* src,
                            int32_t numColors, viewer::MappedPixels& pixels);
    void decodeGradientData(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t* src,
                            viewer::MappedPixels& pixels);
    // JPEG data drawn at the image's own size with its top-left corner at x, y.
    void handleTightJpeg(int32_t x, int32_t y);

    // --- Session life cycle and protocol loop (VncCanvasSession.cpp) ------------------------
    void sessionTask(std::stop_token stop) noexcept;
    void sessionBody();
    void runLoop(const std::stop_token& stop);
    void readFramebufferUpdateMessage();
    void decodeRect(int32_t encoding, int32_t x, int32_t y, int32_t w, int32_t h);
    void newFramebufferSize(int32_t w, int32_t h);
    void reportFailure(const std::string& errmsg, util::ErrorKind kind);
    void setStatus(const std::string& text);  // vncStatus, shown synchronously
    void postReDraw();
    int64_t now() const;
    void noteProgress(bool updateDone, bool taskDone);

    viewer::CanvasWindow* m_window = nullptr;  // not owned
    util::Clock* m_clock = nullptr;            // not owned
    TCOLORMODEL_enum m_startModel = C256;      // connection.ColorModel at start
    bool m_progressClosed = false;             // session task
    std::stop_token m_taskStop;                // session task only
    // Set once rfb exists for good: from then on other threads may use it.
    std::atomic<bool> m_rfbReady{false};
    // Posted repaints hold this weakly and do nothing once it is gone.
    std::shared_ptr<TVncCanvas> m_alive;

    mutable std::mutex m_colorLock;
    // Guarded by m_colorLock: pendingColorModel and ColorModel (the task also reads
    // ColorModel without it, being its only writer).

    mutable std::mutex m_encodingsLock;
    // Guarded by m_encodingsLock: preferredEncoding, encodingsSaved, nEncodingsSaved.

    mutable std::mutex m_statusLock;
    std::string m_vncStatus;  // guarded by m_statusLock

    mutable std::mutex m_progressLock;
    std::condition_variable m_progressChanged;
    // Guarded by m_progressLock:
    int32_t m_updatesDone = 0;
    bool m_taskDone = false;

    // Last: destroyed (joined) first, while everything the task uses still exists.
    std::jthread m_task;
    struct SessionStopper {
        TVncCanvas& canvas;
        ~SessionStopper() { canvas.stopSession(); }
    } m_stopper{*this};
};
