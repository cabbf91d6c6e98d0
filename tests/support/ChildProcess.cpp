/*
 * Starts a program with posix_spawn, tracks it by its pid and records its end once. The
 * constructor sets up arguments, environment and output files; exitStatus(), wait() and stop() all
 * go through reap(), which stores the status and peak memory that later calls return. runProgram()
 * builds on this with output files in a temporary folder, and findProgram() supplies paths, since
 * the constructor does not search the PATH.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/TestSupport.h"

extern char** environ;

namespace testing_support {

namespace {

// Folds an exit code and a death by signal into one number, as shells do: SIGKILL (9) gives 137,
// SIGTERM (15) gives 143.
int statusOf(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::string& stdoutFile, const std::string& stderrFile) {
    std::vector<std::string> argStore{path};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv holds pointers into argStore, so argStore must be complete before this loop and outlive
    // the spawn; envStore and envp below work the same way.
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Going through a map leaves one entry per name, with the caller's value replacing the
    // inherited one.
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> envStore;
    for (const auto& [k, v] : merged) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1,
                                     stdoutFile.empty() ? "/dev/null" : stdoutFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2,
                                     stderrFile.empty() ? "/dev/null" : stderrFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so the message is made from rc and not from
    // errno.
    if (rc != 0) {
        m_pid = -1;
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
    }
}

ChildProcess::~ChildProcess() { stop(); }

std::optional<int> ChildProcess::exitStatus() {
    // Once a status is stored the pid is not waited for again: it has been reaped and the system
    // may give it to another process.
    if (!m_status && m_pid >= 0) reap(WNOHANG);
    return m_status;
}

bool ChildProcess::reap(int options) {
    int raw = 0;
    rusage usage{};
    // With WNOHANG wait4 returns 0 while the child still runs, which counts as not reaped.
    if (::wait4(m_pid, &raw, options, &usage) != m_pid) return false;
    m_status = statusOf(raw);
    m_peakMemoryKb = usage.ru_maxrss;
    return true;
}

std::optional<int> ChildProcess::wait(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The status is checked before the deadline, so a timeout of 0 still polls once.
    while (!exitStatus()) {
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_status;
}

int ChildProcess::stop() {
    if (m_pid < 0) return -1;
    // A process that has already ended is not signalled, so calling this after wait() just returns
    // the stored status.
    if (!exitStatus()) {
        ::kill(m_pid, SIGTERM);
        if (!wait(3000)) {
            ::kill(m_pid, SIGKILL);
            reap(0);
        }
    }
    return *m_status;
}

RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, int timeoutMs) {
    TempDir dir;
    // Files, unlike pipes, cannot fill up and block a child that writes a lot before it ends.
    const std::string out = (dir.path() / "out").string(), err = (dir.path() / "err").string();
    RunResult result;
    {
        ChildProcess child(path, args, env, out, err);
        if (!child.wait(timeoutMs)) {
            child.stop();
            result.err = "timed out after " + std::to_string(timeoutMs) + " ms\n";
        }
        result.status = child.stop();
    }
    result.out = readFile(out);
    // Appended, so that a timeout message stays ahead of what the program itself wrote.
    result.err += readFile(err);
    return result;
}

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    dirs += ":/usr/bin:/usr/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        // The last folder has no colon after it: find gives npos, min turns that into the length,
        // and start then passes the end of the string.
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::filesystem::path candidate =
            std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return "";
}

}  // namespace testing_support
