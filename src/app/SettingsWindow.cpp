/*
 * Edits the repeater, scaling and color settings of a broker::Configuration. showEvent copies the
 * configuration into the controls and onOkClicked copies them back, but only after validation, and
 * then saves to the configuration folder. Leaving in another way writes nothing, and the next
 * showing loads the stored values again. Key presses take two paths: an event filter moves the
 * focus on Enter in the two text fields, and keyPressEvent handles Escape for the dialog.
 */
#include "app/SettingsWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

#include "app/ProgressWindow.h"
#include "core/broker/SettingsValidation.h"
#include "core/util/Errors.h"

namespace {

// The design height includes the title row. The constructor hides that row and takes its height
// off, leaving a window of 300 by 302.
constexpr int kDesignWidth = 300;
constexpr int kDesignHeight = 352;
constexpr int kTitleBarHeight = 50;

}  // namespace

SettingsWindow::SettingsWindow(broker::Configuration& config, std::string configFolder,
                               QWidget* parent)
    : QDialog(parent), m_config(config), m_configFolder(std::move(configFolder)) {
    setWindowTitle("Settings");

    titleBar = new QWidget(this);
    titleFrame = new QFrame(titleBar);
    titleFrame->setStyleSheet("background-color: gainsboro;");
    titleLabel = new QLabel("Settings", titleFrame);
    QFont titleFont = titleLabel->font();
    titleFont.setPointSize(22);
    titleLabel->setFont(titleFont);
    titleLabel->setStyleSheet("color: darkorange;");
    titleLabel->setAlignment(Qt::AlignCenter);
    (new QVBoxLayout(titleFrame))->addWidget(titleLabel);
    auto* titleLayout = new QVBoxLayout(titleBar);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->addWidget(titleFrame);
    titleBar->setFixedHeight(kTitleBarHeight);

    repeaterLabel = new QLabel("Repeater", this);
    repeaterEdit = new QLineEdit(this);
    repeaterLabel->setBuddy(repeaterEdit);
    repeaterKeyLabel = new QLabel("Your own repeater's key", this);
    repeaterKeyEdit = new QLineEdit(this);
    // The key is masked while typed; showEvent still loads the stored one, so an untouched field
    // hands the same text back on OK.
    repeaterKeyEdit->setEchoMode(QLineEdit::Password);
    repeaterKeyEdit->setToolTip("Encryption key for repeater communication. (16 - 64 chars)");
    repeaterKeyLabel->setBuddy(repeaterKeyEdit);
    autoScalingCheck = new QCheckBox("Auto scaling screen", this);
    colorLabel = new QLabel("Color", this);
    colorCombo = new QComboBox(this);
    // The order is part of the meaning: the combo's index is what colorIndexFromVcolor returns and
    // vcolorFromColorIndex takes, so moving or inserting an entry changes which depth is stored.
    colorCombo->addItems({"Full ", "256", "64", "Gray"});
    colorLabel->setBuddy(colorCombo);
    okButton = new QPushButton("OK", this);
    okButton->setDefault(true);
    cancelButton = new QPushButton("Cancel", this);

    popupMenu = new QMenu(this);
    closeAction = new QAction("Close", this);
    // Shown as the item's key; the key itself is handled by keyPressEvent. A window-wide
    // shortcut would fire before an open drop-down list could take its own Escape.
    closeAction->setShortcut(QKeySequence(Qt::Key_Escape));
    closeAction->setShortcutContext(Qt::WidgetShortcut);
    popupMenu->addAction(closeAction);
    setContextMenuPolicy(Qt::CustomContextMenu);

    auto* grid = new QGridLayout;
    grid->addWidget(repeaterLabel, 0, 0);
    grid->addWidget(repeaterEdit, 0, 1);
    grid->addWidget(repeaterKeyLabel, 1, 0);
    grid->addWidget(repeaterKeyEdit, 1, 1);
    grid->addWidget(autoScalingCheck, 2, 0, 1, 2);
    grid->addWidget(colorLabel, 3, 0);
    grid->addWidget(colorCombo, 3, 1);
    grid->setColumnStretch(1, 1);
    // Row 4 holds no widget; it takes the spare height and so keeps the buttons at the bottom.
    grid->setRowStretch(4, 1);
    grid->addWidget(okButton, 5, 0);
    grid->addWidget(cancelButton, 5, 1);

    auto* column = new QVBoxLayout(this);
    column->addWidget(titleBar);
    column->addLayout(grid);

    // FormCreate: the title row is hidden and the window is shorter by its height. Button
    // widths follow the display scale through Qt's high-DPI scaling.
    titleBar->hide();
    setFixedSize(kDesignWidth, kDesignHeight - kTitleBarHeight);

    // The filter sees a key before the edit does, which lets Enter move the focus before the
    // dialog can treat it as a press of the default OK button.
    repeaterEdit->installEventFilter(this);
    repeaterKeyEdit->installEventFilter(this);
    connect(okButton, &QPushButton::clicked, this, &SettingsWindow::onOkClicked);
    connect(cancelButton, &QPushButton::clicked, this, &SettingsWindow::onCancelClicked);
    connect(closeAction, &QAction::triggered, this, &SettingsWindow::onCloseChosen);
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { popupMenu->popup(mapToGlobal(pos)); });
}

