// Shared by the fault tests (hostile sizes, cut and slow connections): one viewer session
// against the scriptable test server over loopback, a window that records what it is told,
// server-side writers, and counts of what the process holds (threads, descriptors, files in
// the temporary folder) to compare before and after a session.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/net/TcpClient.h"
#include "core/rfb/Connection.h"
#include "core/util/UiDispatcher.h"
#include "core/viewer/CanvasWindow.h"
#include "core/viewer/ConnectionRecord.h"
#include "core/viewer/Session.h"
#include "support/TestRfbServer.h"
#include "support/TestSupport.h"

namespace fault_fixture {

using Bytes = std::vector<uint8_t>;
constexpr int kWaitMs = 20000;

// The window as the session sees it (ImmediateDispatcher: called on the session task).
class FaultWindow : public viewer::CanvasWindow, public rfb::Activity {
public:
    void showStatus(const std::string& text) override {
        std::scoped_lock lock(m_lock);
        m_status = text;
    }
    void sizeToDesktop(const std::string&, int32_t, int32_t) override {}
    void repaint() override {}
    void closeProgress() override {}
    void showInfo(const std::string&) override {}
    int32_t reconnectCount() const override { return reconnects; }
    void sessionFailed(const std::string& text, viewer::AfterFailure next) override {
        std::scoped_lock lock(m_lock);
        m_failures.push_back(text +
                             (next == viewer::AfterFailure::Close ? " [close]" : " [reconnect]"));
    }
    void putClipboard(const rfb::ClipboardContent&, const std::string&) override {}
    rfb::ClipboardContent localClipboardFormats() override { return {}; }

    std::vector<std::string> failures() const {
        std::scoped_lock lock(m_lock);
        return m_failures;
    }
    std::string failure() const {
        std::scoped_lock lock(m_lock);
        return m_failures.empty() ? "<none>" : m_failures.back();
    }

    int32_t reconnects = 2;

private:
    mutable std::mutex m_lock;
    std::string m_status;
    std::vector<std::string> m_failures;
};

inline void updateHeader(testing_support::RfbServerSession& s, uint16_t rects) {
    s.writeMessageType(0);
    s.writeU8(0);
    s.writeU16(rects);
}
inline void rectHeader(testing_support::RfbServerSession& s, uint16_t x, uint16_t y, uint16_t w,
                       uint16_t h, int32_t encoding) {
    s.writeU16(x);
    s.writeU16(y);
    s.writeU16(w);
    s.writeU16(h);
    s.writeU32(static_cast<uint32_t>(encoding));
}
// Reads the viewer's set-up messages (pixel format, encodings, first update request).
inline void readSetup(testing_support::RfbServerSession& s) {
    for (int i = 0; i < 3; ++i) s.readClientMessage();
}
// Reads client messages until the viewer closes.
inline void drain(testing_support::RfbServerSession& s) {
    while (!s.readClientMessage().empty()) {
    }
}

// One viewer session against one test server. Members are destroyed client first (which stops
// and joins the task), server last.
class SessionPair {
public:
    SessionPair(testing_support::RfbServerScript script, bool dsm)
        : server(withDsm(std::move(script), dsm)) {
        conn.address = "127.0.0.1";
        conn.port = server.port();
        conn.secureVnc = dsm;
        conn.colorModel = C24bit;
    }
    void start() { client.start(conn, window, clock); }

    testing_support::TestRfbServer server;
    testing_support::FakeClock clock;
    FaultWindow window;
    ConnectionRecord conn;
    net::TcpClient sock;
    util::ImmediateDispatcher ui;
    viewer::Session client{ui, &window, sock};

private:
    static testing_support::RfbServerScript withDsm(testing_support::RfbServerScript script,
                                                    bool dsm) {
        script.dsm = dsm;
        return script;
    }
};

inline size_t entriesIn(const std::string& folder) {
    size_t n = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
        }
        ::closedir(dir);
    }
    return n;
}

// What the process holds: its threads, its open descriptors (the count includes the one that
// lists them, the same every time) and the entries of a folder it may leave files in.
struct Holdings {
    size_t threads = 0;
    size_t descriptors = 0;
    size_t tempEntries = 0;
    bool operator==(const Holdings&) const = default;
};
inline Holdings holdings(const std::string& tempFolder) {
    return {entriesIn("/proc/self/task"), entriesIn("/proc/self/fd"), entriesIn(tempFolder)};
}
inline std::string describe(const Holdings& h) {
    return std::to_string(h.threads) + " threads, " + std::to_string(h.descriptors) +
           " descriptors, " + std::to_string(h.tempEntries) + " temporary entries";
}

}  // namespace fault_fixture
