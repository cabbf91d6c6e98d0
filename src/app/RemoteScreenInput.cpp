// Input of the remote-screen window: pointer, wheel and keys through viewer::InputTranslator,
// the clipboard both ways, and the send-key panel with its chooser and history.
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "app/QtDispatcher.h"
#include "app/QtKeys.h"
#include "app/ProgressWindow.h"
#include "app/RemoteScreenWindow.h"
#include "core/rfb/MetaKey.h"
#include "core/util/Clock.h"
#include "core/util/Log.h"
#include "core/viewer/Session.h"

namespace {

constexpr const char* kMimeRtf = "text/rtf";

// Shift, Control, Alt and the like on their own: held for a shortcut, not input of their own.
bool isModifierKey(int key) {
    switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
            return true;
        default:
            return false;
    }
}
// Repeats within this time of the last accepted copy or paste shortcut are ignored, and an ignored
// one does not extend the time: with presses at 5000, 5600 and 6000 ms, the first and the third
// count.
constexpr int64_t kClipboardShortcutMs = 1000;
constexpr int64_t kSpecialKeyPauseMs = 25;
// Width in view pixels of the strip along each edge where autoScroll moves the picture, by
// kEdgeScrollStep for each mouse move it handles.
constexpr int kEdgeScrollZone = 50;
constexpr int kEdgeScrollStep = 10;

// Packs Qt's modifier flags into the translator's bits, with Meta becoming the Command bit. Other
// flags, such as the keypad one, are dropped; keyInput carries that one separately.
uint32_t shiftState(Qt::KeyboardModifiers mods) {
    uint32_t s = 0;
    if (mods & Qt::ShiftModifier) s |= viewer::kShiftState;
    if (mods & Qt::ControlModifier) s |= viewer::kCtrlState;
    if (mods & Qt::AltModifier) s |= viewer::kAltState;
    if (mods & Qt::MetaModifier) s |= viewer::kCommandState;
    return s;
}

viewer::KeyInput keyInput(const QKeyEvent& e) {
    viewer::KeyInput in;
    in.keypad = e.modifiers().testFlag(Qt::KeypadModifier);
    in.keyCode = app::virtualKeyFromQtKey(e.key(), in.keypad, e.nativeVirtualKey());
    // toUcs4 joins a surrogate pair into one code point, where the first QChar alone would be half
    // a character. Only the first code point is used, and 0 stands for a key that produces no
    // text.
    const QList<uint> chars = e.text().toUcs4();
    in.keyChar = chars.isEmpty() ? 0 : static_cast<char32_t>(chars.first());
    in.shift = shiftState(e.modifiers());
    return in;
}

int32_t maskOf(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton:
            return viewer::buttonMask(viewer::MouseButton::Left);
        case Qt::MiddleButton:
            return viewer::buttonMask(viewer::MouseButton::Middle);
        case Qt::RightButton:
            return viewer::buttonMask(viewer::MouseButton::Right);
        default:
            // onSurfaceMouseDown takes 0 as a button it does not handle and ignores the press, so
            // side buttons do not reach the partner.
            return 0;
    }
}

viewer::PointF toPoint(QPointF p) { return {p.x(), p.y()}; }
QPointF toQt(viewer::PointF p) { return {p.x, p.y}; }

bool hasCtrlShift(Qt::KeyboardModifiers mods) {
    return mods.testFlag(Qt::ControlModifier) && mods.testFlag(Qt::ShiftModifier);
}

}  // namespace

// --- Send-key panel ------------------------------------------------------------------------

