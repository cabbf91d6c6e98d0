// The program's QApplication: the global error handler. An exception that escapes an event
// handler is caught in notify(): a socket error closes the broker link silently through the
// hook the main window registers; any other error is shown with showInfoBox. Surviving
// memory-access faults is not attempted: a C++ program cannot continue safely after one.
// UI thread only.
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

private:
    std::function<void()> m_socketErrorHandler;
};
