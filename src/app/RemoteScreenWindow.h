// The remote-screen window: shows one partner's screen scaled, with the floating toolbar, the
// drop-down menu, the send-key panel and the progress window of the connecting phase; turns
// local pointer, keyboard and clipboard input into RFB messages; supervises the session every
// 200 ms and reconnects or closes. Owns the connection record, the socket and the session
// (viewer::Session). UI thread only, except putClipboard/localClipboardFormats, which the session's
// protocol task may call. Destroyed by its owner once canBeFreed and sessionFinished() hold.
#pragma once

#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QSizeF>
#include <QWidget>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/rfb/Connection.h"
#include "core/viewer/CanvasWindow.h"
#include "core/viewer/ColorModel.h"
#include "core/viewer/ConnectionRecord.h"
#include "core/viewer/Framebuffer.h"
#include "core/viewer/InputTranslation.h"
#include "core/viewer/SessionEnding.h"
#include "core/viewer/TouchGestures.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QGraphicsOpacityEffect;
class QLabel;
class QLineEdit;
class QAction;
class QActionGroup;
class QMenu;
class QPainter;
class QPushButton;
class QScrollArea;
class QTimer;
class QToolButton;
class PlaybackBar;
class VideoExportJob;
class ProgressWindow;
class SessionEndedNotice;
namespace rfb {
class MetaKeyCombination;
}  // namespace rfb
namespace net {
class TcpClient;
}
namespace util {
class Clock;
class UiDispatcher;
}  // namespace util
namespace viewer {
class RecordingPlayer;
class Session;
}
namespace transfer {
class FileTransfer;
}
namespace app {
class FileTransferWindow;
class RemoteScreenChat;
}

class RemoteScreenWindow : public QWidget, public viewer::CanvasWindow, public rfb::Activity {
public:
    // owner is the window that opened this one (not owned; may be null). ui and clock are not
    // owned and must outlive this window. Creates the controls; opens no connection.
    RemoteScreenWindow(QWidget* owner, std::unique_ptr<ConnectionRecord> bean,
                       util::UiDispatcher& ui, util::Clock& clock);
    // Waits (processing UI events) for a session task that is still running, then frees it.
    ~RemoteScreenWindow() override;
    RemoteScreenWindow(const RemoteScreenWindow&) = delete;
    RemoteScreenWindow& operator=(const RemoteScreenWindow&) = delete;

    // Starts a session with a new socket and shows the progress window. The window itself is
    // shown at the session's first repaint.
    void Connect();
    // The session task has returned (or none was started): the window may be destroyed.
    bool sessionFinished() const;
    // The partner's screen has been shown (the first repaint came).
    bool partnerScreenShown() const { return m_shownOnce; }

    // --- viewer::CanvasWindow (called by the session through the dispatcher) ---------------
    void showStatus(const std::string& text) override;
    void sizeToDesktop(const std::string& desktopName, int32_t width, int32_t height) override;
    void repaint() override;
    void closeProgress() override;
    void showInfo(const std::string& text) override;
    int32_t reconnectCount() const override { return reconnectsLeft; }
    void sessionFailed(const std::string& text, viewer::AfterFailure next) override;

    // --- rfb::Activity (protocol task or UI thread) --------------------------------------
    void putClipboard(const rfb::ClipboardContent& content,
                      const std::string& clipBoardText) override;
    rfb::ClipboardContent localClipboardFormats() override;