// Kept for onOkClicked, which passes it to validateSettings together with the entered host and
// key.
void SettingsWindow::setRepeaterProbe(RepeaterProbe probe) { m_repeaterProbe = std::move(probe); }

// The controls are filled on showing rather than in the constructor, so text left over from a
// cancelled visit is replaced by what the configuration holds.
void SettingsWindow::showEvent(QShowEvent* event) {
    repeaterEdit->setText(QString::fromStdString(m_config.ownRepeaterHost));
    repeaterKeyEdit->setText(QString::fromStdString(m_config.ownRepeaterKey));
    autoScalingCheck->setChecked(m_config.autoScaling);
    colorCombo->setCurrentIndex(broker::colorIndexFromVcolor(m_config.colorDepth));
    centerOnScreen(this);
    QDialog::showEvent(event);
    setFocusLater(repeaterEdit);
}

// Returning true swallows the key, and false lets the edit handle it as usual. Other event types,
// such as focus changes, go on to QDialog's filter.
bool SettingsWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (watched == repeaterEdit) return repeaterEditKeyDown(key);
        if (watched == repeaterKeyEdit) return repeaterKeyEditKeyDown(key);
    }
    return QDialog::eventFilter(watched, event);
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
    // A plain Escape takes the same route as the menu's Close item; with a modifier held it goes
    // to QDialog like other keys.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        onCloseChosen();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Qt reports the main Enter key as Key_Return and the keypad's as Key_Enter, so both are tested.
// The focus goes from the repeater to its key and from there to the scaling box, so Enter in
// either field does not confirm the dialog.
bool SettingsWindow::repeaterEditKeyDown(int key) {
    if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
    repeaterKeyEdit->setFocus();
    return true;
}

bool SettingsWindow::repeaterKeyEditKeyDown(int key) {
    if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
    autoScalingCheck->setFocus();
    return true;
}

void SettingsWindow::onOkClicked() {
    const std::string repeater = repeaterEdit->text().toStdString();
    const std::string keyText = repeaterKeyEdit->text().toStdString();
    // Checked before anything is assigned, so a rejected entry leaves the configuration as it was.
    // The problem is shown and the window stays open with the typed text for correction.
    if (const auto problem = broker::validateSettings(repeater, keyText, m_repeaterProbe)) {
        showInfoBox(*problem);
        return;
    }
    m_config.autoScaling = autoScalingCheck->isChecked();
    m_config.colorDepth = broker::vcolorFromColorIndex(colorCombo->currentIndex());
    m_config.ownRepeaterHost = repeater;
    // Validation works on the text as typed, while the configuration receives the form that
    // repeaterKeyFromInput makes of it.
    m_config.ownRepeaterKey = broker::repeaterKeyFromInput(keyText);
    try {
        m_config.saveSettings(m_configFolder);
    } catch (const util::Error& e) {
        // A failed save also keeps the window open, so the user can press OK again.
        showInfoBox(e.what());
        return;
    }
    close();
}

// Nothing has to be undone, because the controls are copied to the configuration only by
// onOkClicked. OK and Cancel both end in close(), so the dialog's result does not tell them apart.
void SettingsWindow::onCancelClicked() { close(); }

void SettingsWindow::onCloseChosen() { close(); }
