// The ID box, "Connect to partner", the remote-screen windows and the broker's replies.
#include "app/MainWindow.h"

#include <filesystem>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "app/ProgressWindow.h"
#include "app/ReportsWindow.h"
#include "app/SessionPanel.h"
#include "core/broker/ConnectFlow.h"
#include "core/util/DateTime.h"
#include "core/util/Log.h"
#include "core/viewer/ConnectionRecord.h"

namespace {

constexpr int kEnterKey = 13;

QString qs(const std::string& s) { return QString::fromStdString(s); }

void logMain(const std::string& text) { util::logLine('d', "Main", text); }

}  // namespace

// ---- the ID box ----------------------------------------------------------------------------

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == idEdit) {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
                m_enterPressedInIdBox = !key->isAutoRepeat() || m_enterPressedInIdBox;
            // Shortcuts (Ctrl+V pastes; the change handler filters what arrives) pass.
            if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
                return false;
            return idEditKeyDown(key->key(), key->text());
        }
        if (event->type() == QEvent::KeyRelease) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->isAutoRepeat()) return false;
            const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
            if (enter) {
                // Only an Enter pressed here counts: the release of an Enter that closed a
                // message box reaches the box that gets the focus back.
                const bool pressedHere = m_enterPressedInIdBox;
                m_enterPressedInIdBox = false;
                if (!pressedHere) return true;
            }
            // The release of a shortcut (Ctrl+A) keeps its selection where it is.
            const bool shortcut =
                (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) ||
                key->key() == Qt::Key_Control || key->key() == Qt::Key_Alt ||
                key->key() == Qt::Key_Meta || key->key() == Qt::Key_Shift;
            if (shortcut) return false;
            idEditKeyUp(enter ? kEnterKey : key->key());
        }
    } else if (watched == shadow && event->type() == QEvent::MouseButtonPress) {
        hideMenuNow(true);
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

bool MainWindow::idEditKeyDown(int key, const QString& text) {
    (void)key;
    // Keys without a printable character (arrows, Backspace, shortcuts) pass unchanged.
    if (text.isEmpty() || text.at(0).unicode() < 0x20 || text.at(0).unicode() == 0x7F) return false;
    const char32_t ch = text.toUcs4().value(0);
    if (ch == U' ' || !broker::idBoxAcceptsChar(ch)) return true;
    idEdit->end(false);
    return false;
}

void MainWindow::onIdEditChanged() {
    if (m_formatting) return;
    const QString grouped = qs(broker::formatConnectionId(idEdit->text().toStdString()));
    if (grouped == idEdit->text()) return;
    m_formatting = true;
    idEdit->setText(grouped);
    idEdit->end(false);
    m_formatting = false;
}

void MainWindow::idEditKeyUp(int key) {
    if (!idEdit->hasSelectedText()) idEdit->end(false);
    if (key == kEnterKey && !idEdit->text().isEmpty()) onConnectClicked();
}

// ---- connect to partner --------------------------------------------------------------------

void MainWindow::startBrokerSession() {
    if (!receiveTimer->isActive()) receiveTimer->start();
    m_brokerLink->startBrokerSession();
}

void MainWindow::disconnectBroker() { m_brokerLink->disconnectBroker(); }

void MainWindow::onConnectClicked() {
    if (connectButton->isHidden() || !connectButton->isEnabled() || m_destroyed) return;
    if (!broker::connectAllowed(m_phase, m_brokerLink->linkStatus().state)) return;
    connectButton->setFocus();
    hideMenuNow(true);

    const std::string id = broker::connectionIdFromBox(idEdit->text().toStdString());
    if (const auto message = broker::checkConnectionId(id, language)) {
        showInfoBox(*message);
        return;
    }
    showToastText("Connecting...", 3500);
    connectDisabledAt = now();
    m_brokerLink->noteConnectButtonDisabled();
    m_buttonHeld = true;
    setPhase(broker::ConnectPhase::AskingBroker);
    // Replies keep being received while the broker is asked; nothing here waits for it.
    if (!receiveTimer->isActive()) receiveTimer->start();

    if (m_brokerLink->defaultRepeater().empty() || !m_brokerLink->connectToBroker(false)) {
        // No connect reply yet, or the link was closed after the last session: reach the
        // broker first (choosing its host again when it never answered) and ask once its
        // reply names the default repeater, or after 7 s with what is known.
        if (m_brokerLink->defaultRepeater().empty()) {
            m_brokerLink->setBrokerHost("");
            m_brokerLink->disconnectBroker();
        }
        m_waitingId = id;
        startBrokerSession();
        m_brokerWaitTimer->start();
        return;
    }
    requestPartner(id);
}

void MainWindow::requestPartner(const std::string& id) {
    const broker::Configuration& config = m_setup.config;
    m_partnerConnector = std::make_unique<broker::PartnerConnector>(
        *m_brokerLink, broker::OwnRepeater{config.useOwnRepeaterOnly, config.ownRepeaterHost,
                                           config.ownRepeaterKey});
    broker::PartnerConnector* connector = m_partnerConnector.get();
    // The connector outlives the job: it is replaced only by the next request, which the
    // disabled button holds back until this one has ended, and the link's task (which runs
    // the job) ends before the window's members go.
    m_brokerLink->post([this, connector, id] {
        try {
            connector->requestPartner(id);
        } catch (const std::exception& e) {
            const std::string text = e.what();
            m_dispatcher.post([this, text] {
                showInfoBox(text);
                m_buttonHeld = false;
                setPhase(broker::ConnectPhase::Ended);
            });
        }
    });
}

void MainWindow::setPhase(broker::ConnectPhase phase) {
    m_phase = phase;
    if (phase == broker::ConnectPhase::Connecting || phase == broker::ConnectPhase::Connected)
        connectStateTimer->start();
    else
        connectStateTimer->stop();
    if (phase != broker::ConnectPhase::AskingBroker) {
        m_waitingId.clear();
        m_brokerWaitTimer->stop();
    }
    updateConnectButton();
}

void MainWindow::updateConnectButton() {
    // In the end states the button returns at once, except after ID_BAD, which keeps the
    // 8-second rule (a second Enter must not re-send a wrong ID).
    const bool allowed = broker::connectAllowed(m_phase, m_brokerLink->linkStatus().state);
    const bool held = m_buttonHeld && m_phase != broker::ConnectPhase::Connected;
    connectButton->setEnabled(allowed && !held);
}

void MainWindow::connectStateStep() {
    if (m_buttonHeld && now() - connectDisabledAt > 8 * util::kOneSecond) m_buttonHeld = false;
    const ViewerHandle* viewer = nullptr;
    for (const auto& v : m_viewers)
        if (v.get() == m_currentViewer) viewer = v.get();
    if (viewer == nullptr || viewer->canBeFreed()) {
        // Cancelled, failed, or closed by the user or the partner.
        m_currentViewer = nullptr;
        m_buttonHeld = false;
        setPhase(broker::ConnectPhase::Ended);
        return;
    }
    if (m_phase == broker::ConnectPhase::Connecting && viewer->frameShown())
        setPhase(broker::ConnectPhase::Connected);
    updateConnectButton();
}

void MainWindow::onIdOk(const std::string& partnerVersion) {
    std::error_code ec;
    std::filesystem::remove(clientAuthPrivateKeyFile, ec);
    if (!m_partnerConnector) return;
    const broker::PartnerRoute route = m_partnerConnector->route(partnerVersion);
    const broker::Configuration& config = m_setup.config;
    auto bean = std::make_unique<ConnectionRecord>(
        viewer::partnerConnection(route, config.colorDepth, config.preferredEncodingSetting));
    logMain("conn_bean createdr");
    if (config.autoScaling) bean->scaleMode = 2;
    bean->localInputEnabled = config.localInputEnabled;
    openViewer(std::move(bean));
}

void MainWindow::openViewer(std::unique_ptr<ConnectionRecord> bean) {
    if (!m_viewerOpener) {
        logMain("remote-screen window for " + bean->address + ":" + std::to_string(bean->port) +
                " ID " + bean->repeaterId + " not available in this build");
        return;
    }
    try {
        logMain("frmviewer connect start");
        std::unique_ptr<ViewerHandle> viewer = m_viewerOpener(std::move(bean));
        logMain("frmviewer connected");
        if (viewer) {
            m_currentViewer = viewer.get();
            m_viewers.push_back(std::move(viewer));
            setPhase(broker::ConnectPhase::Connecting);
            return;
        }
    } catch (const std::exception& e) {
        showInfoBox(e.what());
    }
    m_buttonHeld = false;
    setPhase(broker::ConnectPhase::Ended);
}

void MainWindow::onIdBad() {
    // The button comes back by the 8-second rule.
    setPhase(broker::ConnectPhase::Ended);
    if (idEdit->isEnabled()) idEdit->setFocus();
}

void MainWindow::freeClosedViewers(bool all) {
    for (size_t i = m_viewers.size(); i-- > 0;) {
        if (!all && !m_viewers[i]->canBeFreed()) continue;
        // A request cancelled or failed before the partner's screen showed leaves the partner
        // waiting with its ID; only a session that ran gives the ID back.
        if (m_viewers[i]->frameShown())
            m_brokerLink->deleteConnectionId(m_viewers[i]->connectionRecord().repeaterId);
        m_viewers.erase(m_viewers.begin() + static_cast<std::ptrdiff_t>(i));
        logMain("frmViewer freed");
    }
}

void MainWindow::onRefreshIdClicked() {
    if (refreshIdButton->isHidden()) return;
    refreshIdButton->hide();
    if (!m_brokerLink->connectionId().empty()) {
        m_brokerLink->deleteConnectionId(m_brokerLink->connectionId());
        waitMs(500);
        m_brokerLink->setConnectionId("");
        m_brokerLink->setRepeaterHost("");
    }
    startBrokerSession();
    waitMs(5000);
    if (m_destroyed) return;
    refreshIdButton->show();
    startupTimer->stop();
}

// ---- broker events -------------------------------------------------------------------------

void MainWindow::onUserConnectOk(const std::string& id) {
    idEdit->setText(qs(id));
    repeaterPollTimer->start();
}

void MainWindow::onAdminConnectOk(const std::string& repeater) {
    logMain("default repeater: " + repeater);
    if (!m_waitingId.empty() && m_phase == broker::ConnectPhase::AskingBroker) {
        const std::string id = std::move(m_waitingId);
        m_waitingId.clear();
        m_brokerWaitTimer->stop();
        requestPartner(id);
    }
    if (m_pendingConnectId.empty()) return;
    // Pressed from a fresh event, not from inside the receive step.
    QTimer::singleShot(0, this, [this] {
        if (m_pendingConnectId.empty()) return;
        idEdit->setText(qs(m_pendingConnectId));
        m_pendingConnectId.clear();
        onConnectClicked();
    });
}

void MainWindow::onRepeaterAssigned(const std::string& repeater, const std::string& pubkey) {
    (void)pubkey;
    util::logLine('i', "Main", "repeater assigned: " + repeater);
}

void MainWindow::onReport(broker::ReportTable table) {
    m_report = std::move(table);
    logMain("report received: " + std::to_string(m_report->rows.size()) + " rows");
    if (m_reports != nullptr) m_reports->showReport(*m_report);
}

void MainWindow::showMessage(const std::string& text) { showInfoBox(text); }
void MainWindow::showToast(const std::string& text, int ms) { showToastText(text, ms); }
bool MainWindow::mainWindowActive() { return isActiveWindow(); }
void MainWindow::requestClose() { closeRequested = true; }
void MainWindow::enableConnectButton() {
    // Eight seconds without an answer: the request has ended.
    m_buttonHeld = false;
    if (m_phase == broker::ConnectPhase::AskingBroker) setPhase(broker::ConnectPhase::Ended);
    updateConnectButton();
}

void MainWindow::onLinkStatus(const broker::LinkStatus& status) {
    if (status.state == broker::LinkState::Failed)
        m_statusTimer->start();
    else
        m_statusTimer->stop();
    updateLinkStatusLine();
    updateConnectButton();
}

void MainWindow::updateLinkStatusLine() {
    const broker::LinkStatus status = m_brokerLink->linkStatus();
    linkStatusLabel->setText(qs(broker::linkStatusText(status, m_clock->nowMs())));
    linkStatusLabel->setToolTip(qs(status.error));
}

void MainWindow::onLinkFailure(const std::string& message) {
    // The status line shows the outage and its next attempt, and clears itself once the link
    // is back; a box would stay after the recovery and break into a running session.
    util::logLine('i', "Main", "link failure: " + message);
}

void MainWindow::onPartnerRecording(bool on) {
    logMain(on ? "the supporter records the session" : "the supporter stopped recording");
    if (m_sessionPanel) m_sessionPanel->setRecording(on);
}

void MainWindow::onSessionEndKnown(const std::string& partnerId, broker::SessionEnder who) {
    for (const auto& viewer : m_viewers)
        if (viewer->connectionRecord().repeaterId == partnerId) viewer->showWhoEnded(who);
}

bool MainWindow::reportUseLocalTime() { return m_reports != nullptr && m_reports->useLocalTime(); }
