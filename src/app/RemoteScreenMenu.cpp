// The remote-screen window's drop-down menu: its layout and every item's action.
#include <QDir>
#include <QFrame>
#include <QListWidget>
#include <QToolButton>
#include <algorithm>
#include <exception>

#include "app/FileTransferWindow.h"
#include "app/ProgressWindow.h"
#include "app/RemoteScreenChat.h"
#include "app/RemoteScreenWindow.h"
#include "core/rfb/MetaKey.h"
#include "core/rfb/Connection.h"
#include "core/util/Clock.h"
#include "core/util/Log.h"
#include "core/viewer/Session.h"

namespace {

constexpr const char* kTag = "Viewer";

void logViewer(const std::string& text) { util::logLine('d', kTag, text); }

QString qs(const std::string& s) { return QString::fromStdString(s); }

const char* const kHelpLines[] = {
    "Ctrl + Shift + mouse button  =   pan",
    "Ctrl + Shift + mouse wheel   =   zoom",
    "",
    "1 touch   =   1 left click",
    "2 touches   =   2 left clicks",
    "2 touches at once  =   right click",
    "2 touches + pan   =   mouse wheel up/down",
    "Long touch + pan   =   left mouse down + move",
    "",
    "Ctrl + Shift + F12   =   menu",
    "Ctrl + Shift + Alt + ...   =   Win + ... (only in Windows)",
    "Ctrl + Shift + Tab   =   Alt + Tab (only in Windows)",
    "Ctrl + Alt + F4   =   Ctrl + Alt + Del",
    "",
    "File transfer:",
    "--------------",
    "Alt + F1 or F2   =   drive selecting",
    "Tab   =   change local / remote panel",
    "Left , Right   =   change directory",
    "Ins ( + Shift on Mac )   =   selecting a file",
    "Num * , + , -   =   selecting more files",
    "Ctrl + R   =   Refresh directory",
    "Shift + Delete   =   Delete file/directory",
    "type anything   =   search by filename",
};

}  // namespace

// --- Menu ----------------------------------------------------------------------------------

bool RemoteScreenWindow::menuShown() const { return menuPanel->isVisible(); }

void RemoteScreenWindow::onMenuButtonClicked() {
    if (menuShown()) {
        hideMenuPanel();
        return;
    }
    keyboardVisible = false;
    initMenuPanel();
    menuPanel->show();
    menuPanel->raise();
}

void RemoteScreenWindow::initMenuPanel() {
    int visibleItems = 0;
    for (int i = 0; i < menuList->count(); ++i) {
        if (!menuList->item(i)->isHidden()) ++visibleItems;
    }
    const int toolbarBottom = toolBar->isVisible() ? toolBar->geometry().bottom() + 1 : 0;
    const int room = std::max(1, (height() - toolbarBottom) / RemoteScreenWindow::kMenuItemHeight);
    const int h = std::min(visibleItems, room) * RemoteScreenWindow::kMenuItemHeight + 4 + 4;
    const int w = 240;
    menuPanel->setGeometry(std::max(0, (width() - w) / 2), toolbarBottom, w, h);
    util::logLine('d', kTag, "multiview1 height: " + std::to_string(h));
}

void RemoteScreenWindow::hideMenuPanel() {
    menuPanel->hide();
    toolBarMouseLeaveTime = nowMs();
}

void RemoteScreenWindow::onMenuItemClicked(QListWidgetItem* item) {
    if (!menuShown() || item == nullptr) return;
    try {
        if (item == mnuDisconnect)
            mnuDisconnectClic();
        else if (item == mnuRefresh)
            mnuRefreshClic(false);
        else if (item == mnuScaleFit)
            mnuScaleFitClic();
        else if (item == mnuScaleOrigin)
            mnuScaleOriginClic();
        else if (item == mnuSendCtrlAltDel)
            mnuSendCtrlAltDelClic();
        else if (item == mnuSendCtrlEsc)
            mnuSendCtrlEscClic();
        else if (item == mnuSendKey)
            mnuSendKeyClic();
        else if (item == mnuFTP)
            mnuFTPClic();
        else if (item == mnuChat)
            mnuChatClic();
        else if (item == mnuSwitchMonitor)
            mnuSwitchMonitorClic();
        else if (item == mnuRemoteInputOnOff)
            mnuRemoteInputOnOffClic();
        else if (item == mnuLocalInputOnOff)
            mnuLocalInputOnOffClic();
        else if (item == mnuConnectionInfo)
            mnuConnectionInfoClic();
        else if (item == mnuChangeColorFull)
            mnuChangeColorClic(C24bit);
        else if (item == mnuChangeColor256)
            mnuChangeColorClic(C256);
        else if (item == mnuChangeColor64)
            mnuChangeColorClic(C64);
        else if (item == mnuChangeColorGray)
            mnuChangeColorClic(C4);
        else if (item == mnuHelp)
            mnuHelpClic();
        else if (item == mnuRecord)
            mnuRecordClic();
    } catch (const std::exception& e) {
        showInfoBox(e.what());
    }
}

