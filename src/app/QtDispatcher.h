// util::UiDispatcher on Qt: a QObject living on the UI thread that runs functions there.
// Created by the program entry on the UI thread and kept for the whole run; sync and post may
// be called from any thread. Destroying the dispatcher drops queued functions and releases
// callers blocked in sync (their function then does not run).
#pragma once

#include <QObject>
#include <exception>
#include <functional>

#include "core/util/UiDispatcher.h"

class QtDispatcher : public QObject, public util::UiDispatcher {
    Q_OBJECT
public:
    // Receives exceptions thrown by posted functions (nobody waits for them). Without a sink
    // they are logged.
    using ErrorSink = std::function<void(std::exception_ptr)>;

    explicit QtDispatcher(ErrorSink errorSink = {}, QObject* parent = nullptr);

    // Runs fn on the UI thread and waits. On the UI thread fn runs directly (a blocking-queued
    // call to the own thread would deadlock). An exception from fn is rethrown to the caller.
    void sync(std::function<void()> fn) override;
    // Queues fn for the UI thread and returns at once.
    void post(std::function<void()> fn) override;

    // The same hand-over with any QObject as context: fn runs on the context's thread and is
    // dropped when the context is destroyed first (a waiting caller is then released).
    static void syncOn(QObject* context, std::function<void()> fn);
    static void postOn(QObject* context, std::function<void()> fn, ErrorSink errorSink = {});

private:
    ErrorSink m_errorSink;
};
