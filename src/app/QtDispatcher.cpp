/*
 * Hands functions to the thread a QObject lives on through Qt's queued calls. sync and post
 * forward to syncOn and postOn with the dispatcher as context. An exception from a queued function
 * is caught on the target thread: a waiting caller gets it rethrown, a posted one goes to the sink
 * or the log.
 */
#include "app/QtDispatcher.h"

#include <QMetaObject>
#include <QThread>
#include <utility>

#include "core/util/Log.h"

namespace {

void logUnhandled(std::exception_ptr error) {
    // Stays as it is when the thrown object is not a std::exception; rethrowing is how the type is
    // found out.
    std::string text = "unknown exception";
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    try {
        util::logLine('e', "Main", "posted function failed: " + text);
    } catch (...) {
        // The log itself failed; there is nobody left to tell.
    }
}

}  // namespace

QtDispatcher::QtDispatcher(ErrorSink errorSink, QObject* parent)
    : QObject(parent), m_errorSink(std::move(errorSink)) {}

void QtDispatcher::sync(std::function<void()> fn) { syncOn(this, std::move(fn)); }

void QtDispatcher::post(std::function<void()> fn) { postOn(this, std::move(fn), m_errorSink); }

void QtDispatcher::syncOn(QObject* context, std::function<void()> fn) {
    if (context == nullptr) return;
    if (QThread::currentThread() == context->thread()) {
        fn();
        return;
    }
    // The exception is carried back to the waiting caller instead of crossing the event loop.
    std::exception_ptr error;
    // Capturing by reference works because this frame waits until the lambda has run. If the
    // context dies first, error stays empty and the caller returns normally.
    QMetaObject::invokeMethod(
        context,
        [&fn, &error] {
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error) std::rethrow_exception(error);
}

void QtDispatcher::postOn(QObject* context, std::function<void()> fn, ErrorSink errorSink) {
    if (context == nullptr) return;
    QMetaObject::invokeMethod(
        context,
        [fn = std::move(fn), errorSink = std::move(errorSink)] {
            try {
                fn();
            } catch (...) {
                if (errorSink) {
                    errorSink(std::current_exception());
                } else {
                    logUnhandled(std::current_exception());
                }
            }
        },
        Qt::QueuedConnection);
}