void RemoteScreenWindow::buildSendKeyPanel() {
    // sendSpecialKey reads the check boxes without testing them for null, so the panel has to be
    // built before any special key can be sent. Its controls are children of the panel and are
    // deleted with it.
    sendKeyPanel = new QFrame(this);
    sendKeyPanel->setFrameShape(QFrame::StyledPanel);
    auto* rows = new QVBoxLayout(sendKeyPanel);
    rows->setContentsMargins(4, 4, 4, 4);
    auto* keys = new QGridLayout();
    rows->addLayout(keys);
    int column = 0;
    // column is captured by reference, so each call takes the next free column; that is sound only
    // because the lambda is not used after this method returns. The click handler inside lives on
    // with the button and therefore copies its keyCode.
    const auto keyButton = [this, keys, &column](const QString& caption, int32_t keyCode, int row) {
        auto* b = new QPushButton(caption, sendKeyPanel);
        // While such a button is held, clicked is sent again and again, and each one is a full
        // press and release for the partner.
        b->setAutoRepeat(true);
        // Without this a click would move the keyboard focus to the button, and what the user
        // types next would no longer go to the remote screen.
        b->setFocusPolicy(Qt::NoFocus);
        b->setMinimumWidth(36);
        keys->addWidget(b, row, column++);
        connect(b, &QPushButton::clicked, this, [this, keyCode] {
            // Qt does not support exceptions that leave a slot, so they end here in a message box.
            try {
                sendSpecialKey(keyCode, 0);
            } catch (const std::exception& e) {
                showInfoBox(e.what());
            }
        });
        return b;
    };
    // The numbers are Windows virtual-key codes, passed on as sendSpecialKey's keyCode. The calls
    // fill row 0 from left to right, columns 0 to 13, so their order is the order on screen.
    btnEsc = keyButton("Esc", 27, 0);
    btnTab = keyButton(QString::fromUtf8("\u21c4"), 9, 0);
    btnEnter = keyButton(QString::fromUtf8("\u21b2"), 13, 0);
    btnBackSpace = keyButton(QString::fromUtf8("\u21a4"), 8, 0);
    btnInsert = keyButton("Ins", 45, 0);
    btnDel = keyButton("Del", 46, 0);
    btnHome = keyButton("Ho", 36, 0);
    btnEnd = keyButton("En", 35, 0);
    btnPU = keyButton("PU", 33, 0);
    btnPD = keyButton("PD", 34, 0);
    btnLeft = keyButton(QString::fromUtf8("\u2190"), 37, 0);
    btnUp = keyButton(QString::fromUtf8("\u2191"), 38, 0);
    btnRight = keyButton(QString::fromUtf8("\u2192"), 39, 0);
    btnDown = keyButton(QString::fromUtf8("\u2193"), 40, 0);
    // Restarts at the left edge for the second row, where 112 + i runs from 112 for F1 to 123 for
    // F12.
    column = 0;
    for (int i = 0; i < 12; ++i) btnF[i] = keyButton("F" + QString::number(i + 1), 112 + i, 1);
    // The short captions say little on their own: each key button names its key.
    const std::pair<QPushButton*, const char*> keyNames[] = {
        {btnEsc, "Escape"},         {btnTab, "Tab"},          {btnEnter, "Enter"},
        {btnBackSpace, "Backspace"}, {btnInsert, "Insert"},   {btnDel, "Delete"},
        {btnHome, "Home"},          {btnEnd, "End"},          {btnPU, "Page Up"},
        {btnPD, "Page Down"},       {btnLeft, "Left arrow"},  {btnUp, "Up arrow"},
        {btnRight, "Right arrow"},  {btnDown, "Down arrow"},
    };
    for (const auto& [button, name] : keyNames) button->setToolTip(name);
    for (int i = 0; i < 12; ++i) btnF[i]->setToolTip("F" + QString::number(i + 1));
    // A second handler on the same button. Slots run in the order they were connected, so Escape
    // is sent first and the chosen key is dropped afterwards.
    connect(btnEsc, &QPushButton::clicked, this, &RemoteScreenWindow::resetKeyChooser);

    auto* choose = new QHBoxLayout();
    rows->addLayout(choose);
    const auto box = [this, choose](const char* text) {
        auto* c = new QCheckBox(text, sendKeyPanel);
        c->setFocusPolicy(Qt::NoFocus);
        choose->addWidget(c);
        return c;
    };
    cbShift = box("Shift");
    cbCtrl = box("Ctrl");
    cbAltL = box("AltL");
    cbAltR = box("AltR");
    cbSuper = box("Super");
    cbAltL->setToolTip("Left Alt");
    cbAltR->setToolTip("Right Alt (AltGr)");
    cbSuper->setToolTip("Super (Windows key)");
    cmbKeys = new QComboBox(sendKeyPanel);
    for (const std::string& name : rfb::metaKeys().names()) {
        cmbKeys->addItem(QString::fromStdString(name));
    }
    // Adding the first item selects it. Index -1 leaves the chooser empty, which agrees with the
    // button's "Hide" caption.
    cmbKeys->setCurrentIndex(-1);
    cmbKeys->installEventFilter(this);
    choose->addWidget(cmbKeys, 1);
    // The caption is also the state: "Send" means that a key is chosen, "Hide" that releasing the
    // button closes the panel. btnSendKeyClick and btnSendKeyMouseUp compare this text, so a new
    // wording has to be changed there too.
    btnSendKey = new QPushButton("Hide", sendKeyPanel);
    btnSendKey->setFocusPolicy(Qt::NoFocus);
    choose->addWidget(btnSendKey);
    cmbKeyHistory = new QComboBox(sendKeyPanel);
    choose->addWidget(cmbKeyHistory, 1);

    connect(cmbKeys, &QComboBox::activated, this, &RemoteScreenWindow::cmbKeysChange);
    connect(cmbKeyHistory, &QComboBox::activated, this, &RemoteScreenWindow::cmbKeyHistoryChange);
    m_sendKeyRepeat = new QTimer(this);
    connect(m_sendKeyRepeat, &QTimer::timeout, this, [this] {
        // The timer starts with 400 ms and drops to 100 ms at its first timeout. A button held
        // down thus sends at about 0, 400, 500 and 600 ms, and so on until it is released.
        m_sendKeyRepeat->setInterval(100);
        btnSendKeyClick();
    });
    connect(btnSendKey, &QPushButton::pressed, this, [this] {
        btnSendKeyClick();
        m_sendKeyRepeat->start(400);
    });
    connect(btnSendKey, &QPushButton::released, this, [this] {
        m_sendKeyRepeat->stop();
        btnSendKeyMouseUp();
    });
}

