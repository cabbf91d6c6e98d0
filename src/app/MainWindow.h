// The main window: the title row with the menu, the ID box and "Connect to partner" (supporter)
// or the own ID (supported person), the exit icon, the toast and the timers that drive the
// broker link it owns. Lives for the whole run; UI thread only. Replies of the broker arrive
// as BrokerEvents calls from the receive timer; the link's start-up task reaches the window
// only through the dispatcher.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QMainWindow>
#include <QMessageBox>
#include <QStringList>

#include "core/broker/BrokerLink.h"
#include "core/broker/ConnectFlow.h"
#include "core/broker/Launcher.h"
#include "core/broker/PartnerConnector.h"
#include "core/broker/ProgramSetup.h"
#include "core/broker/ReportTable.h"
#include "core/viewer/ConnectionRecord.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QMessageBox;
class QPushButton;
class QTimer;
class QToolButton;
class QGraphicsOpacityEffect;
class QPropertyAnimation;
class ReportsWindow;
class SessionPanel;
class SettingsWindow;

namespace platform {
class ProcessRunner;
}

// What the main window needs of an open remote-screen window: the record it was opened with
// (its RepeaterId is deleted at the broker when the window is freed) and whether it has closed
// and may be freed. The remote-screen window implements it.
class ViewerHandle {
public:
    virtual ~ViewerHandle() = default;
    virtual const ConnectionRecord& connectionRecord() const = 0;
    virtual bool canBeFreed() const = 0;
    // The partner's screen has been shown (the connecting phase is over).
    virtual bool frameShown() const { return false; }
    // The broker's answer to who ended the window's session.
    virtual void showWhoEnded(broker::SessionEnder who) { (void)who; }
};

class MainWindow : public QMainWindow, public broker::BrokerEvents {
public:
    // The edges tests replace; null members mean the system's own.
    struct Services {
        net::Resolver* resolver = nullptr;
        util::Clock* clock = nullptr;
        platform::ProcessRunner* processes = nullptr;
    };
    // Opens a remote-screen window for a filled record and starts its connection; throws with
    // the text to show when that fails. May return null (no window to keep).
    using ViewerOpener =
        std::function<std::unique_ptr<ViewerHandle>(std::unique_ptr<ConnectionRecord>)>;

    // setup and dispatcher are not owned and must outlive the window; the configuration in
    // setup is read live, so the settings window's changes apply to the next connection.
    // Throws util::Error when the broker key file named in the configuration cannot be read.
    MainWindow(broker::ProgramSetup& setup, util::UiDispatcher& dispatcher, Services services,
             QWidget* parent = nullptr);
    MainWindow(broker::ProgramSetup& setup, util::UiDispatcher& dispatcher)
        : MainWindow(setup, dispatcher, Services()) {}
    ~MainWindow() override;

    // The windows the menu shows. Not owned; must outlive this window.
    void setWindows(SettingsWindow& settings, ReportsWindow& reports);
    void setViewerOpener(ViewerOpener opener);
    // "--connect ID": the ID goes into the box now; "Connect to partner" is pressed once the
    // broker has named its repeater. Supporter edition only.
    void connectWhenReady(const std::string& id);

    // Controls.
    QWidget* topBar;
    QLabel* logoLabel;
    QLabel* productLabel;
    QToolButton* menuButton;
    QLabel* infoLabel;
    QCheckBox* remoteControlCheck;
    QCheckBox* fileTransferCheck;
    QLineEdit* idEdit;
    QToolButton* refreshIdButton;
    QPushButton* connectButton;
    QLabel* linkStatusLabel;  // the broker link's state under the ID box
    QLabel* pictureLabel;
    QToolButton* exitButton;
    QFrame* menuPanel;
    QListWidget* menuList;
    QListWidgetItem* settingsItem;
    QListWidgetItem* reportsItem;
    QListWidgetItem* openRecordingItem;  // supporter edition: a recording in a playback window
    QListWidgetItem* installServiceItem;
    QListWidgetItem* useServiceItem;
    QListWidgetItem* uninstallServiceItem;
    QListWidgetItem* videoDriverItem;
    QFrame* shadow;
    QLabel* toastLabel;
    QTimer* receiveTimer;
    QTimer* repeaterPollTimer;
    QTimer* startupTimer;
    QTimer* closeRequestTimer;
    QTimer* connectStateTimer;  // follows the remote-screen window of the latest request

