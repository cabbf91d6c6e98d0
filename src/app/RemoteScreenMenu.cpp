// The remote-screen window's drop-down menu: its layout and every item's action.
#include <QAction>
#include <QActionGroup>
#include <QDir>
#include <QFrame>
#include <QMenu>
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

// mnuHelpClic joins these with a newline after each, so an empty string becomes a blank line
// between groups. The padding around the equals signs belongs to the displayed text.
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

void RemoteScreenWindow::buildMenu() {
    // One short list of groups instead of a long scrolling one: a sender like Ctrl+Alt+Del
    // sits one level down, away from the items people click often.
    viewerMenu = new QMenu(this);
    viewerMenu->setObjectName("viewerMenu");
    const auto add = [](QMenu* menu, const char* text) { return menu->addAction(text); };
    viewMenu = viewerMenu->addMenu("View");
    mnuScaleFit = add(viewMenu, "Scale Fit");
    mnuScaleOrigin = add(viewMenu, "Scale Origin");
    scaleGroup = new QActionGroup(this);
    for (QAction* a : {mnuScaleFit, mnuScaleOrigin}) {
        a->setCheckable(true);
        scaleGroup->addAction(a);
    }
    viewMenu->addSeparator();
    mnuRefresh = add(viewMenu, "Refresh");

    keysMenu = viewerMenu->addMenu("Keys");
    mnuSendKey = add(keysMenu, "Send Key");
    keysMenu->addSeparator();
    mnuSendCtrlAltDel = add(keysMenu, "Send Ctrl+Alt+Del");
    mnuSendCtrlEsc = add(keysMenu, "Send Ctrl+Esc (Win)");
    keysMenu->addSeparator();
    mnuRemoteInputOnOff = add(keysMenu, "Remote Input (On)");
    mnuLocalInputOnOff = add(keysMenu, "Local Input (On)");

    qualityMenu = viewerMenu->addMenu("Quality");
    mnuChangeColorFull = add(qualityMenu, "Change Color (Full)");
    mnuChangeColor256 = add(qualityMenu, "Change Color (256)");
    mnuChangeColor64 = add(qualityMenu, "Change Color (64)");
    mnuChangeColorGray = add(qualityMenu, "Change Color (Gray)");
    // Says why Full is missing where a public repeater rules it out; never chosen.
    mnuFullColorNote = add(qualityMenu, "Full color is not offered through a public repeater");
    mnuFullColorNote->setEnabled(false);
    colorGroup = new QActionGroup(this);
    colorGroup->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    for (QAction* a : {mnuChangeColorFull, mnuChangeColor256, mnuChangeColor64, mnuChangeColorGray}) {
        a->setCheckable(true);
        colorGroup->addAction(a);
    }

    sessionMenu = viewerMenu->addMenu("Session");
    mnuFTP = add(sessionMenu, "File Transfer");
    mnuChat = add(sessionMenu, "Chat");
    mnuRecord = add(sessionMenu, "Start Recording");
    sessionMenu->addSeparator();
    mnuConnectionInfo = add(sessionMenu, "Connection Info");
    mnuSwitchMonitor = add(sessionMenu, "Switch Monitor");
    // The partner's server (x11vnc) shares one X screen and ignores the request.
    mnuSwitchMonitor->setVisible(false);

    viewerMenu->addSeparator();
    mnuHelp = add(viewerMenu, "Help");
    viewerMenu->addSeparator();
    mnuDisconnect = add(viewerMenu, "Disconnect");

    connect(viewerMenu, &QMenu::triggered, this, &RemoteScreenWindow::onMenuItemClicked);
    connect(viewerMenu, &QMenu::aboutToShow, this, &RemoteScreenWindow::updateSubMenus);
    connect(viewerMenu, &QMenu::aboutToShow, this, [this] {
        // From here on the menu has the keyboard: what is held now is released to it.
        m_keysPressedHere.clear();
        m_menuTookKeys = true;
    });
    connect(viewerMenu, &QMenu::aboutToHide, this, [this] { toolBarMouseLeaveTime = nowMs(); });
}