    // --- Session control (u_viewer.cpp) ----------------------------------------------------
    void scrollStep();
    void checkReconnect();
    void mnuRefreshClic(bool keepalive);
    void mnuDisconnectClic();
    void mnuScaleFitClic();
    void mnuScaleOriginClic();
    void mnuSendCtrlAltDelClic();
    void mnuSendCtrlEscClic();
    void mnuSendKeyClic();
    void mnuFTPClic();
    // Creates the file-transfer window on first use, shows it, brings it to the front.
    app::FileTransferWindow* openFileTransfer();
    void mnuChatClic();
    void mnuSwitchMonitorClic();
    void mnuRemoteInputOnOffClic();
    void mnuLocalInputOnOffClic();
    void mnuConnectionInfoClic();
    void mnuChangeColorClic(ColorModelKind model);
    void mnuColorsVisibility(ColorModelKind model);
    void mnuHelpClic();
    // Starts or stops recording the session into recordingFolder (RemoteScreenPlayback.cpp).
    void mnuRecordClic();
    void onMenuItemClicked(QAction* item);
    // Opens the menu under the toolbar's menu button, or closes it when it is open.
    void onMenuButtonClicked();
    // Hides the sub-menus that have no visible item (a playback keeps only the view).
    void updateSubMenus();
    void btnWSNormalClick();
    void hideMenuPanel();
    void leaveFullScreen();
    void toolBarStep();
    void toolBarAnimationStep();
    void hideToolBar();
    void showToolBar();
    void showToastText(const std::string& text, int ms);
    // The partner's server takes no input (its user left remote control unticked): the
    // toolbar shows the mark, and local input is not sent but answered with a short notice.
    void setPartnerViewOnly(bool viewOnly);
    bool partnerViewOnly() const { return m_partnerViewOnly; }
    // Says (at most every few seconds) that input is not sent to a view-only partner.
    void noteRefusedInput();
    // The client size for a desktop of width × height framebuffer pixels on the screen this
    // window is on, and the window centred on its work area (device pixels, aspect kept).
    void placeForDesktop(int32_t width, int32_t height);
    // Display scale: s clamped to 0.2 ... 5.0, the same framebuffer area kept in view.
    void applyScale(double s);
    void applyFitScale();
    bool menuShown() const;

