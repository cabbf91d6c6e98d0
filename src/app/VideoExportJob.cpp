/*
 * Runs an export on a background thread and reports it by polling, so that only the UI thread
 * touches widgets. The constructor builds the dialog, starts the timer and then the task; the two
 * sides share atomics and, for the text, a locked string. On each timer tick poll copies the
 * progress into the dialog and, once the task is done, replaces it with a message box. Cancel only
 * raises a flag, which the export gets back as the answer to its next progress call.
 */
#include "app/VideoExportJob.h"

#include <QMessageBox>
#include <QProgressDialog>
#include <QTimer>
#include <QWidget>
#include <exception>

#include "core/util/Log.h"
#include "core/video/VideoExport.h"

namespace {

constexpr int kPollMs = 100;
constexpr int kSteps = 1000;

}  // namespace

VideoExportJob::VideoExportJob(QWidget* parent, const std::string& recordingPath,
                               const std::string& outPath)
    : QObject(parent),
      m_dialog(new QProgressDialog("Exporting the video...", "Cancel", 0, kSteps, parent)),
      m_timer(new QTimer(this)) {
    m_dialog->setObjectName("exportProgress");
    m_dialog->setWindowModality(Qt::WindowModal);
    m_dialog->setMinimumDuration(0);
    // Reaching 1000 of 1000 must not close or reset the dialog: full progress can be reported
    // before the result is stored, and poll hides it then.
    m_dialog->setAutoClose(false);
    m_dialog->setAutoReset(false);
    m_dialog->setValue(0);
    connect(m_dialog, &QProgressDialog::canceled, this, [this] { m_cancel = true; });
    connect(m_timer, &QTimer::timeout, this, &VideoExportJob::poll);
    m_timer->start(kPollMs);
    m_task = std::jthread([this, recordingPath, outPath] {
        std::string text;
        bool ok = false;
        try {
            const video::ExportResult r = video::exportRecording(
                recordingPath, outPath, video::ExportOptions{}, [this](double progress) {
                    m_progress = progress;
                    return !m_cancel.load();
                });
            if (r.cancelled) {
                text = "The export was cancelled; no video was written.";
            } else {
                ok = true;
                text = "The video " + outPath + " was written: " + std::to_string(r.width) + "x" +
                       std::to_string(r.height) + ", " + std::to_string(r.frames) + " frames, " +
                       std::to_string(r.durationMs / 1000) + " s, " + r.codec + ".";
            }
        } catch (const std::exception& e) {
            text = std::string("The video could not be exported.\n") + e.what();
        }
        util::logLine(ok ? 'i' : 'e', "Viewer", text);
        {
            std::scoped_lock lock(m_lock);
            m_result = text;
        }
        // m_ok is a plain bool, so it is written before the atomic m_done; poll reads it only
        // after seeing m_done set.
        m_ok = ok;
        m_done = true;
    });
}

VideoExportJob::~VideoExportJob() {
    m_cancel = true;
    if (m_task.joinable()) m_task.join();
    // The pointer is null if the parent already deleted the dialog, and deleting null does
    // nothing.
    delete m_dialog.data();
}

QString VideoExportJob::resultText() const {
    std::scoped_lock lock(m_lock);
    return QString::fromStdString(m_result);
}

void VideoExportJob::poll() {
    if (m_dialog.isNull()) return;
    m_dialog->setValue(static_cast<int>(m_progress.load() * kSteps));
    if (!m_done) return;
    m_timer->stop();
    m_dialog->hide();
    auto* box = new QMessageBox(m_ok ? QMessageBox::Information : QMessageBox::Warning,
                                "Export", resultText(), QMessageBox::Ok,
                                qobject_cast<QWidget*>(parent()));
    box->setObjectName("exportResult");
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    emit finished(m_ok);
}
