// The settings window: the supporter's own repeater and its encryption key, automatic scaling
// and the colour depth. OK checks the input (rules in broker/SettingsValidation.h), updates the
// values in memory and writes them to the configuration file. Created once at start and shown
// by the main window's menu. UI thread only.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "core/broker/Configuration.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;

class SettingsWindow : public QDialog {
    Q_OBJECT
public:
    // Probes a repeater host; the main window supplies its broker link's probeRepeater.
    using RepeaterProbe = std::function<bool(const std::string& host)>;

    // config holds the values in memory (not owned; must outlive the window); configFolder is
    // the folder of "tarnwick.ini" (the private folder).
    SettingsWindow(broker::Configuration& config, std::string configFolder,
                 QWidget* parent = nullptr);

    void setRepeaterProbe(RepeaterProbe probe);

    QLabel* repeaterLabel;
    QLineEdit* repeaterEdit;
    QLabel* repeaterKeyLabel;
    QLineEdit* repeaterKeyEdit;
    QCheckBox* autoScalingCheck;
    QLabel* colorLabel;
    QComboBox* colorCombo;
    QPushButton* okButton;
    QPushButton* cancelButton;
    QMenu* popupMenu;
    QAction* closeAction;
    QWidget* titleBar;
    QFrame* titleFrame;
    QLabel* titleLabel;

    void onOkClicked();
    void onCancelClicked();
    void onCloseChosen();

protected:
    void showEvent(QShowEvent* event) override;  // handleShow
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Escape that no open drop-down list took closes the window without saving.
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Enter moves the focus on instead of pressing the default button.
    bool repeaterEditKeyDown(int key);
    bool repeaterKeyEditKeyDown(int key);

    broker::Configuration& m_config;
    std::string m_configFolder;
    RepeaterProbe m_repeaterProbe;
};