void RemoteScreenWindow::updateSubMenus() {
    // Offered only when the partner's server has file transfer: asking one that has not can
    // end the session.
    mnuFTP->setEnabled(fileTransfer && fileTransfer->offered());
    for (QMenu* menu : {viewMenu, keysMenu, qualityMenu, sessionMenu}) {
        const QList<QAction*> items = menu->actions();
        const bool any = std::any_of(items.begin(), items.end(), [](const QAction* a) {
            return !a->isSeparator() && a->isVisible();
        });
        menu->menuAction()->setVisible(any);
    }
}

bool RemoteScreenWindow::menuShown() const { return viewerMenu->isVisible(); }

// Works as a toggle: with the menu open it only closes it, otherwise it brings the tool bar back
// if needed and opens the menu under the button.
void RemoteScreenWindow::onMenuButtonClicked() {
    if (menuShown()) {
        hideMenuPanel();
        return;
    }
    keyboardVisible = false;
    // This comes before the position is taken, because the menu is anchored to a button that
    // should be on screen by then.
    if (toolBarHidden || toolBar->isHidden()) showToolBar();
    // A fresh pop-up each time: it opens at the top with nothing scrolled or selected.
    viewerMenu->setActiveAction(nullptr);
    // popup() expects screen coordinates, so the button's lower left corner is converted from its
    // own coordinates: x 0, y equal to its height.
    const QPoint below = menuButton->mapToGlobal(QPoint(0, menuButton->height()));
    util::logLine('d', kTag, "menu shown");
    // popup() returns at once, unlike exec(). The choice arrives later through the triggered
    // signal.
    viewerMenu->popup(below);
}

// May be called with the menu already closed, as the item handlers do after a click. In that case
// only the time stamp is renewed, which is why it is set here as well as on aboutToHide.
void RemoteScreenWindow::hideMenuPanel() {
    if (viewerMenu->isVisible()) viewerMenu->hide();
    toolBarMouseLeaveTime = nowMs();
}

// Items are matched by pointer and not by text, since labels change at run time: "Disconnect"
// becomes "Close" in playback, and the recording and input items show their state. An action that
// matches no branch is ignored.
void RemoteScreenWindow::onMenuItemClicked(QAction* item) {
    if (item == nullptr) return;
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
        // An exception must not travel out of a slot into Qt's event loop, so a failing handler
        // ends here with its message shown to the user.
        showInfoBox(e.what());
    }
}

// Both flags are set before close(), because close() delivers the close event before it returns
// and a handler would otherwise see their old values.
void RemoteScreenWindow::mnuDisconnectClic() {
    hideMenuPanel();
    closedForGood = true;
    closeQuestionOpen = true;
    close();
}

// With keepalive set, the request goes out silently: the menu is left alone, and there is no wait,
// no second request and no message. Before the server's init message, or in a file transfer
// session, nothing is sent either way.
void RemoteScreenWindow::mnuRefreshClic(bool keepalive) {
    if (!keepalive) hideMenuPanel();
    if (!session || !m_serverInitSeen || session->isFileTransfer()) return;
    if (keepalive) {
        session->requestRefresh(true);
        return;
    }
    session->requestRefresh(false);
    waitProcessing(300);
    // The session is tested again because the code does not assume it outlived the wait.
    if (session && m_serverInitSeen) session->requestUpdate(true);
    showToastText("Refresh request sent...", 2000);
}

// Mode 2 means the scale follows the sizes involved: showPlayback tests for it and fits the
// picture again when the recording's dimensions change. The item is checked explicitly, so the
// mark is right even when the call does not come from a click.
void RemoteScreenWindow::mnuScaleFitClic() {
    hideMenuPanel();
    if (isMaximized() || isFullScreen()) hideToolBar();
    sendKeyPanel->hide();
    scaleMode = 2;
    mnuScaleFit->setChecked(true);
    applyFitScale();
}