    // --- Input (u_viewerInput.cpp) ---------------------------------------------------------
    // Positions are in viewport units of scrollArea.
    void onSurfaceMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers mods, QPointF pos);
    void onSurfaceMouseMove(Qt::MouseButtons buttons, Qt::KeyboardModifiers mods, QPointF pos);
    void onSurfaceMouseUp(Qt::MouseButton button, Qt::KeyboardModifiers mods, QPointF pos);
    void onSurfaceWheel(int delta, Qt::KeyboardModifiers mods);
    // The fingers now on the surface (viewport units, in the order they came down); empty once
    // the last one has lifted.
    void onSurfaceTouch(const std::vector<QPointF>& fingers);
    void keyDown(QKeyEvent* event);
    void onKeyUp(QKeyEvent* event);
    void focusLost();
    void onCtrlC();
    void onCtrlV();
    void onCtrlAltF4();
    void onShiftCtrlF12();
    void sendMetaKey(const rfb::MetaKeyCombination& meta);
    // Types text (UTF-8) on the remote side.
    void sendText(const std::string& s);
    // The special-key routine of the key buttons and the chooser.
    void sendSpecialKey(int32_t keyCode, int32_t keysymOrChar);
    void cmbKeysChange();
    void cmbKeyHistoryChange();
    void btnSendKeyClick();
    void btnSendKeyMouseUp();
    void resetKeyChooser();
    // Local input on, remote input on and no file transfer running.
    bool SendKeyCheck() const;

    // Painting of surface: the part of the framebuffer under area (surface coordinates),
    // scaled smoothly, then the soft cursor.
    void paintSurface(QPainter& painter, const QRect& area);
    // The surface's paint timing for the figures: the clock before a paint, and the paint done.
    int64_t paintClockUs() const;
    void framePainted(int64_t startUs);

    // --- Live figures (RemoteScreenStats.cpp) ---------------------------------------------
    void onStatsToggled(bool on);
    // The connection-information window (non-modal), created on first use.
    void openConnectionInfo();
    // The overlay and the information window from the session's figures; the 1 s timer runs
    // while either is shown.
    void refreshFigures();
    QToolButton* btnStats;
    QLabel* statsOverlay;
    QPointer<QLabel> infoWindow;  // deletes itself when closed

    // --- Playback (RemoteScreenPlayback.cpp) ----------------------------------------------
    // Shows the recording at path in this window instead of a live session, with the playback
    // bar under the picture and playing at once. No session and no socket exist, so no input
    // leaves the window. Throws util::Error with the recording's error before anything changes.
    void startPlayback(const std::string& path);
    bool isPlayback() const { return m_player != nullptr; }
    // The controls under a playback's picture (null for a live session): exportRequested and
    // setExportAvailable are the hook for exporting the recording being shown.
    PlaybackBar* playbackBar() const { return m_playbackBar; }
    viewer::RecordingPlayer* player() const { return m_player.get(); }
    const std::string& playbackPath() const { return m_playbackPath; }
    // Writes the recording shown as a video to outPath (.webm or .mp4) on a task of its own,
    // with a progress dialog and a closing message; the playback bar's Export… asks for the
    // path and calls this.
    void exportPlayback(const std::string& outPath);
    VideoExportJob* exportJob() const { return m_exportJob.get(); }
    // Where recordings of the live session go; empty: the user's videos folder, else documents.
    std::string recordingFolder;

    // --- The broker's part (set by the main window for a session with a partner ID) ------
    // A recording of the session started (true) or ended; the partner is told.
    std::function<void(bool recording)> onRecordingChanged;
    // The session ended in order through a repeater: ask the broker who ended it. The answer
    // comes back through showWhoEnded.
    std::function<void()> onAskWhoEnded;
    // The broker's answer: the notice, while it is shown, names who ended the session.
    void showWhoEnded(broker::SessionEnder who);

    // Controls.
    QScrollArea* scrollArea;
    QWidget* surface;
    QFrame* toolBar;
    QToolButton* menuButton;
    QToolButton* btnMouse;
    QToolButton* btnKeyB;
    QLineEdit* keyboardInput;
    QToolButton* btnWSNormal;
    // The menu: sub-menus View, Keys, Quality and Session, then Help and Disconnect.
    QMenu* viewerMenu;
    QMenu* viewMenu;
    QMenu* keysMenu;
    QMenu* qualityMenu;
    QMenu* sessionMenu;
    QActionGroup* scaleGroup;
    QActionGroup* colorGroup;
    QAction* mnuDisconnect;
    QAction* mnuRefresh;
    QAction* mnuScaleFit;     // checked in fit mode
    QAction* mnuScaleOrigin;  // checked at actual size
    QAction* mnuSendCtrlAltDel;
    QAction* mnuSendCtrlEsc;
    QAction* mnuSendKey;
    QAction* mnuFTP;
    QAction* mnuChat;
    QAction* mnuSwitchMonitor;  // never shown: the partner's server has one screen to offer
    QAction* mnuRemoteInputOnOff;
    QAction* mnuLocalInputOnOff;
    QAction* mnuConnectionInfo;
    // The colour models; the one in force is checked.
    QAction* mnuChangeColorFull;
    QAction* mnuChangeColor256;
    QAction* mnuChangeColor64;
    QAction* mnuChangeColorGray;
    QAction* mnuFullColorNote;  // disabled: why Full is missing through a public repeater
    QAction* mnuHelp;
    QAction* mnuRecord;
    QLabel* recordingMark;  // the red mark in the toolbar while recording
    QLabel* viewOnlyMark;   // "view only" in the toolbar for a partner without remote control
    QFrame* sendKeyPanel;
    QCheckBox* cbShift;
    QCheckBox* cbCtrl;
    QCheckBox* cbAltL;
    QCheckBox* cbAltR;
    QCheckBox* cbSuper;
    QComboBox* cmbKeys;
    QComboBox* cmbKeyHistory;
    QPushButton* btnSendKey;
    // Key buttons of the send-key panel (automatic repeat while held).
    QPushButton* btnEsc;
    QPushButton* btnTab;
    QPushButton* btnEnter;
    QPushButton* btnBackSpace;
    QPushButton* btnInsert;
    QPushButton* btnDel;
    QPushButton* btnHome;
    QPushButton* btnEnd;
    QPushButton* btnPU;
    QPushButton* btnPD;
    QPushButton* btnLeft;
    QPushButton* btnUp;
    QPushButton* btnRight;
    QPushButton* btnDown;
    std::array<QPushButton*, 12> btnF{};  // btnF1 ... btnF12
    QLabel* toastLabel;
    // Over the picture: "Connection lost, retrying..." or "Screen paused while files are
    // transferred"; hidden while neither holds.
    QLabel* pictureNotice;
    QTimer* scrollTimer;
    QTimer* toolBarTimer;
    QTimer* toolBarAnimationTimer;

    // Given fields.
    std::unique_ptr<ConnectionRecord> connection;
    std::unique_ptr<net::TcpClient> sock;
    std::unique_ptr<ProgressWindow> pd;  // the progress window of the connecting phase
    // The session's file transfer (message 7), created with it; declared before the session
    // so that it outlives the session using it.
    std::unique_ptr<transfer::FileTransfer> fileTransfer;
    std::unique_ptr<viewer::Session> session;
    QPointer<app::FileTransferWindow> ftWindow;  // deletes itself when closed
    std::unique_ptr<app::RemoteScreenChat> chat;  // registered for message 11 with each session
    bool startingUp = true;
    ColorModelKind initialColorModel = C256;
    int scaleMode = 1;  // 1 actual size, 2 fit to window
    double bitmapScale = 1.0;
    QSizeF bitmapSize;
    QRect windowRect;
    bool leavingFullScreen = false;
    int64_t toolBarMouseLeaveTime = 0;  // clock milliseconds
    bool toolBarHidden = false;
    bool keyboardVisible = false;
    bool remoteInputEnabled = true;
    bool localInputEnabled = true;
    bool closedForGood = false;
    std::atomic<bool> canBeFreed{false};  // read by the owner's housekeeping
    bool closeQuestionOpen = false;
    bool closeRequested = false;
    bool reconnectRequested = false;
    int32_t reconnectsLeft = 0;
    int32_t reconnectLimit = 0;

    // Input state.
    viewer::InputTranslator input;
    viewer::ClickTracker clicks;
    viewer::TouchGestures touch;
    QTimer* touchTimer;  // checks for a long tap while a finger rests
    viewer::Point VncMousePos;
    bool mouseIsDown = false;
    int32_t mouseButton = 0;
    int32_t mouseModifiers = 0;
    int64_t lastMouseMoveTime = 0;
    int32_t inputMode = 0;
    int64_t lastCtrlCTime = 0;
    int64_t lastCtrlVTime = 0;
    std::string clipboardText;
    int32_t keySym = 0;
    std::string keyName;