void RemoteScreenWindow::mnuDisconnectClic() {
    hideMenuPanel();
    closedForGood = true;
    closeQuestionOpen = true;
    close();
}

void RemoteScreenWindow::mnuRefreshClic(bool keepalive) {
    if (!keepalive) hideMenuPanel();
    if (!session || !m_serverInitSeen || session->isFileTransfer()) return;
    if (keepalive) {
        session->requestRefresh(true);
        return;
    }
    session->requestRefresh(false);
    waitProcessing(300);
    if (session && m_serverInitSeen) session->requestUpdate(true);
    showToastText("Refresh request sent...", 2000);
}

void RemoteScreenWindow::mnuScaleFitClic() {
    hideMenuPanel();
    if (isMaximized() || isFullScreen()) hideToolBar();
    sendKeyPanel->hide();
    scaleMode = 2;
    applyFitScale();
}

void RemoteScreenWindow::mnuScaleOriginClic() {
    hideMenuPanel();
    scaleMode = 1;
    applyScale(1.0 / devicePixelRatioF());
}

void RemoteScreenWindow::mnuSendCtrlAltDelClic() {
    hideMenuPanel();
    if (SendKeyCheck()) sendMetaKey(rfb::metaKeys().ctrlAltDel());
}

void RemoteScreenWindow::mnuSendCtrlEscClic() {
    hideMenuPanel();
    if (SendKeyCheck()) sendMetaKey(rfb::metaKeys().ctrlEsc());
}

void RemoteScreenWindow::mnuSendKeyClic() {
    hideMenuPanel();
    if (!SendKeyCheck()) return;
    resetKeyChooser();
    sendKeyPanel->setVisible(!sendKeyPanel->isVisible());
}

void RemoteScreenWindow::mnuFTPClic() {
    hideMenuPanel();
    keyboardVisible = false;
    openFileTransfer();
}

app::FileTransferWindow* RemoteScreenWindow::openFileTransfer() {
    if (!fileTransfer || !session) return nullptr;
    if (!ftWindow) {
        viewer::Session* s = session.get();
        app::FileTransferWindow::SessionHooks hooks;
        hooks.setVisible = [s](bool visible) { s->setFileTransferVisible(visible); };
        hooks.requestFullUpdate = [s] {
            if (s->protocolReady()) s->requestUpdate(true);
        };
        ftWindow = new app::FileTransferWindow(this, *fileTransfer, std::move(hooks), m_clock,
                                               QDir::homePath().toStdString());
    }
    if (ftWindow->isMinimized()) ftWindow->showNormal();
    ftWindow->show();
    ftWindow->raise();
    ftWindow->activateWindow();
    return ftWindow;
}

void RemoteScreenWindow::mnuChatClic() {
    hideMenuPanel();
    keyboardVisible = false;
    chat->open();
}

void RemoteScreenWindow::mnuSwitchMonitorClic() {
    hideMenuPanel();
    if (protocolReady()) session->sendSingleWindow(1, 1);
}

void RemoteScreenWindow::mnuRemoteInputOnOffClic() {
    hideMenuPanel();
    remoteInputEnabled = !remoteInputEnabled;
    bool sent = false;
    try {
        sent = protocolReady() && session->sendServerInput(remoteInputEnabled);
    } catch (const std::exception& e) {
        logViewer(std::string("SendServerInput: ") + e.what());
    }
    if (!sent) remoteInputEnabled = !remoteInputEnabled;
    setMenuText(mnuRemoteInputOnOff, "Remote Input", remoteInputEnabled);
}

void RemoteScreenWindow::mnuLocalInputOnOffClic() {
    hideMenuPanel();
    localInputEnabled = !localInputEnabled;
    setMenuText(mnuLocalInputOnOff, "Local Input", localInputEnabled);
}

void RemoteScreenWindow::mnuConnectionInfoClic() {
    hideMenuPanel();
    if (session) openConnectionInfo();
}

void RemoteScreenWindow::mnuChangeColorClic(ColorModelKind model) {
    hideMenuPanel();
    connection->colorModel = model;
    if (session) {
        session->setColorModel(ColorModel(model));
        session->setEncoding(model == C24bit ? 7 : 16);  // Tight for full colour, else ZRLE
    }
    mnuColorsVisibility(model);
}

void RemoteScreenWindow::mnuColorsVisibility(ColorModelKind model) {
    mnuChangeColorFull->setHidden(model == C24bit || connection->repeaterPublic);
    mnuChangeColor256->setHidden(model == C256);
    mnuChangeColor64->setHidden(model == C64);
    mnuChangeColorGray->setHidden(model == C4);
}

void RemoteScreenWindow::mnuHelpClic() {
    hideMenuPanel();
    std::string text;
    for (const char* line : kHelpLines) text += std::string(line) + "\n";
    showInfoBox(text);
}

void RemoteScreenWindow::setMenuText(QListWidgetItem* item, const std::string& base, bool on) {
    item->setText(qs(base + " (" + (on ? "On" : "Off") + ")"));
}
