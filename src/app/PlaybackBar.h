// The controls under a playback window's picture: play/pause, speed (0.5x, 1x, 2x, 4x, as fast
// as possible), the position slider with the elapsed and total time, and Export... (shown once
// setExportAvailable(true) is called by whoever connects exportRequested). It shows what it is
// told and reports the user's actions as signals; the window owns it. UI thread only.
#pragma once

#include <QFrame>
#include <cstdint>

class QComboBox;
class QLabel;
class QSlider;
class QToolButton;

class PlaybackBar : public QFrame {
    Q_OBJECT
public:
    explicit PlaybackBar(QWidget* parent);

    // Position and length in recording milliseconds; the slider is left alone while dragged.
    void showState(uint32_t positionMs, uint32_t durationMs, bool playing);
    void setExportAvailable(bool available);

signals:
    void playPauseClicked();
    // A RecordingPlayer speed: 0.5, 1, 2, 4, or RecordingPlayer::kFastest.
    void speedChosen(double speed);
    // The user dragged or clicked the slider to this position.
    void seekRequested(uint32_t positionMs);
    void exportRequested();

private:
    void createControls();
    void onSliderAction();

    QToolButton* m_playButton = nullptr;
    QComboBox* m_speedBox = nullptr;
    QSlider* m_slider = nullptr;
    QLabel* m_timeLabel = nullptr;
    QToolButton* m_exportButton = nullptr;
};