protected:
    void showEvent(QShowEvent* event) override;      // handleShow
    void closeEvent(QCloseEvent* event) override;    // handleCloseQuery and handleClose
    void resizeEvent(QResizeEvent* event) override;  // handleResize
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Local files dropped on the window are uploaded into the file-transfer window's remote
    // folder.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void buildControls();
    void buildSendKeyPanel();
    void handleShow();
    void handleClose();
    void askCloseQuestion();
    // Waits ms on the injected clock in 25 ms steps, processing UI events.
    void waitProcessing(int64_t ms);
    // Waits (processing UI events) until the session task has returned; at most maxMs when
    // maxMs is positive. The Disconnect item gains a "." every second of waiting.
    bool waitForSession(int maxMs);
    void placeOverlays();
    void createStatsControls();
    void placeStatsOverlay();
    // Takes the framebuffer's dirty area and repaints only the surface under it and under the
    // soft cursor's old and new places.
    void updateChangedArea();
    void setMenuText(QAction* item, const std::string& base, bool on);
    void buildMenu();
    // The full-screen button's icon and the hint shown once on entering full screen.
    void updateFullScreenButton();
    bool toolBarHovered() const;
    int64_t nowMs() const;

    // Input helpers (u_viewerInput.cpp).
    viewer::InputContext inputContext() const;
    bool protocolReady() const;
    void sendEvents(const viewer::RfbEvents& events);
    viewer::Point mapPointer(QPointF pos) const;
    QPointF scrollOffset() const;
    void autoScroll(QPointF pos);
    void touchStep();
    void applyTouch(const viewer::TouchActions& actions);
    // The framebuffer shown: the session's or the playback's; null before either exists.
    viewer::Framebuffer* shownFramebuffer();
    // Playback (RemoteScreenPlayback.cpp).
    void buildPlaybackBar();
    void playbackStep();
    void onPlayPauseClicked();
    void onPlaybackSpeedChosen(double speed);
    void onPlaybackSeekRequested(uint32_t positionMs);
    // Repaints what the player changed and shows its state; a failure once, as a message.
    void showPlayback(bool changed);
    // The menu's Record text and the toolbar's mark follow the recorder; its error is shown.
    void updateRecordingMark();
    // Shows, changes or hides the picture's notice: a lost connection (this tick's verdict)
    // before a picture held for a transfer.
    void updatePictureNotice(bool connectionLost);

    QWidget* m_owner;  // not owned; may be null
    util::UiDispatcher& m_ui;
    util::Clock& m_clock;
    QGraphicsOpacityEffect* m_toolbarOpacity = nullptr;
    QTimer* m_toastTimer = nullptr;
    QTimer* m_sendKeyRepeat = nullptr;
    QTimer* m_figuresTimer = nullptr;
    // Set on the UI thread by the session's hand-over calls: once ServerInit arrived the
    // protocol object exists for good and a pixel format was set.
    bool m_serverInitSeen = false;
    bool m_progressDone = false;       // closeProgress came for this attempt
    bool m_hadProtocolObject = false;  // the failed attempt got as far as a protocol object
    bool m_shownOnce = false;          // the first repaint has shown the window
    // Why the session ended on its own, and the notice that says so (a child window).
    std::string m_endReason;
    QPointer<SessionEndedNotice> m_endNotice;
    viewer::EndingFacts m_endingFacts;  // what the notice shown says
    void showSessionEnded();
    bool m_formShowRan = false;
    bool m_formCloseRan = false;
    bool m_destroying = false;
    bool m_panning = false;
    int m_shortcutKey = 0;  // Qt key of a shortcut whose release is swallowed
    // Qt keys whose press the surface handled since the menu last opened. Once the menu has
    // had the keyboard, a release without such a press (Escape that closed the menu, Return
    // that chose an item, the keys of Ctrl+Shift+F12) belongs to the menu and is not sent.
    std::set<int> m_keysPressedHere;
    bool m_menuTookKeys = false;
    QPointF m_panStart;
    QPointF m_lastViewPos;
    viewer::PixelRect m_cursorArea;  // where the soft cursor was at the last update
    // Playback: the player instead of a session, its controls and its timer.
    std::unique_ptr<viewer::RecordingPlayer> m_player;
    std::string m_playbackPath;
    PlaybackBar* m_playbackBar = nullptr;
    QTimer* m_playbackTimer = nullptr;
    bool m_playbackFailureShown = false;
    std::unique_ptr<VideoExportJob> m_exportJob;
    bool m_partnerViewOnly = false;
    int64_t m_lastRefusedNoticeMs = -1000000;  // clock time of the last view-only notice
    bool m_toolBarHovered = false;             // the pointer is over the toolbar
    bool m_fullScreenHintShown = false;
    bool m_recordingShown = false;  // the mark's state last shown
    std::string m_recordingPath;    // the file of the last recording started here
};

