/*
 * Edits the repeater, its key, auto scaling and colour depth of a configuration object supplied by
 * the caller. Each show copies the configuration into the controls, so edits left from a cancelled
 * visit disappear. OK validates the two text fields, writes all four values back and saves them to
 * the configuration folder; Cancel, the Close action and its Escape shortcut end the dialog
 * without writing. A repeater probe, if wanted, has to be set before OK is pressed, since
 * validation receives it there.
 */
#include "app/u_settings.h"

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

#include "app/u_status.h"
#include "core/broker/SettingsValidation.h"
#include "core/util/Errors.h"

namespace {

constexpr int kDesignWidth = 300;
// Includes the title row; the constructor hides that row and subtracts its height, which leaves
// 352 - 50 = 302.
constexpr int kDesignHeight = 352;
constexpr int kLayout0Height = 50;

}  // namespace

TfrmSettings::TfrmSettings(broker::Configuration& config, std::string configFolder, QWidget* parent)
    : QDialog(parent), m_config(config), m_configFolder(std::move(configFolder)) {
    setWindowTitle("Settings");

    Layout0 = new QWidget(this);
    Rectangle1 = new QFrame(Layout0);
    Rectangle1->setStyleSheet("background-color: gainsboro;");
    lblSettings = new QLabel("Settings", Rectangle1);
    QFont titleFont = lblSettings->font();
    titleFont.setPointSize(22);
    lblSettings->setFont(titleFont);
    lblSettings->setStyleSheet("color: darkorange;");
    lblSettings->setAlignment(Qt::AlignCenter);
    (new QVBoxLayout(Rectangle1))->addWidget(lblSettings);
    auto* titleLayout = new QVBoxLayout(Layout0);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->addWidget(Rectangle1);
    Layout0->setFixedHeight(kLayout0Height);

    Label1 = new QLabel("Repeater", this);
    Edit1 = new QLineEdit(this);
    Label1->setBuddy(Edit1);
    Label2 = new QLabel("Your own repeater's key", this);
    Edit2 = new QLineEdit(this);
    Edit2->setEchoMode(QLineEdit::Password);
    Edit2->setToolTip("Encryption key for repeater communication. (16 - 64 chars)");
    Label2->setBuddy(Edit2);
    CheckBox1 = new QCheckBox("Auto scaling screen", this);
    Label5 = new QLabel("Color", this);
    ComboBox1 = new QComboBox(this);
    // The position of an entry is its meaning: showEvent and btnOKClick convert between this index
    // and vcolor, so reordering the list would change which colour gets stored.
    ComboBox1->addItems({"Full ", "256", "64", "Gray"});
    Label5->setBuddy(ComboBox1);
    btnOK = new QPushButton("OK", this);
    // As the default button, OK reacts to Enter from controls that do not handle the key
    // themselves; the two edits intercept it below.
    btnOK->setDefault(true);
    btnCancel = new QPushButton("Cancel", this);

    PopupMenu1 = new QMenu(this);
    Close1 = new QAction("Close", this);
    Close1->setShortcut(QKeySequence(Qt::Key_Escape));
    PopupMenu1->addAction(Close1);
    addAction(Close1);  // the shortcut works without the menu open
    setContextMenuPolicy(Qt::CustomContextMenu);

    auto* grid = new QGridLayout;
    grid->addWidget(Label1, 0, 0);
    grid->addWidget(Edit1, 0, 1);
    grid->addWidget(Label2, 1, 0);
    grid->addWidget(Edit2, 1, 1);
    grid->addWidget(CheckBox1, 2, 0, 1, 2);
    grid->addWidget(Label5, 3, 0);
    grid->addWidget(ComboBox1, 3, 1);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(4, 1);
    grid->addWidget(btnOK, 5, 0);
    grid->addWidget(btnCancel, 5, 1);

    auto* column = new QVBoxLayout(this);
    column->addWidget(Layout0);
    column->addLayout(grid);

    // FormCreate: the title row is hidden and the window is shorter by its height. Button
    // widths follow the display scale through Qt's high-DPI scaling.
    Layout0->hide();
    setFixedSize(kDesignWidth, kDesignHeight - kLayout0Height);

    // The filters see Enter before the edits do and turn it into a step to the next field, where
    // the default button would otherwise be pressed.
    Edit1->installEventFilter(this);
    Edit2->installEventFilter(this);
    connect(btnOK, &QPushButton::clicked, this, &TfrmSettings::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmSettings::btnCancelClick);
    connect(Close1, &QAction::triggered, this, &TfrmSettings::Close1Click);
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { PopupMenu1->popup(mapToGlobal(pos)); });
}

void TfrmSettings::setRepeaterProbe(RepeaterProbe probe) { m_repeaterProbe = std::move(probe); }

// Reloads on every show, not just the first, because the dialog object can be shown again after
// being closed.
void TfrmSettings::showEvent(QShowEvent* event) {
    Edit1->setText(QString::fromStdString(m_config.reg_repeater));
    Edit2->setText(QString::fromStdString(m_config.reg_rep_key));
    CheckBox1->setChecked(m_config.autoscaling);
    ComboBox1->setCurrentIndex(broker::colorIndexFromVcolor(m_config.vcolor));
    centerOnScreen(this);
    QDialog::showEvent(event);
    // Queued, so the focus is set after the show event has been dealt with.
    DelayedSetFocus(Edit1);
}

bool TfrmSettings::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (watched == Edit1) return Edit1KeyDown(key);
        if (watched == Edit2) return Edit2KeyDown(key);
    }
    return QDialog::eventFilter(watched, event);
}

bool TfrmSettings::Edit1KeyDown(int key) {
    if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
    Edit2->setFocus();
    // Consumed: passed on, the key would reach the dialog and trigger OK halfway through the
    // input.
    return true;
}

bool TfrmSettings::Edit2KeyDown(int key) {
    if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
    CheckBox1->setFocus();
    return true;
}

void TfrmSettings::btnOKClick() {
    const std::string repeater = Edit1->text().toStdString();
    const std::string keyText = Edit2->text().toStdString();
    // Validation comes before the first assignment, so rejected input leaves the configuration
    // untouched and the dialog open. An empty result means there is no problem.
    if (const auto problem = broker::validateSettings(repeater, keyText, m_repeaterProbe)) {
        mb_info(*problem);
        return;
    }
    m_config.autoscaling = CheckBox1->isChecked();
    m_config.vcolor = broker::vcolorFromColorIndex(ComboBox1->currentIndex());
    m_config.reg_repeater = repeater;
    // The stored key is the converted input, not necessarily the text as typed.
    m_config.reg_rep_key = broker::repeaterKeyFromInput(keyText);
    // A save that fails is reported and skips close(), so the user can press OK again.
    try {
        m_config.saveSettings(m_configFolder);
    } catch (const util::Error& e) {
        mb_info(e.what());
        return;
    }
    close();
}

void TfrmSettings::btnCancelClick() { close(); }

void TfrmSettings::Close1Click() { close(); }
