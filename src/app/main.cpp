// Program entry: the application object with the global error handler, the start-up work of
// the core (folders, log, configuration, edition, language), the three windows, the event loop.
#include <QGuiApplication>
#include <QMessageBox>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/LumoraApplication.h"
#include "app/QtDispatcher.h"
#include "app/MainWindow.h"
#include "app/RemoteScreenWindow.h"
#include "app/ReportsWindow.h"
#include "app/SettingsWindow.h"
#include "app/ProgressWindow.h"
#include "core/BuildConfig.h"
#include "core/broker/ProgramArguments.h"
#include "core/broker/ProgramSetup.h"
#include "core/util/Clock.h"

int main(int argc, char** argv) {
    // Read before the application object, which needs a display: --help, --version and a
    // mistake answer on the terminal.
    broker::ProgramArguments arguments;
    try {
        arguments = broker::parseProgramArguments(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora: %s\nTry 'lumora --help'.\n", e.what());
        return 2;
    }
    if (arguments.action == broker::ProgramArguments::Action::Help) {
        std::fputs(broker::programUsageText().c_str(), stdout);
        return 0;
    }
    if (arguments.action == broker::ProgramArguments::Action::Version) {
        std::printf("lumora %s\n", build_config::kProgramVersion);
        return 0;
    }
    // Qt 6 scales for high-DPI screens by default (pass-through rounding); nothing to switch on.
    LumoraApplication app(argc, argv);
    QGuiApplication::setApplicationDisplayName("Lumora");
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                     [] { setApplicationTerminating(true); });

    // The control key held at start disables key detection; false where it cannot be queried.
    const bool controlKeyHeld =
        QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ControlModifier);
    broker::ProgramSetup setup;
    // Declared before the windows so that it outlives them.
    QtDispatcher dispatcher([&app](std::exception_ptr error) { app.handleException(error); });
    // lumora --play FILE: the recording in a playback window, without the main window.
    if (arguments.playFile) {
        util::SystemClock clock;
        return playRecording(*arguments.playFile, dispatcher, clock);
    }
    std::unique_ptr<MainWindow> frmMain;
    try {
        setup = broker::ProgramSetup::prepare(broker::preferredLocale(), controlKeyHeld);
        frmMain = std::make_unique<MainWindow>(setup, dispatcher);
    } catch (const std::exception& e) {
        // No window exists yet to show it in the usual way.
        QMessageBox box(QMessageBox::Critical, "Lumora", QString::fromStdString(e.what()),
                        QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);  // the text may quote the configuration
        dropMaximiseButton(&box);
        box.exec();
        return 1;
    }
    SettingsWindow frmSettings(setup.config, setup.privateFolder);
    ReportsWindow frmReports;
    // Also gives the settings window the broker link's repeater test.
    frmMain->setWindows(frmSettings, frmReports);
    app.setSocketErrorHandler([main = frmMain.get()] { main->disconnectBroker(); });
    // Ended from outside: the same clean-up as the window closing (the ID is given back, the
    // screen-sharing server and helper end).
    app.setQuitSignalHandler([main = frmMain.get()] { main->close(); });
    if (arguments.connectId) frmMain->connectWhenReady(*arguments.connectId);
    frmMain->show();

    const int exitCode = QApplication::exec();
    app.setQuitSignalHandler({});
    setApplicationTerminating(true);
    // The main window goes first: its clean-up may still use the other windows.
    frmMain.reset();
    return exitCode;
}