void RemoteScreenWindow::resetKeyChooser() {
    // Returns the panel to "no key chosen". The modifier boxes are left as they are, so ticks set
    // for one key still apply to the next.
    const QSignalBlocker keysBlocker(cmbKeys);
    const QSignalBlocker historyBlocker(cmbKeyHistory);
    btnSendKey->setText("Hide");
    cmbKeys->setCurrentIndex(-1);
    cmbKeyHistory->setCurrentIndex(-1);
    keySym = 0;
    keyName.clear();
}

void RemoteScreenWindow::cmbKeysChange() {
    const std::string name = cmbKeys->currentText().toStdString();
    for (const rfb::MetaKey& key : rfb::metaKeys().list()) {
        // Mouse entries are skipped because the panel sends only keys. A name that matches no key
        // entry ends in resetKeyChooser below, which keeps caption, keySym and keyName in step.
        if (key.isMouse || key.name != name) continue;
        keySym = key.keySym;
        keyName = key.name;
        btnSendKey->setText("Send");
        return;
    }
    resetKeyChooser();
}

void RemoteScreenWindow::cmbKeyHistoryChange() {
    // Reverses the text built in btnSendKeyMouseUp: "F5 Sh Ct" ticks Shift and Ctrl and chooses
    // F5. The first word that is not a modifier code is taken as the key name and later unknown
    // words are dropped, so this works only for names without spaces.
    const QStringList words = cmbKeyHistory->currentText().split(' ', Qt::SkipEmptyParts);
    for (QCheckBox* c : {cbShift, cbCtrl, cbAltL, cbAltR, cbSuper}) c->setChecked(false);
    QString name;
    for (const QString& w : words) {
        if (w == "Sh")
            cbShift->setChecked(true);
        else if (w == "Ct")
            cbCtrl->setChecked(true);
        else if (w == "AL")
            cbAltL->setChecked(true);
        else if (w == "AR")
            cbAltR->setChecked(true);
        else if (w == "Su")
            cbSuper->setChecked(true);
        else if (name.isEmpty())
            name = w;
    }
    {
        const QSignalBlocker blocker(cmbKeys);
        cmbKeys->setCurrentIndex(cmbKeys->findText(name));
    }
    // The activated signal comes from a user's choice, not from setCurrentIndex, so the new key
    // has to be applied by hand. A name that is not in the list gave index -1 above and ends in a
    // reset here.
    cmbKeysChange();
}

void RemoteScreenWindow::btnSendKeyClick() {
    // Runs on the press and on every repeat while the button is held, so it must leave the chosen
    // key alone; clearing it is left to the release.
    if (keyboardVisible || btnSendKey->text() != "Send") return;
    try {
        sendSpecialKey(0, keySym);
    } catch (const std::exception& e) {
        showInfoBox(e.what());
    }
}

