// The settings window against a real configuration file in a temporary per-user folder:
// showing the values in memory, the checks and their messages, saving and reloading.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <string>
#include <vector>

#include "UiTestHelpers.h"
#include "app/SettingsWindow.h"
#include "app/ProgressWindow.h"
#include "core/broker/Configuration.h"

// Qt Test runs init() before and cleanup() after each slot, even a failed one, so a slot starts
// with an empty folder, default settings and a hidden window. Slots that need other start values
// change m_config before showWindow(), because the window picks the values up after init() has
// built it.
class SettingsWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QGuiApplication::setApplicationDisplayName("Lumora"); }

    void init() {
        m_home = std::make_unique<QTemporaryDir>();
        QVERIFY(m_home->isValid());
        // The variable is not unset in cleanup(); the next init() overwrites it with its own
        // folder.
        qputenv("LUMORA_HOME", m_home->path().toUtf8());
        // QTemporaryDir gives the path without a final separator, so it is added here.
        m_folder = m_home->path().toStdString() + "/";
        // The folder is still empty, so this gives the defaults, such as colour depth 256 and auto
        // scaling on. Passing false keeps the result independent of the Control key.
        m_config = broker::Configuration::load(m_folder, false);
        m_probed.clear();
        // The window works on m_config itself, which is how the slots see what a save changed in
        // memory.
        m_window = std::make_unique<SettingsWindow>(m_config, m_folder);
        // Replaces the network check: only rep.example answers, and m_probed records the hosts
        // asked, so a slot can tell whether the checks got as far as the repeater.
        m_window->setRepeaterProbe([this](const std::string& host) {
            m_probed.push_back(host);
            return host == "rep.example";
        });
    }

    void cleanup() {
        // A rejected save leaves its message box open, so that goes first, then the window, and
        // last the folder it saves to.
        ui_test::closeModals();
        m_window.reset();
        m_home.reset();
    }

    // Both auto scaling off and depth 64 differ from the defaults, so a window that ignored
    // m_config would fail here.
    void showsValuesInMemoryAndFocusesRepeater() {
        m_config.ownRepeaterHost = "rep.example";
        m_config.ownRepeaterKey = "0123456789abcdef";
        m_config.autoScaling = false;
        m_config.colorDepth = 64;
        showWindow();
        QCOMPARE(m_window->repeaterEdit->text(), QString("rep.example"));
        QCOMPARE(m_window->repeaterKeyEdit->text(), QString("0123456789abcdef"));
        QCOMPARE(m_window->repeaterKeyEdit->echoMode(), QLineEdit::Password);
        QVERIFY(!m_window->autoScalingCheck->isChecked());
        QCOMPARE(m_window->colorCombo->currentText(), QString("64"));
        // Focus may arrive only after further events, so this polls instead of checking once.
        QTRY_COMPARE(m_window->focusWidget(), m_window->repeaterEdit);
    }

    void saveWritesFileAndUpdatesMemory() {
        showWindow();
        // 64 + 6 = 70 characters. The extra ones are allowed characters, so the key passes the
        // checks and is cut to its first 64.
        const QString key70 = QString(64, 'k') + "tail!!";
        m_window->repeaterEdit->setText("rep.example");
        m_window->repeaterKeyEdit->setText(key70);
        m_window->autoScalingCheck->setChecked(false);
        m_window->colorCombo->setCurrentText("Gray");
        QTest::mouseClick(m_window->okButton, Qt::LeftButton);

        // With no message box and the window hidden, the input was accepted.
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        QVERIFY(!m_window->isVisible());
        QCOMPARE(m_probed, std::vector<std::string>{"rep.example"});
        const std::string key64(64, 'k');
        QCOMPARE(m_config.ownRepeaterHost, std::string("rep.example"));
        QCOMPARE(m_config.ownRepeaterKey, key64);
        QCOMPARE(m_config.autoScaling, false);
        // The row "Gray" stands for depth 4.
        QCOMPARE(m_config.colorDepth, 4);

        // Read from disk into a separate object, so these checks cannot pass on values that were
        // changed in memory alone.
        const broker::Configuration reloaded = broker::Configuration::load(m_folder, false);
        QCOMPARE(reloaded.ownRepeaterHost, std::string("rep.example"));
        QCOMPARE(reloaded.ownRepeaterKey, key64);
        QCOMPARE(reloaded.autoScaling, false);
        QCOMPARE(reloaded.colorDepth, 4);
        QVERIFY(!readConfigFile().contains(QByteArray(key64.c_str())));  // stored scrambled

        // A window over the reloaded values shows what was saved.
        broker::Configuration shown = reloaded;
        // This window gets no probe, since it is shown but never saved.
        SettingsWindow again(shown, m_folder);
        again.show();
        QVERIFY(QTest::qWaitForWindowExposed(&again));
        QCOMPARE(again.repeaterEdit->text(), QString("rep.example"));
        QCOMPARE(again.repeaterKeyEdit->text(), QString::fromStdString(key64));
        QCOMPARE(again.colorCombo->currentText(), QString("Gray"));
    }

    // Depth 8 has no row in the list, so nothing is selected. Saving in that state writes 256 to
    // memory and file, not the old 8.
    void colourWithoutRowStoresDefault() {
        m_config.colorDepth = 8;
        showWindow();
        QCOMPARE(m_window->colorCombo->currentIndex(), -1);
        QTest::mouseClick(m_window->okButton, Qt::LeftButton);
        QVERIFY(!m_window->isVisible());
        QCOMPARE(m_config.colorDepth, 256);
        QCOMPARE(broker::Configuration::load(m_folder, false).colorDepth, 256);
    }

    // The probes column tells how far the checks got: 0 means the key was refused before the
    // repeater was asked.
    void rejectedInputShowsMessageAndSavesNothing_data() {
        QTest::addColumn<QString>("repeater");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("probes");
        // 15 characters, one below the minimum.
        QTest::newRow("short key")
            << "rep.example"
            << "0123456789abcde"
            << "The repeater encryption key minimum length is 16 chars." << 0;
        // 16 characters, so the length passes. Both the blank and the semicolon are wrong, and the
        // message about the blank's range wins. The key is checked although the repeater is empty.
        QTest::newRow("blank and semicolon")
            << ""
            << "0123 56;89abcdef"
            << "Valid ASCII chars for repeater encryption key: from(33) \"!\"  to(126) \"~\"" << 0;
        // The semicolon is character 59, inside the range 33 to 126, so it needs a message of its
        // own.
        QTest::newRow("semicolon")
            << ""
            << "0123456;89abcdef"
            << "There is an invalid char: \";\" in the repeater encryption key." << 0;
        // The key is valid, so the probe is reached and answers false for this host.
        QTest::newRow("silent repeater") << "nobody.example"
                                         << "0123456789abcdef"
                                         << "The repeater does not respond. Please check it." << 1;
    }

    void rejectedInputShowsMessageAndSavesNothing() {
        QFETCH(QString, repeater);
        QFETCH(QString, key);
        QFETCH(QString, message);
        QFETCH(int, probes);
        const broker::Configuration before = m_config;
        showWindow();
        m_window->repeaterEdit->setText(repeater);
        m_window->repeaterKeyEdit->setText(key);
        // A change away from the default 256, so that an unchanged depth below proves nothing was
        // taken over.
        m_window->colorCombo->setCurrentText("Gray");
        QTest::mouseClick(m_window->okButton, Qt::LeftButton);

        // The box stays open behind the remaining checks; cleanup() closes it.
        auto* box = ui_test::waitForModal<QMessageBox>();
        QVERIFY(box != nullptr);
        QCOMPARE(box->text(), message);
        QCOMPARE(int(m_probed.size()), probes);
        QVERIFY(m_window->isVisible());
        QCOMPARE(m_window->repeaterKeyEdit->text(), key);  // the entered values stay
        // init() writes no file, so its absence shows that no save took place.
        QVERIFY(!QFile::exists(configPath()));
        QCOMPARE(m_config.ownRepeaterHost, before.ownRepeaterHost);
        QCOMPARE(m_config.colorDepth, before.colorDepth);
    }

    // Return steps from the repeater to the key and on to the check box, and must not trigger OK
    // on the way.
    void enterMovesFocusInsteadOfSaving() {
        showWindow();
        m_window->repeaterEdit->setFocus();
        QTest::keyClick(m_window->repeaterEdit, Qt::Key_Return);
        QCOMPARE(m_window->focusWidget(), m_window->repeaterKeyEdit);
        QTest::keyClick(m_window->repeaterKeyEdit, Qt::Key_Return);
        QCOMPARE(m_window->focusWidget(), m_window->autoScalingCheck);
        QVERIFY(m_window->isVisible());
        QVERIFY(!QFile::exists(configPath()));
    }

    void escapeAndCancelCloseWithoutSaving() {
        showWindow();
        m_window->repeaterEdit->setText("rep.example");
        QTest::keyClick(m_window.get(), Qt::Key_Escape);
        QVERIFY(!m_window->isVisible());

        // The same window object is shown again for the second way out, and the text is entered
        // again so that there is an unsaved change to drop.
        showWindow();
        m_window->repeaterEdit->setText("rep.example");
        QTest::mouseClick(m_window->cancelButton, Qt::LeftButton);
        QVERIFY(!m_window->isVisible());

        QVERIFY(m_config.ownRepeaterHost.empty());
        QVERIFY(m_probed.empty());
        QVERIFY(!QFile::exists(configPath()));
    }

    // Escape on the open colour list closes the list only; the next one closes the window.
    void escapeInOpenDropDownClosesOnlyTheList() {
        showWindow();
        m_window->activateWindow();
        m_window->colorCombo->setFocus();
        m_window->colorCombo->showPopup();
        QTRY_VERIFY(QApplication::activePopupWidget() != nullptr);
        // Through the window system, as a real key arrives: shortcuts are looked up first.
        QWindow* popup = QApplication::activePopupWidget()->window()->windowHandle();
        QVERIFY(popup != nullptr);
        QTest::keyClick(popup, Qt::Key_Escape);
        QTRY_VERIFY(QApplication::activePopupWidget() == nullptr);
        // Gives a wrongly forwarded Escape time to close the window before the next check looks at
        // it.
        QTest::qWait(50);
        QVERIFY(m_window->isVisible());
        QTest::keyClick(m_window->windowHandle(), Qt::Key_Escape);
        QTRY_VERIFY(!m_window->isVisible());
    }

    void screenshot() {
        m_config.ownRepeaterHost = "rep.example";
        m_config.ownRepeaterKey = "0123456789abcdef";
        showWindow();
        QCOMPARE(m_window->windowTitle(), QString("Settings"));
        // The window's own title bar is hidden here, while the window title is still set.
        QVERIFY(!m_window->titleBar->isVisible());
        QVERIFY(ui_test::saveScreenshot(*m_window, "settings_window"));
    }

private:
    void showWindow() {
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    // The same file that Configuration::load() reads in this folder.
    QString configPath() const { return m_home->filePath("tarnwick.ini"); }
    // Gives an empty array if the file cannot be opened, so a check that some text is missing
    // needs other proof that the file exists, such as the reload before it.
    QByteArray readConfigFile() const {
        QFile file(configPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    std::unique_ptr<QTemporaryDir> m_home;
    std::string m_folder;
    // Assigned anew by init() but never moved, so the window can keep working on it.
    broker::Configuration m_config;
    std::vector<std::string> m_probed;
    std::unique_ptr<SettingsWindow> m_window;  // last: destroyed before the values it shows
};

// Supplies main() with a QApplication. The moc file has to be included because the Q_OBJECT class
// is defined in a .cpp file.
QTEST_MAIN(SettingsWindowTest)
#include "SettingsWindowTest.moc"
