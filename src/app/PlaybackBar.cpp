/*
 * Builds the row of playback controls, turns the user's actions on them into signals, and shows
 * the state it is handed. Position, length and play or pause arrive through showState; the
 * controls only ask for changes, and the display follows with the next showState call. The signals
 * connected here come from user actions, so the setValue in showState does not return as a seek
 * request.
 */
#include "app/PlaybackBar.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QStyle>
#include <QToolButton>

#include "core/viewer/RecordingPlayer.h"

namespace {

struct SpeedChoice {
    const char* text;
    double speed;
};
// The text fills the speed box and the number travels as item data to speedChosen. createControls
// selects index 1 as the start value, so 1 must stay the second entry.
const SpeedChoice kSpeeds[] = {{"0.5\u00D7", 0.5},
                               {"1\u00D7", 1},
                               {"2\u00D7", 2},
                               {"4\u00D7", 4},
                               {"Fastest", viewer::RecordingPlayer::kFastest}};

}  // namespace

PlaybackBar::PlaybackBar(QWidget* parent) : QFrame(parent) {
    setObjectName("playbackBar");
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    createControls();
}

void PlaybackBar::createControls() {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 4, 6, 4);
    m_playButton = new QToolButton(this);
    m_playButton->setObjectName("playButton");
    // Without a focus policy a click or Tab never moves the keyboard focus here, so keys keep
    // going to the widget that had it.
    m_playButton->setFocusPolicy(Qt::NoFocus);
    row->addWidget(m_playButton);
    m_speedBox = new QComboBox(this);
    m_speedBox->setObjectName("speedBox");
    m_speedBox->setFocusPolicy(Qt::NoFocus);
    m_speedBox->setToolTip("Speed");
    for (const SpeedChoice& choice : kSpeeds) m_speedBox->addItem(choice.text, choice.speed);
    m_speedBox->setCurrentIndex(1);
    row->addWidget(m_speedBox);
    m_slider = new QSlider(Qt::Horizontal, this);
    m_slider->setObjectName("positionSlider");
    m_slider->setFocusPolicy(Qt::NoFocus);
    m_slider->setRange(0, 0);
    row->addWidget(m_slider, 1);
    m_timeLabel = new QLabel(this);
    m_timeLabel->setObjectName("timeLabel");
    row->addWidget(m_timeLabel);
    m_exportButton = new QToolButton(this);
    m_exportButton->setObjectName("exportButton");
    m_exportButton->setText("Export\u2026");
    m_exportButton->setFocusPolicy(Qt::NoFocus);
    m_exportButton->hide();
    row->addWidget(m_exportButton);

    connect(m_playButton, &QToolButton::clicked, this, &PlaybackBar::playPauseClicked);
    // activated fires only for a choice by the user, not for setCurrentIndex.
    connect(m_speedBox, &QComboBox::activated, this,
            [this](int index) { emit speedChosen(m_speedBox->itemData(index).toDouble()); });
    connect(m_slider, &QSlider::sliderMoved, this,
            [this](int value) { emit seekRequested(static_cast<uint32_t>(value)); });
    // Clicks on the groove and keys move the slider by actions: seek to where it went.
    connect(m_slider, &QSlider::actionTriggered, this, &PlaybackBar::onSliderAction);
    connect(m_exportButton, &QToolButton::clicked, this, &PlaybackBar::exportRequested);
    // Must come last: showState uses the button, slider and label created above.
    showState(0, 0, false);
}

// During actionTriggered sliderPosition() already holds the target while value() is still the old
// one. With a page step of 6000, a page forward from 12000 requests 18000.
void PlaybackBar::onSliderAction() {
    if (m_slider->isSliderDown()) return;  // sliderMoved reports drags
    emit seekRequested(static_cast<uint32_t>(m_slider->sliderPosition()));
}

void PlaybackBar::showState(uint32_t positionMs, uint32_t durationMs, bool playing) {
    // The style's icons: every platform theme has them, unlike the media symbols in fonts.
    m_playButton->setIcon(style()->standardIcon(playing ? QStyle::SP_MediaPause
                                                        : QStyle::SP_MediaPlay));
    m_playButton->setToolTip(playing ? "Pause" : "Play");
    // The steps follow the length: 60000 ms gives pages of 6000 and single steps of 600. The
    // minimum of 1 keeps very short recordings movable.
    if (m_slider->maximum() != static_cast<int>(durationMs)) {
        m_slider->setRange(0, static_cast<int>(durationMs));
        m_slider->setPageStep(std::max(1, static_cast<int>(durationMs / 10)));
        m_slider->setSingleStep(std::max(1, static_cast<int>(durationMs / 100)));
    }
    if (!m_slider->isSliderDown()) m_slider->setValue(static_cast<int>(positionMs));
    m_timeLabel->setText(QString::fromStdString(viewer::playbackTimeText(positionMs) + " / " +
                                                viewer::playbackTimeText(durationMs)));
}

void PlaybackBar::setExportAvailable(bool available) { m_exportButton->setVisible(available); }