void RemoteScreenWindow::btnSendKeyMouseUp() {
    // With no key chosen the release closes the panel. Otherwise the key has been handled by the
    // press, and the release only files it in the history and resets the chooser, so that the next
    // click on the button hides the panel.
    if (keySym == 0 || btnSendKey->text() == "Hide") {
        sendKeyPanel->hide();
        return;
    }
    // Has to be built before resetKeyChooser, which clears keyName.
    QString entry = QString::fromStdString(keyName);
    if (cbShift->isChecked()) entry += " Sh";
    if (cbCtrl->isChecked()) entry += " Ct";
    if (cbAltL->isChecked()) entry += " AL";
    if (cbAltR->isChecked()) entry += " AR";
    if (cbSuper->isChecked()) entry += " Su";
    resetKeyChooser();
    // The modifier codes are always appended in the same order, so equal combinations give equal
    // text and this comparison keeps each of them in the list once.
    if (cmbKeyHistory->findText(entry) < 0) {
        const QSignalBlocker blocker(cmbKeyHistory);
        cmbKeyHistory->addItem(entry);
        cmbKeyHistory->setCurrentIndex(-1);
    }
}

void RemoteScreenWindow::sendSpecialKey(int32_t keyCode, int32_t keysymOrChar) {
    // Sends one key together with the ticked modifiers. Callers give either a virtual-key code or
    // a keysym and pass 0 for the other.
    if (!remoteInputEnabled || (session && session->isFileTransfer())) return;
    const viewer::SpecialKeyBoxes boxes{cbShift->isChecked(), cbCtrl->isChecked(),
                                        cbAltL->isChecked(), cbAltR->isChecked(),
                                        cbSuper->isChecked()};
    const viewer::SpecialKeyResult r =
        viewer::specialKey(keyCode, keysymOrChar, boxes, inputContext().desktopMac);
    // The clipboard goes out ahead of the keystrokes, so that the partner's paste finds the new
    // text.
    if (r.copy) onCtrlC();
    if (r.paste) onCtrlV();
    sendEvents(r.down);
    // Holds the key down for a moment, blocking the calling thread meanwhile. sendEvents catches
    // its own errors, so the releases are still attempted when sending the presses failed.
    m_clock.sleepMs(kSpecialKeyPauseMs);
    sendEvents(r.up);
}

bool RemoteScreenWindow::SendKeyCheck() const {
    // Tells whether the user's input may go to the partner at all. It does not tell whether the
    // connection can take it: without a session this can be true, and sendEvents tests
    // protocolReady for itself.
    return localInputEnabled && remoteInputEnabled && !m_partnerViewOnly &&
           !(session && session->isFileTransfer());
}

// --- Sending -------------------------------------------------------------------------------

bool RemoteScreenWindow::protocolReady() const {
    return session && m_serverInitSeen && session->protocolReady();
}

viewer::InputContext RemoteScreenWindow::inputContext() const {
    // A snapshot of the window and session for the translator, taken anew for each event because
    // any of it can change in between. The desktop kind is filled in only once the protocol is
    // ready and the size only once the framebuffer has a width; until then the struct's defaults
    // stand.
    viewer::InputContext ctx;
    ctx.inNormalProtocol = protocolReady();
    ctx.remoteInput = SendKeyCheck();
    ctx.menuShown = menuShown();
    ctx.textFieldShown = keyboardInput->isVisible();
    if (ctx.inNormalProtocol) {
        const viewer::DesktopKind desktop = session->desktop();
        ctx.desktopUnix = desktop.isUnix;
        ctx.desktopMac = desktop.isMac;
    }
    if (session && session->framebuffer().width() > 0) {
        ctx.framebufferWidth = session->framebuffer().width();
        ctx.framebufferHeight = session->framebuffer().height();
    }
    return ctx;
}

void RemoteScreenWindow::sendEvents(const viewer::RfbEvents& events) {
    // Events are dropped, not queued, while the protocol is not ready.
    if (events.empty() || !protocolReady()) return;
    try {
        for (const viewer::RfbEvent& e : events) {
            if (e.kind == viewer::RfbEvent::Kind::Key) {
                session->sendKey(e.keysym, e.metaState, e.down);
            } else {
                session->sendPointer(e.x, e.y, e.modifiers, e.mask, e.buttonUp);
            }
        }
    } catch (const std::exception& e) {
        // The rest of the list is given up after an error. Nothing is rethrown, so callers go on
        // as if the events had been sent.
        util::logLine('e', "Viewer", std::string("input: ") + e.what());
        showInfoBox(e.what());
    }
}

