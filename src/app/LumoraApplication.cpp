/*
 * Turns exceptions that escape an event handler into a log entry and, except for socket errors, a
 * message box. notify() wraps event delivery and passes whatever it catches to handleException(),
 * which rethrows it to sort it by type. For a socket error the registered handler runs in place of
 * the box.
 */
#include "app/LumoraApplication.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "app/ProgressWindow.h"
#include "core/net/TcpClient.h"
#include "core/util/Log.h"

namespace {

std::string className(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    // The demangler returns a malloc'd buffer, hence free as the deleter; if it fails, the mangled
    // name is returned.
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
    // Errors that arrive during shutdown are dropped, neither logged nor shown.
    if (applicationTerminating()) return;
    std::string text;
    try {
        std::rethrow_exception(std::move(error));
    } catch (const net::SocketError& e) {
        logError(className(e) + ": " + e.what());
        // Without a handler a socket error ends here, logged only.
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
