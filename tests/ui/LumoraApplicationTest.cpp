// The global error handler: exceptions escaping event handlers and posted functions.
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include "UiTestHelpers.h"
#include "app/LumoraApplication.h"
#include "app/QtDispatcher.h"
#include "app/ProgressWindow.h"
#include "core/net/TcpClient.h"
#include "core/util/Errors.h"

// Throws from a click slot, a timer slot and a posted function, then checks what reaches the user:
// a message box with the exception's type and text, or, for a socket error, just a call of the
// handler that init() installs. The tests share one application object, so init() zeroes the
// counter and cleanup() clears what a test left behind.
class LumoraApplicationTest : public QObject {
    Q_OBJECT
public:
    explicit LumoraApplicationTest(LumoraApplication& app) : m_app(app) {}

private slots:
    void init() {
        m_disconnects = 0;
        m_app.setSocketErrorHandler([this] { ++m_disconnects; });
    }
    void cleanup() {
        ui_test::closeModals();
        // The flag outlives a test that sets it; left true, it would silence the errors later
        // tests wait for.
        setApplicationTerminating(false);
    }

    void errorInClickHandlerIsShownAndProgramGoesOn() {
        QPushButton button("Run");
        int clicks = 0;
        connect(&button, &QPushButton::clicked, &button, [&clicks] {
            ++clicks;
            throw util::Error("The repeater does not respond. Please check it.");
        });
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        QTest::mouseClick(&button, Qt::LeftButton);
        // mouseClick() has already returned here, so the box must not block the click that caused
        // it.
        auto* box = ui_test::waitForModal<QMessageBox>();
        QVERIFY(box != nullptr);
        QCOMPARE(box->text(),
                 QString("util::Error: The repeater does not respond. Please check it."));
        QCOMPARE(m_disconnects, 0);
        box->close();
        QTest::mouseClick(&button, Qt::LeftButton);  // still responsive after the error
        // The second click throws too; its box is left to cleanup().
        QCOMPARE(clicks, 2);
    }

    void socketErrorClosesLinkSilently() {
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &timer,
                [] { throw net::SocketError("Connection reset by peer"); });
        timer.start(0);
        QTRY_COMPARE(m_disconnects, 1);
        // Gives a late box time to appear; checking at once could pass too early.
        QTest::qWait(20);
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
    }

    void postedFunctionErrorReachesTheHandler() {
        // The dispatcher passes on what a posted function throws, so the test routes it to the
        // application itself.
        QtDispatcher dispatcher([this](std::exception_ptr e) { m_app.handleException(e); });
        dispatcher.post([] { throw std::runtime_error("bad rectangle"); });
        auto* box = ui_test::waitForModal<QMessageBox>();
        QVERIFY(box != nullptr);
        QCOMPARE(box->text(), QString("std::runtime_error: bad rectangle"));
    }

    void nothingIsShownWhileTerminating() {
        setApplicationTerminating(true);
        m_app.handleException(std::make_exception_ptr(util::Error("late")));
        m_app.handleException(std::make_exception_ptr(net::SocketError("late")));
        QTest::qWait(20);
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        // The same socket error would count as one disconnect if the program were not terminating.
        QCOMPARE(m_disconnects, 0);
    }

private:
    LumoraApplication& m_app;
    int m_disconnects = 0;
};

int main(int argc, char** argv) {
    LumoraApplication app(argc, argv);
    QGuiApplication::setApplicationDisplayName("Lumora");
    LumoraApplicationTest test(app);
    return QTest::qExec(&test, argc, argv);
}
#include "LumoraApplicationTest.moc"
