// The supported person's session panel: a small window that stays on top while a supporter is
// connected, saying who it is, whether they may control the computer or only watch, with an
// End session button, and in its title when the connection to the supporter is lost. Follows
// the screen-sharing server's and the helper's output through broker::SessionWatch once a
// second. Created by the main window when it launches the server; UI thread only.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "core/broker/SessionWatch.h"

class QLabel;
class QPushButton;
class QTimer;

class SessionPanel : public QWidget {
public:
    struct Access {
        bool remoteControl = true;
        bool fileTransfer = true;
    };
    // serverOutputFile: where the launcher sends the server's output. supporterName: the
    // supporter's computer name, empty when not known.
    SessionPanel(std::string serverOutputFile, Access access, const std::string& supporterName);

    // Called once with true when a supporter has connected and with false when they left.
    std::function<void(bool connected)> onSupporterChanged;
    // The user pressed End session (the panel has hidden itself).
    std::function<void()> onEndRequested;

    // Reads the server's output now (the timer does so every second).
    void pollServer();
    // The supporter records the session (the broker said so): the panel says it while on.
    void setRecording(bool on);
    // Connected, also while the connection to them is lost.
    bool supporterConnected() const;
    // Whether a supporter has reached the server at all, after reading its last output.
    bool supporterCame();

    // Controls.
    QLabel* titleLabel;
    QLabel* supporterLabel;
    QLabel* accessLabel;
    QLabel* recordingLabel;  // "Your supporter is recording this session." while recording
    QPushButton* endButton;
    QTimer* pollTimer;

    // The supporter's name as shown: the given one when it is a plain computer name.
    static QString supporterText(const std::string& name);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void onEndClicked();
    void placeTopRight();

    broker::SessionWatch m_watch;
    broker::SupporterState m_shownState = broker::SupporterState::Waiting;
};