class ViewerHandle;

// What the main window's broker link does for a remote-screen window (see onRecordingChanged
// and onAskWhoEnded); empty functions for a session the broker did not bring.
struct ViewerBrokerHooks {
    std::function<void(bool recording)> recordingChanged;
    std::function<void()> askWhoEnded;
};

// Opens a remote-screen window for a filled record and starts its connection: the main
// window's hook. The handle owns the window and reports it freeable once it has closed and
// its session task has returned; it passes the broker's answer on (showWhoEnded). owner, ui
// and clock must outlive the handle.
std::unique_ptr<ViewerHandle> openViewerWindow(QWidget* owner,
                                               std::unique_ptr<ConnectionRecord> bean,
                                               util::UiDispatcher& ui, util::Clock& clock,
                                               ViewerBrokerHooks hooks = {});
// Opens a playback window for the recording at path (lumora --play, File > Open recording).
// The window deletes itself when closed. A recording that cannot be opened shows its error in a
// message box and gives null. ui and clock must outlive the window.
RemoteScreenWindow* openPlaybackWindow(QWidget* owner, const std::string& path,
                                       util::UiDispatcher& ui, util::Clock& clock);
// lumora --play FILE: the recording in a playback window, and the event loop until it closes
// (then 0). A recording that cannot be opened shows its error in the same message box as the
// menu's Open Recording and gives 1 once the box is closed.
int playRecording(const std::string& path, util::UiDispatcher& ui, util::Clock& clock);
