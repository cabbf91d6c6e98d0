// The remote-screen window's drop-down menu: its layout and every item's action.
#include <QFrame>
#include <QListWidget>
#include <QToolButton>
#include <algorithm>
#include <exception>

#include "app/ProgressWindow.h"
#include "app/u_viewer.h"
#include "core/rfb/MetaKey.h"
#include "core/rfb/Connection.h"
#include "core/util/Clock.h"
#include "core/util/Log.h"
#include "core/viewer/Session.h"

namespace {

constexpr const char* kTag = "Viewer";

void logViewer(const std::string& text) { util::logLine('d', kTag, text); }

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Each entry becomes one row of the help box; mnuHelpClic adds the line breaks, so entries carry
// none, and an empty entry gives a blank separator row.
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

bool TfrmViewer::menuShown() const { return MultiView1->isVisible(); }

// Works as a toggle: a click while the menu is open only closes it and leaves FKeyBoardVisible as
// it was.
void TfrmViewer::onMenuButtonClicked() {
    if (menuShown()) {
        MultiView1_HideMaster();
        return;
    }
    FKeyBoardVisible = false;
    // Size and position are worked out on each opening, before show(), because the window, the
    // toolbar and the set of hidden items may all have changed since the last one.
    MultiView1_Init();
    MultiView1->show();
    MultiView1->raise();
}

// Places the menu right below the toolbar, centred horizontally, and makes it just tall enough for
// the items that are not hidden.
void TfrmViewer::MultiView1_Init() {
    int visibleItems = 0;
    for (int i = 0; i < ListBox1->count(); ++i) {
        if (!ListBox1->item(i)->isHidden()) ++visibleItems;
    }
    // QRect::bottom() is top + height - 1, hence the + 1: a toolbar at y = 0 with height 40 has
    // bottom 39, so the menu starts at 40. With the toolbar hidden it starts at the top edge.
    const int toolbarBottom = ToolBar1->isVisible() ? ToolBar1->geometry().bottom() + 1 : 0;
    // Whole rows that fit below the toolbar. The lower bound of 1 keeps one row even when the
    // window is too short for it.
    const int room = std::max(1, (height() - toolbarBottom) / TfrmViewer::kMenuItemHeight);
    const int h = std::min(visibleItems, room) * TfrmViewer::kMenuItemHeight + 4 + 4;
    const int w = 240;
    // A window 1000 wide puts the menu at x = 380; one 200 wide would give -20, which is clamped
    // to 0 so the left edge stays in view.
    MultiView1->setGeometry(std::max(0, (width() - w) / 2), toolbarBottom, w, h);
    util::logLine('d', kTag, "multiview1 height: " + std::to_string(h));
}

// The item handlers close the menu through here, so each of them also renews
// FToolbarMouseLeaveTime.
void TfrmViewer::MultiView1_HideMaster() {
    MultiView1->hide();
    FToolbarMouseLeaveTime = nowMs();
}

// Finds the action by comparing item pointers, so the order and text of the rows don't matter.
// Clicks arriving while the menu is hidden are dropped, and an item without a branch here does
// nothing. A std::exception that leaves a handler ends up as an info box instead of reaching Qt's
// event loop.
void TfrmViewer::ListBox1ItemClick(QListWidgetItem* item) {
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
    } catch (const std::exception& e) {
        showInfoBox(e.what());
    }
}

void TfrmViewer::mnuDisconnectClic() {
    MultiView1_HideMaster();
    // Both flags must be set before close(), because QWidget::close() runs the close event before
    // it returns.
    FClosed = true;
    Close_Question = true;
    close();
}

// With keepalive true this sends just the one request, leaving the menu alone and showing no
// toast. Otherwise it closes the menu, requests a refresh, waits, then requests an update. Without
// an initialised session, or in a file-transfer session, nothing is sent.
void TfrmViewer::mnuRefreshClic(bool keepalive) {
    if (!keepalive) MultiView1_HideMaster();
    if (!session || !m_serverInitSeen || session->isFileTransfer()) return;
    if (keepalive) {
        session->requestRefresh(true);
        return;
    }
    session->requestRefresh(false);
    waitProcessing(300);
    // The session is tested again because its state may have changed during the wait.
    if (session && m_serverInitSeen) session->requestUpdate(true);
    show_toast("Refresh request sent...", 2000);
}

void TfrmViewer::mnuScaleFitClic() {
    MultiView1_HideMaster();
    if (isMaximized() || isFullScreen()) ToolBar1_Hide();
    Panel_SendKey->hide();
    FScaleMode = 2;
    applyFitScale();
}

