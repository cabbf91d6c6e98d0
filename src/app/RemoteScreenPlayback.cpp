// The remote-screen window showing a recording (the playback bar and the player's timer) and
// recording the live session from the menu. The player and the recorder live in core; this
// shows their state and forwards the user's choices.
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QAction>
#include <QMessageBox>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

#include "app/PlaybackBar.h"
#include "app/VideoExportJob.h"
#include "app/ProgressWindow.h"
#include "app/RemoteScreenWindow.h"
#include "core/util/Clock.h"
#include "core/util/Log.h"
#include "core/viewer/RecordingPlayer.h"
#include "core/viewer/Session.h"
#include "core/viewer/SessionRecorder.h"

namespace {

constexpr const char* kTag = "Viewer";
// The picture follows the recording's times to within a frame at 60 Hz.
constexpr int kPlaybackTickMs = 15;

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Builds a window without a connection record and starts the player in it. A recording that cannot
// be opened raises an exception: its text goes to an info box, the unique_ptr destroys the window
// and the caller gets null.
RemoteScreenWindow* openPlaybackWindow(QWidget* owner, const std::string& path,
                                       util::UiDispatcher& ui, util::Clock& clock) {
    auto window = std::make_unique<RemoteScreenWindow>(owner, nullptr, ui, clock);
    try {
        window->startPlayback(path);
    } catch (const std::exception& e) {
        showInfoBox(e.what());
        return nullptr;
    }
    // The constructor switches this attribute off, so it must be switched on before release()
    // below gives up ownership. Doing it only after startPlayback succeeded keeps the unique_ptr
    // the sole owner on the failure path.
    window->setAttribute(Qt::WA_DeleteOnClose, true);
    window->show();
    // Qt owns it from here: it deletes itself when closed.
    return window.release();
}

// Returns the application's exit code if the playback window opened, and 1 if it did not.
int playRecording(const std::string& path, util::UiDispatcher& ui, util::Clock& clock) {
    if (openPlaybackWindow(nullptr, path, ui, clock) != nullptr) return QApplication::exec();
    // The box does not block; returning at once would end the program before it was seen.
    QEventLoop untilClosed;
    // Asks every 50 ms how many info boxes are open and leaves the local loop at zero. The lambda
    // may hold the loop by reference because exec returns before the loop goes out of scope.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &untilClosed, [&untilClosed] {
        if (openInfoBoxes() == 0) untilClosed.quit();
    });
    watch.start(50);
    untilClosed.exec();
    return 1;
}

// --- Playback --------------------------------------------------------------------------------

void RemoteScreenWindow::startPlayback(const std::string& path) {
    // Built into a local first: if the reader or the player throws, m_player stays empty and the
    // menu is untouched.
    auto player = std::make_unique<viewer::RecordingPlayer>(
        std::make_unique<viewer::RecordingReader>(path), m_clock);
    m_player = std::move(player);
    m_playbackPath = path;
    util::logLine('i', kTag, "playback of " + path);
    // Nobody is at the other end: closing asks nothing, and only the view's items stay.
    closedForGood = true;
    for (QAction* item :
         {mnuRefresh, mnuSendCtrlAltDel, mnuSendCtrlEsc, mnuSendKey, mnuFTP, mnuChat,
          mnuSwitchMonitor, mnuRemoteInputOnOff, mnuLocalInputOnOff, mnuConnectionInfo,
          mnuChangeColorFull, mnuChangeColor256, mnuChangeColor64, mnuChangeColorGray,
          mnuFullColorNote, mnuRecord}) {
        item->setVisible(false);
    }
    mnuDisconnect->setText("Close");
    // The bar first: the window's size leaves room for it under the picture.
    buildPlaybackBar();
    // The file name takes the desktop name's place, so sizeToDesktop makes it the window title.
    const viewer::RecordingHeader& header = m_player->header();
    sizeToDesktop(QFileInfo(qs(path)).fileName().toStdString(), header.width, header.height);
    // Playing must begin before showPlayback runs, because that stops the timer whenever the
    // player is not playing. The forced call at the end shows picture and bar without waiting for
    // the first tick.
    m_player->play();
    m_playbackTimer->start();
    showPlayback(true);
}

// The bar and the timer are children of the window, so Qt deletes them with it. Both must exist
// before the first showPlayback, which uses them without a null check.
void RemoteScreenWindow::buildPlaybackBar() {
    m_playbackBar = new PlaybackBar(this);
    // The cast holds because buildControls installs a QVBoxLayout as the window's layout.
    static_cast<QVBoxLayout*>(layout())->addWidget(m_playbackBar);
    connect(m_playbackBar, &PlaybackBar::playPauseClicked, this,
            &RemoteScreenWindow::onPlayPauseClicked);
    connect(m_playbackBar, &PlaybackBar::speedChosen, this,
            &RemoteScreenWindow::onPlaybackSpeedChosen);
    connect(m_playbackBar, &PlaybackBar::seekRequested, this,
            &RemoteScreenWindow::onPlaybackSeekRequested);
    m_playbackBar->setExportAvailable(true);
    connect(m_playbackBar, &PlaybackBar::exportRequested, this, [this] {
        // Tested before the dialog opens, so the user is not asked for a name that exportPlayback
        // would then ignore.
        if (m_exportJob && m_exportJob->running()) return;
        const QFileInfo recording(qs(m_playbackPath));
        // Only the last suffix is replaced: "a.b.rec" suggests "a.b.webm" in the recording's own
        // folder.
        const QString suggested = recording.dir().filePath(recording.completeBaseName() + ".webm");
        const QString out = QFileDialog::getSaveFileName(
            this, "Export Video", suggested, "WebM video, VP9 (*.webm);;MP4 video, H.264 (*.mp4)");
        if (!out.isEmpty()) exportPlayback(out.toStdString());
    });
    m_playbackTimer = new QTimer(this);
    m_playbackTimer->setInterval(kPlaybackTickMs);
    connect(m_playbackTimer, &QTimer::timeout, this, &RemoteScreenWindow::playbackStep);
}