void RemoteScreenWindow::sendMetaKey(const rfb::MetaKeyCombination& meta) {
    // Makes no SendKeyCheck of its own; the caller does that first, as onCtrlAltF4 does.
    sendEvents(input.sendMetaKey(meta));
}

void RemoteScreenWindow::sendText(const std::string& s) {
    if (SendKeyCheck()) sendEvents(viewer::InputTranslator::sendText(s));
}

// --- Pointer -------------------------------------------------------------------------------

QPointF RemoteScreenWindow::scrollOffset() const {
    // The surface sits at minus the scroll offset, plus the centring margin of a picture
    // smaller than the view.
    return -QPointF(surface->pos());
}

viewer::Point RemoteScreenWindow::mapPointer(QPointF pos) const {
    // Turns a position in the view into a framebuffer pixel. A surface scrolled to (-300, 0) gives
    // the offset (300, 0), while a small picture centred at (40, 30) gives (-40, -30).
    const viewer::InputContext ctx = inputContext();
    return viewer::mapToFramebuffer(toPoint(pos), toPoint(scrollOffset()), bitmapScale,
                                    ctx.framebufferWidth, ctx.framebufferHeight);
}

void RemoteScreenWindow::autoScroll(QPointF pos) {
    // In a view 800 pixels wide, a pointer at x = 760 lies beyond 750 and scrolls 10 to the right,
    // and one at x = 30 scrolls 10 to the left. The two axes are tested separately, so a corner
    // scrolls both.
    const QSize view = scrollArea->viewport()->size();
    QScrollBar* h = scrollArea->horizontalScrollBar();
    QScrollBar* v = scrollArea->verticalScrollBar();
    if (pos.x() < kEdgeScrollZone && h->value() > h->minimum())
        h->setValue(h->value() - kEdgeScrollStep);
    if (pos.x() > view.width() - kEdgeScrollZone && h->value() < h->maximum())
        h->setValue(h->value() + kEdgeScrollStep);
    if (pos.y() < kEdgeScrollZone && v->value() > v->minimum())
        v->setValue(v->value() - kEdgeScrollStep);
    if (pos.y() > view.height() - kEdgeScrollZone && v->value() < v->maximum())
        v->setValue(v->value() + kEdgeScrollStep);
}

void RemoteScreenWindow::onSurfaceMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers mods,
                                     QPointF pos) {
    if (menuShown()) hideMenuPanel();
    const int32_t mask = maskOf(button);
    if (mask == 0) return;
    const viewer::InputContext ctx = inputContext();
    // Recorded before the checks below, so that the matching release is recognised even when this
    // press only pans or is refused.
    mouseIsDown = true;
    mouseButton = mask;
    mouseModifiers = input.mouseModifiers(shiftState(mods), ctx);
    const QPointF at = toQt(clicks.press(toPoint(pos), nowMs()));
    const bool scrollable = surface->width() > scrollArea->viewport()->width() ||
                            surface->height() > scrollArea->viewport()->height();
    // Ctrl+Shift with a drag moves the picture locally and sends nothing. It comes before the
    // input check and so works in a view-only session too. If the whole picture fits the view
    // there is nothing to pan, and the press continues as a normal click.
    if (hasCtrlShift(mods) && scrollable) {
        m_panning = true;
        m_panStart = pos;
        return;
    }
    if (!ctx.remoteInput) {
        if (m_partnerViewOnly) noteRefusedInput();
        return;
    }
    // Only in mode 0 does the remote pointer follow the local position. In other modes the click
    // lands wherever VncMousePos already is.
    if (inputMode == 0) VncMousePos = mapPointer(at);
    // The third argument names the action: 0 for a press here, 1 for a release and 2 for a move in
    // the methods below.
    sendEvents(input.processPointerEvent(VncMousePos.x, VncMousePos.y, 0, mouseModifiers,
                                         mouseIsDown, mouseButton, ctx));
}

