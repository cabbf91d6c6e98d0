// A child process started by a test without a shell (Xvfb, x11vnc, lumora-cli) and always
// ended: the destructor terminates it (SIGTERM, then SIGKILL after 3 s) and reaps it. Used by
// the thread that created it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
public:
    // Starts path with args (argv[0] is path). env entries are added to (or replace those of)
    // this process's environment. Output goes to the files given, "" meaning /dev/null. Throws
    // std::runtime_error when the program cannot be started.
    ChildProcess(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {},
                 const std::string& stdoutFile = "", const std::string& stderrFile = "");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return m_pid; }
    // The exit status (128 + signal when killed) once the process has ended, without waiting.
    std::optional<int> exitStatus();
    // Waits up to timeoutMs for the end; nullopt when still running.
    std::optional<int> wait(int timeoutMs);
    // Terminates and reaps; returns the status. Idempotent.
    int stop();
    // Once ended: the largest resident memory, in KiB, of the process or of a child of its that
    // it reaped (the kernel's figure at the end).
    std::optional<long> peakMemoryKb() const { return m_peakMemoryKb; }

private:
    // wait4 with options; records the status and the peak memory when the process has ended.
    bool reap(int options);

    int m_pid = -1;
    std::optional<int> m_status;
    std::optional<long> m_peakMemoryKb;
};

// Runs a program to its end (killed after timeoutMs) and returns its status and both outputs.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}, int timeoutMs = 60000);

// The path of a program from the PATH, or "" when it is not installed.
std::string findProgram(const std::string& name);

}  // namespace testing_support
