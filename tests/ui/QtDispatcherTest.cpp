// The Qt hand-over to the UI thread: waiting and non-waiting calls from a background thread
// and from the UI thread itself, exceptions, and calls whose context has gone.
#include <QtTest>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/QtDispatcher.h"
#include "core/util/Errors.h"

namespace {

// Rethrowing is how the object behind an exception_ptr is reached. The pointer must not be null,
// so callers check it first, and a type not derived from std::exception would pass through to the
// caller.
std::string messageOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

class QtDispatcherTest : public QObject {
    Q_OBJECT
private slots:
    void syncFromBackgroundRunsOnUiThreadAndWaits() {
        QtDispatcher dispatcher;
        QThread* ranOn = nullptr;
        int value = 0;
        // Starts at -1 while value starts at 0, so a sync that returned before its call had run
        // would store 0 here, not 42.
        std::atomic<int> seenAfterSync{-1};
        std::atomic<bool> done{false};
        std::jthread task([&] {
            dispatcher.sync([&] {
                ranOn = QThread::currentThread();
                value = 42;
            });
            seenAfterSync = value;  // written by the UI thread before sync returned
            done = true;
        });
        // Polling keeps this thread's event loop turning, which the queued call needs in order to
        // run; joining the task here instead would leave both threads waiting.
        QTRY_VERIFY(done);
        QCOMPARE(ranOn, QThread::currentThread());
        QCOMPARE(seenAfterSync.load(), 42);
    }

    void syncOnUiThreadRunsDirectly() {
        QtDispatcher dispatcher;
        bool ran = false;
        dispatcher.sync([&] { ran = true; });  // a blocking-queued call here would deadlock
        QVERIFY(ran);
    }

    void syncRethrowsToTheCaller() {
        QtDispatcher dispatcher;
        std::exception_ptr fromTask;
        std::atomic<bool> done{false};
        std::jthread task([&] {
            // An exception leaving a thread's function ends the process, so it is caught in the
            // task and carried over for checking.
            try {
                dispatcher.sync([] { throw util::Error("Read timed out."); });
            } catch (...) {
                fromTask = std::current_exception();
            }
            done = true;
        });
        QTRY_VERIFY(done);
        QVERIFY(fromTask != nullptr);
        QCOMPARE(messageOf(fromTask), std::string("Read timed out."));

        // The same promise holds for the direct call on the UI thread, where no event loop lies
        // between the throw and the caller.
        QVERIFY_THROWS_EXCEPTION(util::Error,
                                 dispatcher.sync([] { throw util::Error("on the UI thread"); }));
    }

    void postReturnsAtOnceAndRunsOnUiThreadLater() {
        QtDispatcher dispatcher;
        QThread* ranOn = nullptr;
        std::atomic<bool> posted{false};
        std::jthread task([&] {
            dispatcher.post([&] { ranOn = QThread::currentThread(); });
            posted = true;
        });
        task.join();  // post must not wait for the UI thread, which is blocked here
        QVERIFY(posted);
        // No events have been processed since the post, so the call is still queued. After the
        // join, ranOn can be read without a lock, as this thread is also the one that later writes
        // it.
        QCOMPARE(ranOn, nullptr);
        QTRY_COMPARE(ranOn, QThread::currentThread());

        bool ranHere = false;
        dispatcher.post([&] { ranHere = true; });
        QVERIFY(!ranHere);  // queued even on the UI thread
        QTRY_VERIFY(ranHere);
    }

    void postIsDroppedWhenItsContextDies() {
        auto context = std::make_unique<QObject>();
        bool ran = false;
        QtDispatcher::postOn(context.get(), [&] { ran = true; });
        // The context goes before any event is processed, while the call is still in the queue.
        // The event processing and the short wait below then give a call that wrongly survived its
        // chance to run.
        context.reset();
        QCoreApplication::processEvents();
        QTest::qWait(20);
        QVERIFY(!ran);
    }

    void postedExceptionGoesToTheSink() {
        std::string reported;
        // The poster has moved on by the time a posted call throws, so the error goes to this
        // handler instead. It writes to reported, which is declared first and so outlives the
        // dispatcher.
        QtDispatcher dispatcher([&](std::exception_ptr error) { reported = messageOf(error); });
        dispatcher.post([] { throw util::Error("Connection Closed Gracefully."); });
        QTRY_COMPARE(reported, std::string("Connection Closed Gracefully."));
    }
};

QTEST_MAIN(QtDispatcherTest)
#include "QtDispatcherTest.moc"
