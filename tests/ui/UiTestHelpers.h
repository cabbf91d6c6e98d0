// Small helpers for the Qt Test programs: waiting for a modal dialog, answering one that a
// blocking call on the UI thread is about to show, saving screenshots under the build folder,
// and the partner's side of a remote-screen session on the test RFB server.
#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QPixmap>
#include <QPointer>
#include <QRgb>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/Process.h"
#include "core/viewer/ConnectionRecord.h"
#include "support/TestRfbServer.h"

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
// Visible windows of type T (dialogs count, also those with a parent).
template <typename T>
int topLevelCount() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<T*>(w) != nullptr && w->isVisible()) ++n;
    return n;
}

inline bool saveScreenshot(QWidget& widget, const QString& name) {
    QDir().mkpath(LUMORA_UI_SHOT_DIR);
    return widget.grab().save(QString(LUMORA_UI_SHOT_DIR) + "/" + name + ".png");
}

// A connection record for a partner on loopback: no encryption layer, 24-bit colour, actual
// size, nickname "Partner".
inline std::unique_ptr<ConnectionRecord> partnerRecord(int port) {
    auto bean = std::make_unique<ConnectionRecord>();
    bean->address = "127.0.0.1";
    bean->port = port;
    bean->secureVnc = false;
    bean->colorModel = C24bit;
    bean->scaleMode = 1;
    bean->nickname = "Partner";
    return bean;
}

// Reads client messages up to the first FramebufferUpdateRequest (or the viewer leaving) and
// returns the last SetPixelFormat message among them; format when there was none.
inline std::vector<uint8_t> pixelFormatBeforeFirstRequest(testing_support::RfbServerSession& s,
                                                          std::vector<uint8_t> format) {
    for (std::vector<uint8_t> m = s.readClientMessage(); !m.empty() && m[0] != 3;
         m = s.readClientMessage())
        if (m[0] == 0) format = m;
    return format;
}

// One FramebufferUpdate holding a single Raw rectangle of width x height at the origin.
inline void writeRawUpdate(testing_support::RfbServerSession& s, uint16_t width, uint16_t height,
                           const std::vector<uint8_t>& pixels) {
    s.writeMessageType(0);
    s.writeU8(0);
    s.writeU16(1);
    for (uint16_t v : {uint16_t{0}, uint16_t{0}, width, height}) s.writeU16(v);
    s.writeU32(0);  // Raw
    s.writeRectPayloadLength(static_cast<int32_t>(pixels.size()));
    s.write(pixels);
}

// Reads client messages until the viewer leaves. Silence is no end: the viewer sends nothing
// while it waits for the next update, so read time-outs are passed over.
inline void readUntilViewerLeaves(testing_support::RfbServerSession& s) {
    for (;;) {
        try {
            if (s.readClientMessage().empty()) return;
        } catch (const std::exception& e) {
            if (std::string(e.what()) != "timed out") throw;
        }
    }
}

// A picture as Raw pixels in the 32-bit format the viewer asks for (blue, green, red, pad).
inline std::vector<uint8_t> rawPixels32(int width, int height,
                                        const std::function<QRgb(int, int)>& pictureAt) {
    std::vector<uint8_t> pixels;
    pixels.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const QRgb c = pictureAt(x, y);
            pixels.insert(pixels.end(),
                          {static_cast<uint8_t>(qBlue(c)), static_cast<uint8_t>(qGreen(c)),
                           static_cast<uint8_t>(qRed(c)), 0});
        }
    }
    return pixels;
}

// Runs nothing and ends nothing: the main window's clean-up must not touch real processes.
class NoProcesses : public platform::ProcessRunner {
public:
    platform::ProcessResult run(const std::string&, const std::string&, const std::string&,
                                bool) override {
        return {};
    }
    std::optional<platform::ProcessMatch> findProcess(const std::string&,
                                                      const std::string&) override {
        return std::nullopt;
    }
    int killProcesses(const std::string&, const std::string&) override { return 0; }
};

}  // namespace ui_test
