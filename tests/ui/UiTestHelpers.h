// Small helpers for the Qt Test programs: waiting for a modal dialog, answering one that a
// blocking call on the UI thread is about to show, and saving screenshots under the build folder.
#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QPixmap>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace ui_test {

// The modal dialog of type T once it is shown (events are processed meanwhile), or null.
template <class T>
T* waitForModal(int timeoutMs = 5000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) return dialog;
        QTest::qWait(5);
    }
    return nullptr;
}

// Calls answer with the modal dialog of type T as soon as one is shown; for calls that block
// the UI thread in exec(). The polling timer belongs to the application.
template <class T>
void answerWhenShown(std::function<void(T*)> answer) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer] {
        if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            answer(dialog);
        }
    });
    timer->start();
}

// Closes every dialog left open by a test.
inline void closeModals() {
    while (QWidget* modal = QApplication::activeModalWidget()) {
        modal->close();
        QTest::qWait(1);
        if (QApplication::activeModalWidget() == modal) modal->hide();
    }
}

// Renders the widget and stores it as name + ".png" in the build folder's screenshots.
inline bool saveScreenshot(QWidget& widget, const QString& name) {
    QDir().mkpath(LUMORA_UI_SHOT_DIR);
    return widget.grab().save(QString(LUMORA_UI_SHOT_DIR) + "/" + name + ".png");
}

}  // namespace ui_test
