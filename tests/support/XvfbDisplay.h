// A private X server for tests that need a real screen: Xvfb on a free display number, TCP
// off, access by a fresh MIT-MAGIC-COOKIE in a private auth file. Started and ready when the
// constructor returns, always stopped by the destructor. Used by the thread that created it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace testing_support {

class XvfbDisplay {
public:
    // A 24-bit TrueColor screen of width x height. Throws std::runtime_error with a message
    // naming the cause: Xvfb or xauth not installed ("... run scripts/setup.sh"), or no display
    // number could be started.
    XvfbDisplay(int width, int height);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    const std::string& name() const { return m_name; }  // ":N"
    std::string authFile() const { return (m_dir.path() / "xauth").string(); }
    // DISPLAY and XAUTHORITY for the X clients of this display.
    std::map<std::string, std::string> clientEnv() const;
    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    TempDir m_dir;
    int m_width;
    int m_height;
    std::string m_name;
    std::unique_ptr<ChildProcess> m_server;
};

}  // namespace testing_support
