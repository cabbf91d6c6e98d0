// The screen-sharing server that lumora-dev-dsm-helper starts: spawned from an argument vector
// (no shell; the program is looked up in PATH when it has no slash), standard input from
// /dev/null, output shared with the helper. Always ended and reaped by the destructor.
// Single-threaded: used by the helper's only thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace devtools {

class ServerProcess {
public:
    // Throws util::Error "cannot start <program>: <reason>".
    explicit ServerProcess(const std::vector<std::string>& args);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // "exited with status <n>" or "killed by signal <n>" once the process has ended (reaping
    // it), else empty.
    std::string endText();
    // Gives the process graceMs to end by itself, then SIGTERM and up to 3 s more, then
    // SIGKILL; reaps it. Does nothing once it has ended.
    void stop(int graceMs = 0);

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

}  // namespace devtools
