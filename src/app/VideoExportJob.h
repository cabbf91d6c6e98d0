// One export of a recording to a video file (core/video/VideoExport.h) on a task of its own,
// watched from the UI thread: a progress dialog with Cancel while it runs, then a message with
// the result or the reason it failed. Owned by the playback window; destroying it cancels a
// running export and waits for its task (which then removes its half-written file).
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

class QProgressDialog;
class QTimer;
class QWidget;

class VideoExportJob : public QObject {
    Q_OBJECT
public:
    // Starts at once; the dialog and the message box are children of parent.
    VideoExportJob(QWidget* parent, const std::string& recordingPath, const std::string& outPath);
    ~VideoExportJob() override;
    VideoExportJob(const VideoExportJob&) = delete;
    VideoExportJob& operator=(const VideoExportJob&) = delete;

    bool running() const { return !m_done; }
    // The text shown at the end: the video's figures, or the failure.
    QString resultText() const;

signals:
    void finished(bool ok);

private:
    void poll();

    QPointer<QProgressDialog> m_dialog;
    QTimer* m_timer;
    std::atomic<double> m_progress{0};
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_done{false};
    bool m_ok = false;
    mutable std::mutex m_lock;
    std::string m_result;  // guarded by m_lock
    std::jthread m_task;   // last: joined first
};
