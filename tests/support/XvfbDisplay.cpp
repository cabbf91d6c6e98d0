/*
 * Starts Xvfb on a free display number, guarded by a random cookie, and reports how X clients
 * reach it. The constructor walks through display numbers; for each candidate it writes a new auth
 * file, launches Xvfb and polls the ready file. Only a server that reported ready is stored in
 * m_server, together with its name in m_name. clientEnv() then hands that name and the auth file
 * to client programs.
 */
#include "support/XvfbDisplay.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

std::string randomCookie() {
    std::random_device rd;
    static const char* hex = "0123456789abcdef";
    std::string cookie;
    // 32 hex digits make the 128-bit key that MIT-MAGIC-COOKIE-1 uses.
    for (int i = 0; i < 32; ++i) cookie += hex[rd() % 16];
    return cookie;
}

std::string required(const std::string& program) {
    const std::string path = findProgram(program);
    if (path.empty()) {
        throw std::runtime_error(program + " is not installed: run scripts/setup.sh");
    }
    return path;
}

}  // namespace

XvfbDisplay::XvfbDisplay(int width, int height) : m_width(width), m_height(height) {
    const std::string xvfb = required("Xvfb");
    const std::string xauth = required("xauth");
    const std::string cookie = randomCookie();
    // Start at a number that differs between test processes, so parallel tests rarely collide;
    // a number in use makes Xvfb exit at once and the next one is tried.
    int number = 40 + static_cast<int>(::getpid() % 400);
    std::string lastError;
    // Process 1234 starts at 40 + 34 = 74 and tries up to 113. A number skipped as taken also uses
    // up an attempt.
    for (int attempt = 0; attempt < 40; ++attempt, ++number) {
        if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock") ||
            std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
            continue;
        }
        const std::string name = ":" + std::to_string(number);
        // Drops the entry of an earlier attempt, so the file holds the cookie for this display
        // name only.
        std::filesystem::remove(authFile());
        // To xauth, "." is short for MIT-MAGIC-COOKIE-1.
        const RunResult added =
            runProgram(xauth, {"-q", "-f", authFile(), "add", name, ".", cookie});
        if (added.status != 0) throw std::runtime_error("xauth failed: " + added.err);

        // -displayfd 1: Xvfb writes the display number to its standard output once it accepts
        // clients.
        const std::string ready = (m_dir.path() / "ready").string();
        const std::string log = (m_dir.path() / "xvfb.log").string();
        // Held locally until ready, so a failed attempt never reaches m_server. -noreset stops
        // Xvfb from resetting when its last client disconnects.
        auto server = std::make_unique<ChildProcess>(
            xvfb,
            std::vector<std::string>{name, "-screen", "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x24",
                                     "-nolisten", "tcp", "-auth", authFile(), "-displayfd", "1",
                                     "-noreset"},
            std::map<std::string, std::string>{}, ready, log);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            // The newline shows that the number is written in full; the file may be read while it
            // is still empty or partial.
            if (readFile(ready).find('\n') != std::string::npos) {
                m_name = name;
                m_server = std::move(server);
                return;
            }
            // An early exit and a timeout end alike: the log is kept for the final error and the
            // next number is tried.
            if (server->exitStatus()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        lastError = readFile(log);
        server->stop();
    }
    throw std::runtime_error("could not start Xvfb on a free display: " + lastError);
}

XvfbDisplay::~XvfbDisplay() {
    if (m_server) m_server->stop();
}

std::map<std::string, std::string> XvfbDisplay::clientEnv() const {
    return {{"DISPLAY", m_name}, {"XAUTHORITY", authFile()}};
}

}  // namespace testing_support