void RemoteScreenWindow::onSurfaceMouseMove(Qt::MouseButtons buttons, Qt::KeyboardModifiers mods,
                                     QPointF pos) {
    if (m_panning) {
        // The start point moves along with every event, so delta is just the step since the last
        // one. Dragging 10 pixels to the right lowers the scroll value by 10, and the picture
        // follows the pointer.
        const QPointF delta = pos - m_panStart;
        m_panStart = pos;
        QScrollBar* h = scrollArea->horizontalScrollBar();
        QScrollBar* v = scrollArea->verticalScrollBar();
        h->setValue(h->value() - static_cast<int>(delta.x()));
        v->setValue(v->value() - static_cast<int>(delta.y()));
        return;
    }
    // Touching the top 8 pixels brings a hidden toolbar back. This stands before the input check,
    // so it also works while input is off.
    if (pos.y() < 8 && (toolBarHidden || toolBar->isHidden())) showToolBar();
    const viewer::InputContext ctx = inputContext();
    if (!ctx.remoteInput) return;
    if (buttons == Qt::NoButton && mouseIsDown) mouseIsDown = false;  // a release we missed
    mouseModifiers = input.mouseModifiers(shiftState(mods), ctx);
    if (inputMode == 0) {
        // Scrolling has to come before mapPointer: it shifts the surface, and the mapped pixel
        // must be the one under the pointer afterwards.
        autoScroll(pos);
        clicks.move(toPoint(pos));
        VncMousePos = mapPointer(pos);
    }
    const int64_t t = nowMs();
    // Limits how often moves are sent. VncMousePos is already updated by then, so a wheel turn
    // after a skipped move still uses the newest position.
    if (!viewer::shouldSendMove(lastMouseMoveTime, t)) return;
    if (session && session->frameShown()) {
        sendEvents(input.processPointerEvent(VncMousePos.x, VncMousePos.y, 2, mouseModifiers,
                                             mouseIsDown, mouseButton, ctx));
    }
    // Unix servers draw no cursor of their own for us: move the local copy at once.
    if (ctx.desktopUnix && session && !session->cursorUpdatesIgnored()) {
        session->moveLocalCursor(VncMousePos.x, VncMousePos.y);
        updateChangedArea();
    }
    lastMouseMoveTime = t;
}

void RemoteScreenWindow::onSurfaceMouseUp(Qt::MouseButton button, Qt::KeyboardModifiers mods,
                                   QPointF pos) {
    // Any button's release ends the pan. Nothing is sent, because the press that started it was
    // not sent either.
    if (m_panning) {
        m_panning = false;
        mouseIsDown = false;
        return;
    }
    // Only the button recorded by the latest press counts. This also drops a release whose press
    // was never seen here.
    if (!mouseIsDown || maskOf(button) != mouseButton) return;
    // Cleared before the event is built, since processPointerEvent is given the state after the
    // release.
    mouseIsDown = false;
    const viewer::InputContext ctx = inputContext();
    const QPointF at = toQt(clicks.release(toPoint(pos), nowMs()));
    if (!ctx.remoteInput) return;
    mouseModifiers = input.mouseModifiers(shiftState(mods), ctx);
    if (inputMode == 0) VncMousePos = mapPointer(at);
    sendEvents(input.processPointerEvent(VncMousePos.x, VncMousePos.y, 1, mouseModifiers,
                                         mouseIsDown, mouseButton, ctx));
}

void RemoteScreenWindow::onSurfaceWheel(int delta, Qt::KeyboardModifiers mods) {
    if (hasCtrlShift(mods)) {
        // Zooms the local view only. Multiplying and dividing by the same factor lets one step
        // back undo one step forward: 1.0 to 1.1 and back to 1.0.
        applyScale(delta > 0 ? bitmapScale * 1.1 : bitmapScale / 1.1);
        return;
    }
    const viewer::InputContext ctx = inputContext();
    if (!ctx.remoteInput) {
        if (m_partnerViewOnly) noteRefusedInput();
        return;
    }
    sendEvents(input.wheel(delta, VncMousePos.x, VncMousePos.y,
                           input.mouseModifiers(shiftState(mods), ctx), ctx));
}

// --- Touch ---------------------------------------------------------------------------------