void RemoteScreenWindow::mnuScaleOriginClic() {
    hideMenuPanel();
    scaleMode = 1;
    mnuScaleOrigin->setChecked(true);
    // Dividing by the device pixel ratio maps one remote pixel to one physical pixel. On a display
    // with ratio 2 the scale is 0.5, so a picture 1000 pixels wide takes 500 logical and 1000
    // physical pixels.
    applyScale(1.0 / devicePixelRatioF());
}

// The keys go out only if SendKeyCheck agrees. A refusal is reported when the partner allows
// viewing only; for other reasons this method stays silent.
void RemoteScreenWindow::mnuSendCtrlAltDelClic() {
    hideMenuPanel();
    if (SendKeyCheck()) sendMetaKey(rfb::metaKeys().ctrlAltDel());
    else if (m_partnerViewOnly) noteRefusedInput();
}

void RemoteScreenWindow::mnuSendCtrlEscClic() {
    hideMenuPanel();
    if (SendKeyCheck()) sendMetaKey(rfb::metaKeys().ctrlEsc());
    else if (m_partnerViewOnly) noteRefusedInput();
}

// The view-only note comes ahead of the check and does not depend on its result. The chooser is
// reset at each toggle, so the panel does not reopen with an earlier choice.
void RemoteScreenWindow::mnuSendKeyClic() {
    hideMenuPanel();
    if (m_partnerViewOnly) noteRefusedInput();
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
    if (!fileTransfer || !session || !fileTransfer->offered()) return nullptr;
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

// The flag is flipped first and flipped back if the message was not sent. For example, from On it
// becomes false and false is sent; if the protocol is not ready, it returns to true and the label
// still reads "Remote Input (On)".
void RemoteScreenWindow::mnuRemoteInputOnOffClic() {
    hideMenuPanel();
    remoteInputEnabled = !remoteInputEnabled;
    bool sent = false;
    try {
        sent = protocolReady() && session->sendServerInput(remoteInputEnabled);
    } catch (const std::exception& e) {
        // A failed send is only logged. Since sent stays false, it then takes the same rollback as
        // a refused one.
        logViewer(std::string("SendServerInput: ") + e.what());
    }
    if (!sent) remoteInputEnabled = !remoteInputEnabled;
    setMenuText(mnuRemoteInputOnOff, "Remote Input", remoteInputEnabled);
}

// Nothing is sent to the partner here, so unlike the remote switch there is no failure to roll
// back.
void RemoteScreenWindow::mnuLocalInputOnOffClic() {
    hideMenuPanel();
    localInputEnabled = !localInputEnabled;
    setMenuText(mnuLocalInputOnOff, "Local Input", localInputEnabled);
}

void RemoteScreenWindow::mnuConnectionInfoClic() {
    hideMenuPanel();
    if (session) openConnectionInfo();
}

// The choice is stored in the connection even without a session; a live session is also switched
// at once, model first and then encoding.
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
    // The model in force stays listed, checked, so that the menu shows what is in use; full
    // colour is never offered through a public repeater, and the menu says so.
    const bool fullOffered = model == C24bit || !connection->repeaterPublic;
    mnuChangeColorFull->setVisible(fullOffered);
    mnuFullColorNote->setVisible(!fullOffered);
    mnuChangeColorFull->setChecked(model == C24bit);
    mnuChangeColor256->setChecked(model == C256);
    mnuChangeColor64->setChecked(model == C64);
    mnuChangeColorGray->setChecked(model == C4);
}

void RemoteScreenWindow::mnuHelpClic() {
    hideMenuPanel();
    std::string text;
    for (const char* line : kHelpLines) text += std::string(line) + "\n";
    showInfoBox(text);
}

// The label is rebuilt from the bare name each time, so states do not pile up: "Local Input" with
// false gives "Local Input (Off)".
void RemoteScreenWindow::setMenuText(QAction* item, const std::string& base, bool on) {
    item->setText(qs(base + " (" + (on ? "On" : "Off") + ")"));
}
