// The program's QApplication: the global error handler. An exception that escapes an event
// handler is caught in notify(): a socket error closes the broker link silently through the
// hook the main window registers; any other error is shown with showInfoBox. Surviving
// memory-access faults is not attempted: a C++ program cannot continue safely after one.
// SIGTERM, SIGINT and SIGHUP become a call of the quit handler on the UI thread, so the
// program ends through its usual clean-up. UI thread only.
#pragma once

#include <QApplication>
#include <exception>
#include <functional>

class LumoraApplication : public QApplication {
    Q_OBJECT
public:
    LumoraApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // The main window's disconnectBroker; called on a net::SocketError. May be empty.
    void setSocketErrorHandler(std::function<void()> handler);

    // Handles one error as notify() does; also the sink for failed posted functions.
    void handleException(std::exception_ptr error);

    // Called on the UI thread after SIGTERM, SIGINT or SIGHUP (the main window's close). The
    // signals are caught from the first call on; an empty handler ignores them.
    void setQuitSignalHandler(std::function<void()> handler);

private:
    void onQuitSignal();

    std::function<void()> m_socketErrorHandler;
    std::function<void()> m_quitHandler;
};