void TfrmViewer::mnuScaleOriginClic() {
    MultiView1_HideMaster();
    FScaleMode = 1;
    // Divides out the display scaling: a device pixel ratio of 2 gives a scale of 0.5.
    applyScale(1.0 / devicePixelRatioF());
}

void TfrmViewer::mnuSendCtrlAltDelClic() {
    MultiView1_HideMaster();
    if (SendKeyCheck()) sendMetaKey(rfb::metaKeys().ctrlAltDel());
}

void TfrmViewer::mnuSendCtrlEscClic() {
    MultiView1_HideMaster();
    if (SendKeyCheck()) sendMetaKey(rfb::metaKeys().ctrlEsc());
}

void TfrmViewer::mnuSendKeyClic() {
    MultiView1_HideMaster();
    if (!SendKeyCheck()) return;
    resetKeyChooser();
    // Choosing the item again hides the panel; the key chooser is reset either way.
    Panel_SendKey->setVisible(!Panel_SendKey->isVisible());
}

void TfrmViewer::mnuFTPClic() {
    MultiView1_HideMaster();
    FKeyBoardVisible = false;
    // The file-transfer window is not part of this build yet.
    show_toast("File Transfer is not available", 2000);
}

void TfrmViewer::mnuChatClic() {
    MultiView1_HideMaster();
    FKeyBoardVisible = false;
    // The chat window is not part of this build yet.
    show_toast("Chat is not available", 2000);
}

void TfrmViewer::mnuSwitchMonitorClic() {
    MultiView1_HideMaster();
    // protocolReady() has to come first, as session is dereferenced only when it returns true.
    if (protocolReady()) session->sendSingleWindow(1, 1);
}

// Flips the flag first so that the new state is what gets sent, then flips it back unless the send
// succeeded. If input was on and the send returns false, the flag goes off, then on again, and the
// label still reads "Remote Input (On)".
void TfrmViewer::mnuRemoteInputOnOffClic() {
    MultiView1_HideMaster();
    FRemoteInputEnabled = !FRemoteInputEnabled;
    bool sent = false;
    try {
        sent = protocolReady() && session->sendServerInput(FRemoteInputEnabled);
    } catch (const std::exception& e) {
        logViewer(std::string("SendServerInput: ") + e.what());
    }
    if (!sent) FRemoteInputEnabled = !FRemoteInputEnabled;
    setMenuText(mnuRemoteInputOnOff, "Remote Input", FRemoteInputEnabled);
}

// Purely a local switch: nothing is sent, so there is no rollback as for remote input.
void TfrmViewer::mnuLocalInputOnOffClic() {
    MultiView1_HideMaster();
    FLocalInputEnabled = !FLocalInputEnabled;
    setMenuText(mnuLocalInputOnOff, "Local Input", FLocalInputEnabled);
}

void TfrmViewer::mnuConnectionInfoClic() {
    MultiView1_HideMaster();
    if (session) session->connectionInfo(true, true);
}

void TfrmViewer::mnuChangeColorClic(TCOLORMODEL_enum model) {
    MultiView1_HideMaster();
    // Stored even without a session, so the choice is kept in the connection's settings.
    connection->ColorModel = model;
    if (session) {
        session->setColorModel(TCOLORMODEL(model));
        session->setEncoding(model == C24bit ? 7 : 16);  // Tight for full colour, else ZRLE
    }
    mnuColorsVisibility(model);
}

// Hides the model in use so that the menu offers only the others: with C256 active, the 64-colour
// and gray items remain, plus full colour unless RepeaterPublic is set. The next MultiView1_Init
// sizes the menu to match.
void TfrmViewer::mnuColorsVisibility(TCOLORMODEL_enum model) {
    mnuChangeColorFull->setHidden(model == C24bit || connection->RepeaterPublic);
    mnuChangeColor256->setHidden(model == C256);
    mnuChangeColor64->setHidden(model == C64);
    mnuChangeColorGray->setHidden(model == C4);
}

void TfrmViewer::mnuHelpClic() {
    MultiView1_HideMaster();
    std::string text;
    for (const char* line : kHelpLines) text += std::string(line) + "\n";
    showInfoBox(text);
}

void TfrmViewer::setMenuText(QListWidgetItem* item, const std::string& base, bool on) {
    item->setText(qs(base + " (" + (on ? "On" : "Off") + ")"));
}
