/*
 * Turns exceptions that escape event handlers, and termination signals, into ordinary work on the
 * UI thread. notify() hands whatever it catches to handleException(), which logs it and then
 * either runs the socket hook or shows a box. Signals travel through a process-wide pipe: the
 * signal handler writes a byte, a socket notifier watches the read end, and onQuitSignal() empties
 * the pipe and calls the stored function.
 */
#include "app/LumoraApplication.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "app/ProgressWindow.h"
#include "core/net/TcpClient.h"
#include "core/util/Log.h"

namespace {

// The demangler allocates its result with malloc, hence std::free as the deleter. On a non-zero
// status the mangled name is returned instead.
std::string className(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? demangled.get() : mangled;
}

void logError(const std::string& text) {
    try {
        util::logLine('e', "Main", text);
    } catch (...) {
        // The log file is one of the things that can fail; the message box still shows.
    }
}

// The signal handler's way to the event loop: it writes one byte, the notifier reads it.
// Process-wide because a signal handler cannot reach an object.
int g_quitPipe[2] = {-1, -1};

extern "C" void onQuitSignalCaught(int) {
    // The interrupted code may be about to read errno, so write() must not leave its own value
    // there.
    const int saved = errno;
    const char byte = 1;
    if (::write(g_quitPipe[1], &byte, 1) < 0) {
        // A full pipe already holds a pending quit.
    }
    errno = saved;
}

}  // namespace

LumoraApplication::LumoraApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool LumoraApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        handleException(std::current_exception());
        return false;
    }
}

void LumoraApplication::setSocketErrorHandler(std::function<void()> handler) {
    m_socketErrorHandler = std::move(handler);
}

void LumoraApplication::handleException(std::exception_ptr error) {
    if (applicationTerminating()) return;
    std::string text;
    try {
        // Rethrowing recovers the type. The socket handler has to stand before the std::exception
        // one, which would catch it too.
        std::rethrow_exception(std::move(error));
    } catch (const net::SocketError& e) {
        logError(className(e) + ": " + e.what());
        if (!m_socketErrorHandler) return;
        try {
            m_socketErrorHandler();
        } catch (const std::exception& closeError) {
            logError(std::string("closing the broker link failed: ") + closeError.what());
        }
        return;
    } catch (const std::exception& e) {
        text = className(e) + ": " + e.what();
    } catch (...) {
        text = "Unknown error";
    }
    logError(text);
    showInfoBox(text);
}

void LumoraApplication::setQuitSignalHandler(std::function<void()> handler) {
    m_quitHandler = std::move(handler);
    // A later call only swaps the function; pipe, notifier and signal actions stay.
    if (g_quitPipe[0] >= 0) return;
    // Non-blocking on both ends: the signal handler cannot hang on a full pipe, and the draining
    // loop ends when the pipe is empty.
    if (::pipe2(g_quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        logError("quit signals are not caught: no pipe");
        return;
    }
    auto* notifier = new QSocketNotifier(g_quitPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &LumoraApplication::onQuitSignal);
    struct sigaction action {};
    action.sa_handler = onQuitSignalCaught;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void LumoraApplication::onQuitSignal() {
    char buffer[64];
    // Several signals that arrived together are drained here and lead to one call.
    while (::read(g_quitPipe[0], buffer, sizeof buffer) > 0) {
    }
    util::logLine('i', "Main", "quit signal");
    if (m_quitHandler) m_quitHandler();
}