void RemoteScreenWindow::exportPlayback(const std::string& outPath) {
    // Tested again because events may have been handled while the file dialog was open.
    if (m_exportJob && m_exportJob->running()) return;
    // The finished job is destroyed first; assigning alone would construct the new job while the
    // old one still existed.
    m_exportJob.reset();
    m_exportJob = std::make_unique<VideoExportJob>(this, m_playbackPath, outPath);
}

void RemoteScreenWindow::playbackStep() { showPlayback(m_player->tick()); }

// Only resuming touches the timer: after a pause, showPlayback stops it.
void RemoteScreenWindow::onPlayPauseClicked() {
    if (m_player->playing()) {
        m_player->pause();
    } else {
        m_player->play();
        m_playbackTimer->start();
    }
    showPlayback(true);
}

void RemoteScreenWindow::onPlaybackSpeedChosen(double speed) { m_player->setSpeed(speed); }

// Clearing the flag lets a failure after the jump be reported anew. The timer may have been
// stopped when playback halted, so it is started again if the player is playing after the seek.
void RemoteScreenWindow::onPlaybackSeekRequested(uint32_t positionMs) {
    m_player->seek(positionMs);
    m_playbackFailureShown = false;
    if (m_player->playing()) m_playbackTimer->start();
    showPlayback(true);
}

// Brings the picture, the bar, the timer and the failure box into line with the player. The
// argument decides only whether the picture is repainted; the rest is refreshed on each call.
void RemoteScreenWindow::showPlayback(bool changed) {
    const viewer::Framebuffer& fb = m_player->framebuffer();
    // The picture size can change during a recording. The surface is the picture size times the
    // scale, so it must be recomputed: 1920 x 1080 at 0.5 needs 960 x 540.
    if (fb.width() != bitmapSize.width() || fb.height() != bitmapSize.height()) {
        bitmapSize = QSizeF(fb.width(), fb.height());
        if (scaleMode == 2) {
            applyFitScale();
        } else {
            applyScale(bitmapScale);
        }
    }
    if (changed) updateChangedArea();
    m_playbackBar->showState(m_player->positionMs(), m_player->durationMs(),
                             m_player->playing());
    if (!m_player->playing()) m_playbackTimer->stop();
    // The flag keeps repeated calls from stacking boxes for one failure; a seek clears it.
    if (!m_player->failure().empty() && !m_playbackFailureShown) {
        m_playbackFailureShown = true;
        util::logLine('e', kTag, m_player->failure());
        auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(), qs(m_player->failure()),
                                    QMessageBox::Ok, this);
        box->setObjectName("playbackFailure");
        box->setTextFormat(Qt::PlainText);  // the reason may quote the recording's bytes
        box->setAttribute(Qt::WA_DeleteOnClose);
        // open() returns at once, so a timer tick that gets here is not held up until the user
        // answers.
        box->open();
    }
}

// --- Recording the live session --------------------------------------------------------------

void RemoteScreenWindow::mnuRecordClic() {
    hideMenuPanel();
    if (!session) return;
    viewer::SessionRecorder& recorder = session->recorder();
    // The recorder's own state makes this item a toggle, not the menu text.
    if (recorder.active()) {
        recorder.stop();
        updateRecordingMark();
        return;
    }
    // The configured folder comes first, then the user's movies folder, then documents.
    QString folder = qs(recordingFolder);
    if (folder.isEmpty()) folder = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    if (folder.isEmpty()) {
        folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    }
    QDir().mkpath(folder);
    const std::string partner =
        connection->repeaterId.empty() ? connection->address : connection->repeaterId;
    const std::string path = QDir(folder).filePath(qs(viewer::recordingFileName(
                                                       partner, m_clock.nowDateTime())))
                                 .toStdString();
    session->startRecording(path, partner);
    m_recordingPath = path;
    // The path is already stored, so when the recorder becomes active later, scrollStep's call of
    // updateRecordingMark can show the mark and name the file.
    if (!recorder.active()) {
        showToastText("Recording starts once the session is connected.", 3000);
        return;
    }
    showToolBar();
    updateRecordingMark();
}

// Runs on each supervision round, so it returns early unless the state differs from the one last
// shown. Toasts and the hook therefore fire on changes only.
void RemoteScreenWindow::updateRecordingMark() {
    const bool on = session && session->recorder().active();
    if (on == m_recordingShown) return;
    m_recordingShown = on;
    recordingMark->setVisible(on);
    mnuRecord->setText(on ? "Stop Recording" : "Start Recording");
    placeOverlays();
    // A reconnect brings a new session: its recorder knows nothing of the last recording.
    const std::string error = session ? session->recorder().error() : std::string();
    const std::string& path = m_recordingPath;
    if (onRecordingChanged) onRecordingChanged(on);
    if (on) {
        showToastText("Recording: " + QFileInfo(qs(path)).fileName().toStdString(), 3000);
    } else if (!error.empty()) {
        showToastText("Recording stopped: " + error, 5000);
    } else {
        showToastText("Recording saved to " + path, 3000);
    }
}
