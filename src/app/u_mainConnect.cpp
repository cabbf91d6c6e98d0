// The ID box, "Connect to partner", the remote-screen windows and the broker's replies.
#include "app/u_main.h"

#include <filesystem>

#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "app/u_status.h"
#include "core/broker/ConnectFlow.h"
#include "core/util/Log.h"
#include "core/viewer/ConnectionBean.h"

namespace {

// Return and the keypad Enter have different Qt key values; eventFilter maps both to this one
// code, the only one edtConnIDKeyUp tests for.
constexpr int kEnterKey = 13;

QString qs(const std::string& s) { return QString::fromStdString(s); }

void logMain(const std::string& text) { util::log_line('d', "Main", text); }

}  // namespace

// ---- the ID box ----------------------------------------------------------------------------

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edtConnID) {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            // Shortcuts (Ctrl+V pastes; the change handler filters what arrives) pass.
            if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
                return false;
            // True swallows the press before the line edit sees it; false lets the edit handle it
            // as usual.
            return edtConnIDKeyDown(key->key(), key->text());
        }
        if (event->type() == QEvent::KeyRelease) {
            auto* key = static_cast<QKeyEvent*>(event);
            // Releases produced by auto-repeat are skipped, so holding Enter down starts one
            // connection, on the real release.
            if (!key->isAutoRepeat()) {
                const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
                edtConnIDKeyUp(enter ? kEnterKey : key->key());
            }
        }
    } else if (watched == Rectangle_shadow && event->type() == QEvent::MouseButtonPress) {
        HideMenuNow(true);
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

bool TfrmMain::edtConnIDKeyDown(int key, const QString& text) {
    (void)key;
    // Keys without a printable character (arrows, Backspace, shortcuts) pass unchanged.
    if (text.isEmpty() || text.at(0).unicode() < 0x20 || text.at(0).unicode() == 0x7F) return false;
    // Reads a whole code point, so a character sent as a surrogate pair is tested once and not as
    // two halves.
    const char32_t ch = text.toUcs4().value(0);
    if (ch == U' ' || !broker::idBoxAcceptsChar(ch)) return true;
    // The cursor goes to the end before the edit inserts the character, so typing appends whatever
    // position the user had clicked.
    edtConnID->end(false);
    return false;
}

// Regroups the text after a change. setText makes the line edit emit its change signal again, and
// m_formatting turns such a nested call into a no-op. Text that is already grouped returns before
// setText, which also leaves the cursor where it is.
void TfrmMain::edtConnIDChangeTracking() {
    if (m_formatting) return;
    const QString grouped = qs(broker::formatConnectionId(edtConnID->text().toStdString()));
    if (grouped == edtConnID->text()) return;
    m_formatting = true;
    edtConnID->setText(grouped);
    edtConnID->end(false);
    m_formatting = false;
}

void TfrmMain::edtConnIDKeyUp(int key) {
    edtConnID->end(false);
    if (key == kEnterKey && !edtConnID->text().isEmpty()) connect1Click();
}

// ---- connect to partner --------------------------------------------------------------------

void TfrmMain::send_init() {
    if (!Timer_rcv->isActive()) Timer_rcv->start();
    aClient->send_init();
}

void TfrmMain::aClient_disconnect() { aClient->aClient_disconnect(); }

void TfrmMain::connect1Click() {
    // m_connecting matters because wait_ms below runs the event loop: Enter in the ID box or a
    // queued singleShot can call this method again while the first call is still waiting.
    if (connect1->isHidden() || !connect1->isEnabled() || m_connecting || m_destroyed) return;
    connect1->setFocus();
    HideMenuNow(true);

    // The ID is checked before the button is disabled, so a rejected ID can be corrected and tried
    // again at once.
    const std::string id = broker::connectionIdFromBox(edtConnID->text().toStdString());
    if (const auto message = broker::checkConnectionId(id, nyelv)) {
        mb_info(*message);
        return;
    }
    // On success the button is still disabled when this method returns; enableConnectButton turns
    // it on again later. The catch block does so for a failed attempt.
    connect1->setEnabled(false);
    show_toast("Connecting...", 3500);
    btn_enged = now();
    aClient->noteConnectButtonDisabled();

    m_connecting = true;
    try {
        const broker::Configuration& config = m_setup.config;
        m_partnerConnector = std::make_unique<broker::PartnerConnector>(
            *aClient, broker::OwnRepeater{config.csak_sajat_rep, config.reg_repeater,
                                          config.reg_rep_key});
        // Replies keep being received while waiting; the button stays disabled meanwhile.
        if (!Timer_rcv->isActive()) Timer_rcv->start();
        // The callback is the wait step: it returns false to give up when the window or the
        // application is going away, and otherwise waits ms while events, Timer_rcv among them,
        // keep running.
        m_partnerConnector->reachBroker([this](int ms) {
            if (m_destroyed || applicationTerminating()) return false;
            wait_ms(ms);
            return true;
        });
        if (m_destroyed) {
            m_connecting = false;
            return;
        }
        m_partnerConnector->requestPartner(id);
    } catch (const std::exception& e) {
        mb_info(e.what());
        connect1->setEnabled(true);
    }
    m_connecting = false;
}

void TfrmMain::onIdOk(const std::string& partnerVersion) {
    std::error_code ec;
    // The error_code overload does not throw, so a file that does not exist is no obstacle to the
    // connection.
    std::filesystem::remove(cauthprif, ec);
    // The route comes from the connector that connect1Click created; a reply that arrives without
    // one is dropped.
    if (!m_partnerConnector) return;
    const broker::PartnerRoute route = m_partnerConnector->route(partnerVersion);
    const broker::Configuration& config = m_setup.config;
    auto bean = std::make_unique<TConnectionBean>(
        viewer::partnerConnection(route, config.vcolor, config.vencoding));
    logMain("conn_bean createdr");
    // Mode 2 makes the viewer refit the picture whenever its window is resized.
    if (config.autoscaling) bean->ScaleMode = 2;
    bean->LocalInputEnabled = config.localinputenabled;
    openViewer(std::move(bean));
}

void TfrmMain::openViewer(std::unique_ptr<TConnectionBean> bean) {
    if (!m_viewerOpener) {
        logMain("remote-screen window for " + bean->Address + ":" + std::to_string(bean->Port) +
                " ID " + bean->RepeaterId + " not available in this build");
        return;
    }
    try {
        logMain("frmviewer connect start");
        std::unique_ptr<ViewerHandle> viewer = m_viewerOpener(std::move(bean));
        logMain("frmviewer connected");
        // frmList owns the handle from here until frmListClear erases it; a null result is not
        // stored.
        if (viewer) frmList.push_back(std::move(viewer));
    } catch (const std::exception& e) {
        mb_info(e.what());
    }
}

void TfrmMain::onIdBad() {
    if (edtConnID->isEnabled()) edtConnID->setFocus();
}

void TfrmMain::frmListClear(bool all) {
    // Walks from the back so that erasing entry i does not shift entries still to be visited: with
    // three windows i is 2, 1, 0. With all false, windows that are not ready to be freed stay in
    // the list.
    for (size_t i = frmList.size(); i-- > 0;) {
        if (!all && !frmList[i]->FClosed_Free()) continue;
        // The ID is copied first because erase destroys the handle whose record it comes from.
        const std::string id = frmList[i]->connectionRecord().RepeaterId;
        aClient->deleteConnectionId(id);
        frmList.erase(frmList.begin() + static_cast<std::ptrdiff_t>(i));
        logMain("frmViewer freed");
    }
}

void TfrmMain::img4Click() {
    // The hidden image doubles as a lock: both waits below run the event loop, and a second click
    // during them ends here.
    if (img4->isHidden()) return;
    img4->hide();
    // An existing ID is given up before it is cleared locally; send_init then starts with both the
    // ID and the repeater empty.
    if (!aClient->conn_id().empty()) {
        aClient->deleteConnectionId(aClient->conn_id());
        wait_ms(500);
        aClient->set_conn_id("");
        aClient->set_pr_repeater("");
    }
    send_init();
    wait_ms(5000);
    if (m_destroyed) return;
    img4->show();
    Timer_indul->stop();
}

// ---- broker events -------------------------------------------------------------------------

void TfrmMain::onUserConnectOk(const std::string& id) {
    edtConnID->setText(qs(id));
    Timer_vnc->start();
}

void TfrmMain::onAdminConnectOk(const std::string& repeater) {
    logMain("default repeater: " + repeater);
    if (m_pendingConnectId.empty()) return;
    // Pressed from a fresh event, not from inside the receive step.
    QTimer::singleShot(0, this, [this] {
        // Tested again because this runs later: if two replies queued two calls, the second finds
        // the ID already taken.
        if (m_pendingConnectId.empty()) return;
        edtConnID->setText(qs(m_pendingConnectId));
        // Cleared before connect1Click, which runs the event loop and could otherwise let another
        // queued call use the same ID.
        m_pendingConnectId.clear();
        connect1Click();
    });
}

void TfrmMain::onRepeaterAssigned(const std::string& repeater, const std::string& pubkey) {
    (void)pubkey;
    util::log_line('i', "Main", "repeater assigned: " + repeater);
}

void TfrmMain::onReport(broker::ReportTable table) {
    Mreport = std::move(table);
    logMain("report received: " + std::to_string(Mreport->rows.size()) + " rows");
}

void TfrmMain::showMessage(const std::string& text) { mb_info(text); }
void TfrmMain::showToast(const std::string& text, int ms) { show_toast(text, ms); }
bool TfrmMain::mainWindowActive() { return isActiveWindow(); }
void TfrmMain::requestClose() { close_requested = true; }
void TfrmMain::enableConnectButton() { connect1->setEnabled(true); }
bool TfrmMain::reportUseLocalTime() { return false; }
