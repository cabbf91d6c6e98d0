// The ID box, "Connect to partner", the remote-screen windows and the broker's replies.
#include "app/MainWindow.h"

#include <filesystem>

#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "app/ProgressWindow.h"
#include "core/broker/Scrambler.h"
#include "core/broker/ConnectFlow.h"
#include "core/util/Log.h"
#include "core/viewer/ColorModel.h"

namespace {

constexpr int kEnterKey = 13;
constexpr int kRepeaterPort = 5901;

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
    if (connectButton->isHidden() || !connectButton->isEnabled() || m_connecting || m_destroyed) return;
    connectButton->setFocus();
    hideMenuNow(true);

    const std::string id = broker::connectionIdFromBox(idEdit->text().toStdString());
    if (const auto message = broker::checkConnectionId(id, language)) {
        showInfoBox(*message);
        return;
    }
    connectButton->setEnabled(false);
    show_toast("Connecting...", 3500);
    connectDisabledAt = now();
    m_brokerLink->noteConnectButtonDisabled();

    m_connecting = true;
    try {
        if (m_brokerLink->defaultRepeater().empty()) {
            // No connect reply yet: select the broker host again.
            m_brokerLink->setBrokerHost("");
            m_brokerLink->disconnectBroker();
        }
        if (!m_brokerLink->connectToBroker(false)) {
            startBrokerSession();
            // Replies keep being received while waiting; the button stays disabled meanwhile.
            for (int step = 0; step < 70 && m_brokerLink->defaultRepeater().empty(); ++step) {
                if (m_destroyed || applicationTerminating()) break;
                waitMs(100);
            }
        }
        if (m_destroyed) {
            m_connecting = false;
            return;
        }
        repeaterIpv6 = m_brokerLink->linkIsIpv6();

        const broker::Configuration& config = m_setup.config;
        bool ownReached = false;
        const broker::RepeaterChoice choice = broker::chooseRepeater(
            config.useOwnRepeaterOnly, config.ownRepeaterHost, config.ownRepeaterKey,
            m_brokerLink->defaultRepeater(), m_brokerLink->repeaterHost(),
            [this, &ownReached](const std::string& host) {
                ownReached = m_brokerLink->probeRepeater(host);
                return ownReached;
            });
        if (ownReached) repeaterIpv6 = m_brokerLink->repeaterIpv6();
        m_brokerLink->setRepeaterHost(choice.repeaterHost);

        if (choice.repeaterHost.empty()) {
            showInfoBox(broker::kRepeaterMissingMessage);
            connectButton->setEnabled(true);
        } else {
            m_brokerLink->setConnectionId(id);
            m_brokerLink->sendCommand("LUMORA_ADMIN_REPEATER_SET;" + id + ";" + choice.repeaterHost +
                                        ";" + registeredTo + ";" + m_brokerLink->macAddress() + ";" +
                                        m_setup.platformTag + ";" + m_brokerLink->clientAuthPublicKey() +
                                        ";" + choice.repeaterKey + ";" + m_setup.computerName,
                                    true);
        }
    } catch (const std::exception& e) {
        showInfoBox(e.what());
        connectButton->setEnabled(true);
    }
    m_connecting = false;
}

void MainWindow::onIdOk(const std::string& partnerVersion) {
    std::error_code ec;
    std::filesystem::remove(clientAuthPrivateKeyFile, ec);
    // A partner from 1.14 on can check the supporter's client-authentication key.
    std::string dsmMode = "none";
    if (broker::versionAtLeast(partnerVersion, "1.14")) dsmMode = "\"" + clientAuthPrivateKeyFile + "\"";

    const std::string repeater = m_brokerLink->repeaterHost();
    if (repeaterIpv6) logMain("repeater (" + repeater + ") ipv6");
    const broker::Configuration& config = m_setup.config;
    auto bean = std::make_unique<TConnectionBean>();
    logMain("conn_bean createdr");
    bean->Address = repeater;
    bean->Port = kRepeaterPort;
    bean->Password.clear();
    bean->RepeaterId = m_brokerLink->connectionId();
    bean->RepeaterPublic = broker::isRepeaterPublic(repeater, m_brokerLink->defaultRepeater());
    bean->ColorModel = viewer::colorModelFor(config.colorDepth, bean->RepeaterPublic);
    if (config.preferredEncodingSetting != -1) bean->Encoding = config.preferredEncodingSetting;
    if (config.autoScaling) bean->ScaleMode = 2;
    bean->LocalInputEnabled = config.localInputEnabled;
    bean->SecureVnc = true;
    bean->ClientAuthPkey = dsmMode != "none" ? m_brokerLink->clientAuthPrivateKey() : std::string();
    openViewer(std::move(bean));
}

void MainWindow::openViewer(std::unique_ptr<TConnectionBean> bean) {
    if (!m_viewerOpener) {
        logMain("remote-screen window for " + bean->Address + ":" + std::to_string(bean->Port) +
                " ID " + bean->RepeaterId + " not available in this build");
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
        const std::string id = m_viewers[i]->connectionRecord().RepeaterId;
        m_brokerLink->sendCommand("LUMORA_ID_DEL;" + id, true);
        m_viewers.erase(m_viewers.begin() + static_cast<std::ptrdiff_t>(i));
        logMain("frmViewer freed");
    }
}

void MainWindow::onRefreshIdClicked() {
    if (refreshIdButton->isHidden()) return;
    refreshIdButton->hide();
    if (!m_brokerLink->connectionId().empty()) {
        m_brokerLink->sendCommand("LUMORA_ID_DEL;" + m_brokerLink->connectionId(), true);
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
}

void MainWindow::showMessage(const std::string& text) { showInfoBox(text); }
void MainWindow::showToast(const std::string& text, int ms) { show_toast(text, ms); }
bool MainWindow::mainWindowActive() { return isActiveWindow(); }
void MainWindow::requestClose() { closeRequested = true; }
void MainWindow::enableConnectButton() { connectButton->setEnabled(true); }
bool MainWindow::reportUseLocalTime() { return false; }
