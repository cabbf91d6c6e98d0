/*
 * Spawns the server as a child process and makes sure that it is reaped exactly once. The
 * constructor starts it, endText() looks for its end without blocking, and stop() escalates from
 * waiting to SIGTERM to SIGKILL. The stored wait status is the shared state: once it is set, the
 * process ID may belong to another process, so it is neither waited for nor signalled again.
 */
#include "ServerProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "core/util/Errors.h"

extern char** environ;

namespace devtools {
namespace {

// Owns the two spawn attribute objects for the duration of one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& args) {
    if (args.empty()) throw util::Error("cannot start the server: no program");
    std::vector<char*> argv;
    // The array borrows the characters of args, which must stay unchanged until the spawn returns.
    // The cast is needed because the spawn call takes non-const pointers.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    // Descriptor 0 is replaced in the child, so the server cannot read the helper's terminal.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    // The helper ignores SIGPIPE and blocks nothing; the server gets the usual defaults.
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so without this the server would inherit the
    // helper's ignored SIGPIPE.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    // The signal set and mask stored above have no effect unless these flags are set.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
    // posix_spawnp returns the error number itself and does not promise to set errno.
    if (rc != 0) throw util::Error("cannot start " + args[0] + ": " + std::strerror(rc));
    m_pid = pid;
}

ServerProcess::~ServerProcess() { stop(); }

std::string ServerProcess::endText() {
    if (!m_status && m_pid > 0) {
        int status = 0;
        // WNOHANG returns at once while the process is still running. The status is stored because
        // a process can be reaped just once.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) m_status = status;
    }
    if (!m_status) return "";
    if (WIFSIGNALED(*m_status)) return "killed by signal " + std::to_string(WTERMSIG(*m_status));
    return "exited with status " + std::to_string(WEXITSTATUS(*m_status));
}

void ServerProcess::stop(int graceMs) {
    // Checks at least once and then every 20 ms until the time is up; endText() does the reaping.
    const auto endsWithin = [this](std::chrono::milliseconds time) {
        const auto deadline = std::chrono::steady_clock::now() + time;
        do {
            if (!endText().empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    };
    // Returning here for a process that has ended keeps the signals below from hitting a reused
    // process ID.
    if (m_pid <= 0 || !endText().empty()) return;
    // With the default of 0 there is no grace period and SIGTERM goes out straight away.
    if (graceMs > 0 && endsWithin(std::chrono::milliseconds(graceMs))) return;
    ::kill(m_pid, SIGTERM);
    if (endsWithin(std::chrono::seconds(3))) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught or ignored, so this wait may block; it is repeated only when a
    // signal interrupts it.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_status = status;
}

}  // namespace devtools