    // Handlers.
    void onMenuButtonClicked();
    void onMenuItemClicked(QListWidgetItem* item);
    void onConnectClicked();
    // Key handlers of the ID box; true when the key was consumed.
    bool idEditKeyDown(int key, const QString& text);
    void onIdEditChanged();
    void idEditKeyUp(int key);
    void onExitClicked();
    void onRefreshIdClicked();
    void startupStep();
    void receiveStep();
    void pollRepeaterStep();
    void closeRequestStep();
    void connectStateStep();
    // key is a virtual-key code; 137 is the hardware back key.
    void onKeyUp(int key);

    void showMenu(const std::string& which);
    void hideMenuNow(bool withShadow);
    void closeWithMessage();
    // A supporter is connected to this computer, or a remote-screen window is open.
    bool sessionRunning() const;
    void showToastText(const std::string& text, int ms);
    void startBrokerSession();
    void disconnectBroker();
    // Frees the closed remote-screen windows (all of them with all) and deletes at the broker
    // the IDs of those whose partner's screen was shown.
    void freeClosedViewers(bool all);
    // Clean-up; runs once. tearDown also runs from the destructor when it has not run.
    void terminateApp();
    void tearDown();

    // The BrokerEvents the link calls on the UI thread.
    void onUserConnectOk(const std::string& id) override;
    void onAdminConnectOk(const std::string& repeater) override;
    void onRepeaterAssigned(const std::string& repeater, const std::string& pubkey) override;
    void onIdOk(const std::string& partnerVersion) override;
    void onIdBad() override;
    void onReport(broker::ReportTable table) override;
    void showMessage(const std::string& text) override;
    void showToast(const std::string& text, int ms) override;
    bool mainWindowActive() override;
    void requestClose() override;
    void enableConnectButton() override;
    bool reportUseLocalTime() override;
    void onLinkStatus(const broker::LinkStatus& status) override;
    void onLinkFailure(const std::string& message) override;
    void onPartnerRecording(bool on) override;
    void onSessionEndKnown(const std::string& partnerId, broker::SessionEnder who) override;

    broker::ConnectPhase connectPhase() const { return m_phase; }

    broker::BrokerLink& link() { return *m_brokerLink; }
    size_t viewerCount() const { return m_viewers.size(); }
    // Supported person: the panel of the running session; null before the launch.
    SessionPanel* sessionPanel() const { return m_sessionPanel.get(); }
    bool menuOpen() const { return m_menuOpen; }

    // Given fields.
    bool supportedEdition = false;
    bool startingUp = true;
    std::string language;
    std::string programVersion = "2.5";
    std::string registeredTo;
    std::string clientAuthPublicKeyFile, clientAuthPrivateKeyFile, launchScriptFile;
    double programStart = 0;
    double connectDisabledAt = 0;
    double lastBackPress = 0;
    double lastWakeTime = 0;
    double lastQuitTime = 0;
    int serverPid = 0;
    bool menuHidden = false;
    std::atomic<bool> closeRequested{false};
    std::optional<broker::ReportTable> m_report;

protected:
    void showEvent(QShowEvent* event) override;    // handleShow
    void closeEvent(QCloseEvent* event) override;  // handleCloseQuery and handleClose
    void changeEvent(QEvent* event) override;      // handleActivate
    void keyReleaseEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    void handleShow();
    void handleClose();
    void handleActivate();
    void applyBranding();
    void fitTitle();
    void placeToast();
    void onReportsChosen();
    void onOpenRecordingChosen();
    void onSettingsChosen();
    void openViewer(std::unique_ptr<ConnectionRecord> bean);
    void setPhase(broker::ConnectPhase phase);
    void updateConnectButton();
    void updateLinkStatusLine();
    // Chooses the repeater and sends the request on the link's task (the own repeater's
    // probe waits on the network); a failure comes back to the UI thread.
    void requestPartner(const std::string& id);
    // Supported person: starts the helper and the server for the repeater the broker named.
    void launchScreenSharing();
    // Supported person: the panel follows the session; the instruction text says it runs.
    void onSupporterChanged(bool connected);
    void endSessionNow();
    // Supported person ending a running session: the broker hears it first (at most 2 s).
    void tellBrokerSessionEnds();
    // Supported person: the launch ended before a supporter connected; the same ID waits on.
    void waitForSupporterAgain();
    // Supported person, at start: ends what ended runs left running (their IDs are deleted).
    void endLeftoverSessions();
    double now();

