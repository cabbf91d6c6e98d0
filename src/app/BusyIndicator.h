// A small circular busy indicator: an arc that turns while running. Qt Widgets has none
// (QProgressBar's busy mode is a bar). UI thread only.
#pragma once

#include <QTimer>
#include <QWidget>

class BusyIndicator : public QWidget {
    Q_OBJECT
public:
    explicit BusyIndicator(QWidget* parent = nullptr);

    // Starts or stops the turning; a stopped indicator draws nothing.
    void setRunning(bool running);
    bool isRunning() const { return m_timer.isActive(); }

    QSize sizeHint() const override { return {48, 48}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer m_timer;
    int m_angle = 0;  // degrees
};
