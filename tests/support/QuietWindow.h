// A remote-screen window for sessions run by tests: it shows nothing and keeps the failure
// text the session reports, which the test reads once the session has ended.
#pragma once

#include <cstdint>
#include <string>

#include "core/viewer/CanvasWindow.h"

namespace testing_support {

class QuietWindow : public viewer::CanvasWindow {
public:
    void showStatus(const std::string&) override {}
    void sizeToDesktop(const std::string&, int32_t, int32_t) override {}
    void repaint() override {}
    void closeProgress() override {}
    void showInfo(const std::string&) override {}
    int32_t reconnectCount() const override { return 0; }
    void sessionFailed(const std::string& text, viewer::AfterFailure) override { failure = text; }
    std::string failure;  // written on the session task, read after it has ended
};

}  // namespace testing_support