    // Posts with the window as context: work still queued when the window goes is dropped
    // instead of reaching it. Blocking calls go to the program's dispatcher.
    class WindowDispatcher : public util::UiDispatcher {
    public:
        WindowDispatcher(QObject& window, util::UiDispatcher& program)
            : m_window(window), m_program(program) {}
        void sync(std::function<void()> fn) override { m_program.sync(std::move(fn)); }
        void post(std::function<void()> fn) override;

    private:
        QObject& m_window;               // the owner
        util::UiDispatcher& m_program;   // not owned; outlives the window
    };

    broker::ProgramSetup& m_setup;
    WindowDispatcher m_dispatcher;
    std::unique_ptr<net::Resolver> m_ownResolver;
    std::unique_ptr<util::Clock> m_ownClock;
    std::unique_ptr<platform::ProcessRunner> m_ownProcesses;
    net::Resolver* m_resolver;           // not owned unless m_ownResolver holds it
    util::Clock* m_clock;                // not owned unless m_ownClock holds it
    platform::ProcessRunner* m_processes;  // not owned unless m_ownProcesses holds it
    broker::ScreenShareLauncher m_launcher;  // runs through *m_processes
    SettingsWindow* m_settings = nullptr;  // not owned; outlives this window
    ReportsWindow* m_reports = nullptr;    // not owned; outlives this window
    ViewerOpener m_viewerOpener;

    QLabel* m_lblBottom = nullptr;
    QGraphicsOpacityEffect* m_menuOpacity = nullptr;
    QPropertyAnimation* m_menuFade = nullptr;
    QGraphicsOpacityEffect* m_toastOpacity = nullptr;
    QPropertyAnimation* m_toastFade = nullptr;
    QTimer* m_toastTimer = nullptr;

    bool m_shown = false;
    bool m_menuOpen = false;
    bool m_formatting = false;  // the ID box is being rewritten
    broker::ConnectPhase m_phase = broker::ConnectPhase::Idle;
    bool m_buttonHeld = false;  // pressed less than 8 s ago and no answer yet
    std::string m_waitingId;    // the ID to request once the broker's connect reply arrives
    QTimer* m_brokerWaitTimer = nullptr;  // gives up waiting for that reply after 7 s
    QTimer* m_statusTimer = nullptr;      // counts down to the link's next attempt
    const ViewerHandle* m_currentViewer = nullptr;  // opened for the latest request
    bool m_enterPressedInIdBox = false;  // the ID box saw the press of the Enter now released
    bool m_destroyed = false;   // tearDown has run
    std::string m_pendingConnectId;
    std::atomic<bool> m_reportAsking{false};  // the reports question is open

    std::vector<std::unique_ptr<ViewerHandle>> m_viewers;
    std::unique_ptr<SessionPanel> m_sessionPanel;
    // The last partner request; declared before the link, whose task may still run a job
    // with it, so that it goes after the link.
    std::unique_ptr<broker::PartnerConnector> m_partnerConnector;
    std::unique_ptr<broker::BrokerLink> m_brokerLink;
    std::jthread m_reportTask;  // the reports question; declared last: joined first
};
