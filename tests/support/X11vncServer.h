// x11vnc serving an XvfbDisplay, as a black-box RFB server for the tests and the benchmark
// recordings: no password, shared, loopback only, no cursor drawn into the screen (so the
// framebuffer equals the X server's own screen contents). Started by the constructor, always
// stopped by the destructor. Used by the thread that created it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace testing_support {

class XvfbDisplay;

class X11vncServer {
public:
    // Listens on a free loopback port and returns once it accepts connections. extraArgs are
    // appended to x11vnc's command line. Throws std::runtime_error when x11vnc is not installed
    // or does not come up (with the end of its log).
    explicit X11vncServer(const XvfbDisplay& display,
                          const std::vector<std::string>& extraArgs = {});
    // Connects out to a repeater with the ID instead of waiting for viewers
    // (-connect repeater=ID:<id>+<host>:<port>); returns once x11vnc runs.
    X11vncServer(const XvfbDisplay& display, const std::string& repeaterId,
                 const std::string& repeaterHost, int repeaterPort);
    ~X11vncServer();
    X11vncServer(const X11vncServer&) = delete;
    X11vncServer& operator=(const X11vncServer&) = delete;

    int port() const { return m_port; }
    std::string log() const;

private:
    void start(const XvfbDisplay& display, std::vector<std::string> args, bool waitForPort);

    TempDir m_dir;
    int m_port = 0;
    std::unique_ptr<ChildProcess> m_server;
};

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
int freeLoopbackPort();

}  // namespace testing_support