void RemoteScreenWindow::onSurfaceTouch(const std::vector<QPointF>& fingers) {
    std::vector<viewer::PointF> points;
    points.reserve(fingers.size());
    for (const QPointF& f : fingers) points.push_back(toPoint(f));
    applyTouch(touch.update(points, nowMs()));
    // A finger held still produces no further touch events, so a timer has to drive touchStep
    // until the long tap is decided.
    if (touch.waitingForLongTap()) {
        if (!touchTimer->isActive()) touchTimer->start();
    } else {
        touchTimer->stop();
    }
}

void RemoteScreenWindow::touchStep() {
    applyTouch(touch.tick(nowMs()));
    if (!touch.waitingForLongTap()) touchTimer->stop();
}

void RemoteScreenWindow::applyTouch(const viewer::TouchActions& actions) {
    using Kind = viewer::TouchAction::Kind;
    // Replays gestures through the mouse handlers, so touch passes the same permission checks and
    // mapping. No modifiers are given, so a finger cannot trigger the Ctrl+Shift pan or zoom.
    for (const viewer::TouchAction& a : actions) {
        const Qt::MouseButton button =
            a.button == viewer::kButtonRight ? Qt::RightButton : Qt::LeftButton;
        switch (a.kind) {
            case Kind::Press:
                if (button == Qt::RightButton)
                    util::logLine('d', "Viewer", "Touching:2 -> Right Mouse");
                onSurfaceMouseDown(button, Qt::NoModifier, toQt(a.pos));
                break;
            case Kind::Move:
                // The button is passed as held; with no button, onSurfaceMouseMove would treat the
                // press as already released.
                onSurfaceMouseMove(button, Qt::NoModifier, toQt(a.pos));
                break;
            case Kind::Release:
                onSurfaceMouseUp(button, Qt::NoModifier, toQt(a.pos));
                break;
            case Kind::Wheel:
                // One call per step, at 120, Qt's value for one wheel notch: -3 steps become three
                // calls with -120.
                for (int i = 0; i < std::abs(a.wheelSteps); ++i) {
                    onSurfaceWheel(a.wheelSteps > 0 ? 120 : -120, Qt::NoModifier);
                }
                break;
            case Kind::Zoom:
                applyScale(bitmapScale * a.zoom);
                break;
            case Kind::Pan: {
                QScrollBar* h = scrollArea->horizontalScrollBar();
                QScrollBar* v = scrollArea->verticalScrollBar();
                h->setValue(h->value() - static_cast<int>(std::lround(a.delta.x)));
                v->setValue(v->value() - static_cast<int>(std::lround(a.delta.y)));
                break;
            }
        }
    }
}

// --- Keyboard ------------------------------------------------------------------------------

void RemoteScreenWindow::keyDown(QKeyEvent* event) {
    // Accepted at the start so that the key does not travel on to parent widgets; only keys left
    // to the controls are handed back below.
    event->accept();
    // Throws away an old mark, so that onKeyUp finds one only if a box opened after this press.
    takeDialogOpenedMark();
    m_keysPressedHere.insert(event->key());
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    const int key = event->key();
    try {
        // Shortcuts act instead of the key; its release is not sent either.
        if (key == Qt::Key_F4 && mods == (Qt::ControlModifier | Qt::AltModifier)) {
            m_shortcutKey = key;
            onCtrlAltF4();
            return;
        }
        if (key == Qt::Key_F12 && mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
            m_shortcutKey = key;
            onShiftCtrlF12();
            return;
        }
        // Qt reports Tab as Backtab when Shift is held, hence both. The combination is swallowed
        // here without any action.
        if ((key == Qt::Key_Tab || key == Qt::Key_Backtab) &&
            mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
            m_shortcutKey = key;
            return;
        }
        // Modifiers are let through, because holding Shift or Ctrl may only be the start of a
        // local shortcut and should not count as refused input.
        if (m_partnerViewOnly && !isModifierKey(key)) {
            noteRefusedInput();
            return;
        }
        const viewer::KeyResult r = input.keyDown(keyInput(*event), inputContext(), nowMs());
        if (r.hideMenu) hideMenuPanel();
        if (r.leftToControls) {
            event->ignore();
            return;
        }
        if (r.copy) onCtrlC();
        if (r.paste) onCtrlV();
        sendEvents(r.events);
    } catch (const std::exception& e) {
        showInfoBox(e.what());
    }
}

