// The ID box, "Connect to partner", the remote-screen windows and the broker's replies.
#include "app/MainWindow.h"

#include <filesystem>

#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "app/ProgressWindow.h"
#include "app/ReportsWindow.h"
#include "core/broker/ConnectFlow.h"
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
            // Shortcuts (Ctrl+V pastes; the change handler filters what arrives) pass.
            if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
                return false;
            return idEditKeyDown(key->key(), key->text());
        }
        if (event->type() == QEvent::KeyRelease) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (!key->isAutoRepeat()) {
                const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
                idEditKeyUp(enter ? kEnterKey : key->key());
            }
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
    idEdit->end(false);
    if (key == kEnterKey && !idEdit->text().isEmpty()) onConnectClicked();
}

// ---- connect to partner --------------------------------------------------------------------

void MainWindow::startBrokerSession() {
    if (!receiveTimer->isActive()) receiveTimer->start();
    m_brokerLink->startBrokerSession();
}

void MainWindow::disconnectBroker() { m_brokerLink->disconnectBroker(); }

void MainWindow::onConnectClicked() {
    if (connectButton->isHidden() || !connectButton->isEnabled() || m_connecting || m_destroyed)
        return;
    connectButton->setFocus();
    hideMenuNow(true);

    const std::string id = broker::connectionIdFromBox(idEdit->text().toStdString());
    if (const auto message = broker::checkConnectionId(id, language)) {
        showInfoBox(*message);
        return;
    }
    connectButton->setEnabled(false);
    showToastText("Connecting...", 3500);
    connectDisabledAt = now();
    m_brokerLink->noteConnectButtonDisabled();

    m_connecting = true;
    try {
        const broker::Configuration& config = m_setup.config;
        m_partnerConnector = std::make_unique<broker::PartnerConnector>(
            *m_brokerLink, broker::OwnRepeater{config.useOwnRepeaterOnly, config.ownRepeaterHost,
                                          config.ownRepeaterKey});
        // Replies keep being received while waiting; the button stays disabled meanwhile.
        if (!receiveTimer->isActive()) receiveTimer->start();
        m_partnerConnector->reachBroker([this](int ms) {
            if (m_destroyed || applicationTerminating()) return false;
            waitMs(ms);
            return true;
        });
        if (m_destroyed) {
            m_connecting = false;
            return;
        }
        m_partnerConnector->requestPartner(id);
    } catch (const std::exception& e) {
        showInfoBox(e.what());
        connectButton->setEnabled(true);
    }
    m_connecting = false;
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
        if (viewer) m_viewers.push_back(std::move(viewer));
    } catch (const std::exception& e) {
        showInfoBox(e.what());
    }
}

void MainWindow::onIdBad() {
    if (idEdit->isEnabled()) idEdit->setFocus();
}

void MainWindow::freeClosedViewers(bool all) {
    for (size_t i = m_viewers.size(); i-- > 0;) {
        if (!all && !m_viewers[i]->canBeFreed()) continue;
        const std::string id = m_viewers[i]->connectionRecord().repeaterId;
        m_brokerLink->deleteConnectionId(id);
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
void MainWindow::enableConnectButton() { connectButton->setEnabled(true); }
bool MainWindow::reportUseLocalTime() { return m_reports != nullptr && m_reports->useLocalTime(); }