void RemoteScreenWindow::onKeyUp(QKeyEvent* event) {
    event->accept();
    // Auto-repeat sends further downs; the one real release follows at the end.
    if (event->isAutoRepeat()) return;
    const bool pressedHere = m_keysPressedHere.erase(event->key()) > 0;
    // While the menu has taken keys, a release whose press did not arrive here belongs to the menu
    // and must not reach the partner.
    if (m_menuTookKeys && !pressedHere) {
        if (event->key() == m_shortcutKey) m_shortcutKey = 0;
        return;
    }
    if (m_shortcutKey != 0 && event->key() == m_shortcutKey) {
        m_shortcutKey = 0;
        return;
    }
    try {
        // A box opened between press and release, so the translator is told to skip the key-up it
        // gets on the next line.
        if (takeDialogOpenedMark()) input.ignoreNextKeyUp();
        const viewer::KeyResult r = input.onKeyUp(keyInput(*event), inputContext(), nowMs());
        sendEvents(r.events);
    } catch (const std::exception& e) {
        showInfoBox(e.what());
    }
}

void RemoteScreenWindow::focusLost() {
    if (m_destroying || !protocolReady()) return;
    sendEvents(input.focusLost());
}

void RemoteScreenWindow::onCtrlAltF4() {
    if (!SendKeyCheck()) return;
    hideMenuPanel();
    // Ctrl+Alt+F4 typed here reaches the partner as Ctrl+Alt+Del.
    sendMetaKey(rfb::metaKeys().ctrlAltDel());
}

void RemoteScreenWindow::onShiftCtrlF12() {
    if (!SendKeyCheck()) return;
    // Only opens the menu; pressing the shortcut again while it is shown does not close it.
    if (!menuShown()) onMenuButtonClicked();
}

// --- Clipboard -----------------------------------------------------------------------------

void RemoteScreenWindow::onCtrlC() {
    // The server's clipboard arrives by itself (putClipboard); only the time is kept.
    const int64_t t = nowMs();
    if (lastCtrlCTime != 0 && t - lastCtrlCTime < kClipboardShortcutMs) return;
    lastCtrlCTime = t;
}

void RemoteScreenWindow::onCtrlV() {
    const int64_t t = nowMs();
    if (lastCtrlVTime != 0 && t - lastCtrlVTime < kClipboardShortcutMs) return;
    lastCtrlVTime = t;
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    if (mime == nullptr) return;
    const std::string text = mime->text().toStdString();
    const std::string rtf = mime->data(kMimeRtf).toStdString();
    // clipboardText remembers what was last exchanged in either direction, so pasting the same
    // content twice sends it once and text that came from the partner is not sent back. RTF takes
    // part in the comparison, but only the plain text is sent.
    if (text + rtf == clipboardText) return;
    clipboardText = text + rtf;
    if (protocolReady() && !text.empty()) session->sendClipboard(text);
}

void RemoteScreenWindow::putClipboard(const rfb::ClipboardContent& content,
                              const std::string& clipBoardText) {
    // From the protocol task: the clipboard belongs to the UI thread. Dropped with the window.
    QtDispatcher::postOn(this, [this, content, clipBoardText] {
        auto mime = std::make_unique<QMimeData>();
        if (!content.text.empty()) mime->setText(QString::fromStdString(content.text));
        if (!content.rtf.empty()) mime->setData(kMimeRtf, QByteArray::fromStdString(content.rtf));
        if (!content.html.empty()) mime->setHtml(QString::fromStdString(content.html));
        // The clipboard takes ownership, hence release(). All formats go in as one object because
        // each setMimeData replaces the whole clipboard.
        QGuiApplication::clipboard()->setMimeData(mime.release());
        clipboardText = clipBoardText;
    });
}

rfb::ClipboardContent RemoteScreenWindow::localClipboardFormats() {
    rfb::ClipboardContent content;
    const auto read = [&content] {
        const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
        if (mime == nullptr) return;
        if (mime->hasFormat(kMimeRtf)) content.rtf = mime->data(kMimeRtf).toStdString();
        if (mime->hasHtml()) content.html = mime->html().toStdString();
    };
    // A blocking call to the own thread would deadlock, so the UI thread reads directly. Other
    // threads wait in syncOn, which keeps the captured reference to content valid. If the window
    // goes first, the read does not run and the result stays empty. Only RTF and HTML are filled
    // in, not the plain text.
    if (QThread::currentThread() == thread()) {
        read();
    } else {
        QtDispatcher::syncOn(this, read);
    }
    return content;
}
