#include "core/platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "core/platform/SystemError.h"
#include "core/util/Errors.h"

extern char** environ;

namespace platform {
namespace {

// Owns one file descriptor.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    // The source is left with -1, so exactly one object closes the descriptor.
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // Without this test a self-move would close the descriptor it is meant to keep.
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    int get() const { return m_fd; }
    // Hands the descriptor to the caller, who must close it from then on.
    int release() { return std::exchange(m_fd, -1); }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe openPipe() {
    int fds[2];
    // O_CLOEXEC keeps these ends out of programs that other threads start at the same moment. Such
    // a program would hold a write end open, and readOutputs would wait for it as well. The copies
    // made by dup2 in the child do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw util::Error("Cannot create a pipe: " + errorText(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Ties init and destroy together so that the actions are released when spawn throws. Copying is
// deleted because two objects would destroy the same actions.
class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&m_actions); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&m_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&m_attributes); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&m_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};

std::vector<std::string> splitArguments(const std::string& argsText) {
    std::vector<std::string> args;
    if (argsText.empty()) return args;
    const std::string separator = kArgumentSeparator;
    size_t start = 0;
    for (;;) {
        size_t end = argsText.find(separator, start);
        if (end == std::string::npos) {
            args.push_back(argsText.substr(start));
            return args;
        }
        args.push_back(argsText.substr(start, end - start));
        // The separator is two bytes long. In "-xo×pid,command" it is found at 3, so the first
        // argument is bytes 0 to 2 and the next one starts at 5.
        start = end + separator.size();
    }
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A program ended by signal 9 gives 137, as in a shell.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Reads both pipes to their end. Polling both keeps a child that fills one pipe while we wait
// on the other from blocking for ever.
void readOutputs(Pipe& out, Pipe& err, ProcessResult& result) {
    pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buffer[16384];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw util::Error("Cannot read the output of a program: " + errorText(errno));
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: when the writer has gone, poll may
            // report POLLHUP alone, and only the read returning 0 shows the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;  // poll skips negative descriptors
                --open;
            }
        }
    }
}

int waitForExit(int pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // waitpid can fail with ECHILD, for example when SIGCHLD is ignored and the system reaps
        // children itself. The exit code is then unknown and stays -1.
        if (errno != EINTR) return -1;
    }
    return exitCodeOf(status);
}

// What /proc/PID/stat tells of one process; nothing when it is gone or a zombie.
struct ProcStat {
    int group = 0;
    uint64_t startTime = 0;
};

std::optional<ProcStat> readProcStat(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks and parentheses: fields follow the last.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    long long parent = 0, group = 0;
    fields >> state >> parent >> group;
    std::string skipped;
    for (int i = 0; i < 16 && fields; ++i) fields >> skipped;  // fields 6 to 21
    uint64_t start = 0;
    fields >> start;
    if (!fields || state == "Z" || state == "X") return std::nullopt;
    return ProcStat{static_cast<int>(group), start};
}

std::string commandLineOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

std::atomic<int> g_crashGroup{0};

extern "C" void endCrashGroup(int signal) {
    // Only async-signal-safe calls; the handler was reset, so raising ends the process.
    const int group = g_crashGroup.load();
    if (group > 0) ::kill(-group, SIGKILL);
    ::raise(signal);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Programs still running are neither ended nor waited for; they outlive this object.
SystemProcessRunner::~SystemProcessRunner() { reapEnded(); }

ProcessResult SystemProcessRunner::run(const std::string& path, const std::string& argsText,
                                       const std::string& folder, bool wait) {
    return spawn(path, argsText, folder, wait, nullptr);
}

ProcessResult SystemProcessRunner::start(const std::string& path, const std::string& argsText,
                                         const std::string& folder,
                                         const std::string& outputFile) {
    // A fresh file: an old one keeps its mode, and a link planted there is not followed.
    if (::unlink(outputFile.c_str()) != 0 && errno != ENOENT)
        throw util::Error("Cannot delete the file " + outputFile + ": " + errorText(errno));
    return spawn(path, argsText, folder, false, &outputFile);
}

ProcessResult SystemProcessRunner::spawn(const std::string& path, const std::string& argsText,
                                         const std::string& folder, bool wait,
                                         const std::string* outputFile) {
    reapEnded();
    std::vector<std::string> args = splitArguments(argsText);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    Pipe out;
    Pipe err;
    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (wait) {
        out = openPipe();
        err = openPipe();
        ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
    } else if (outputFile != nullptr) {
        // A file, not a pipe: nobody has to keep reading it for the program to go on.
        ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, outputFile->c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        ::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
    } else {
        // Nobody would read the pipes of a program left running: a full pipe would stop it.
        ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    const std::string workFolder = folder.empty() ? kDefaultWorkingFolder : folder;
    ::posix_spawn_file_actions_addchdir_np(actions.get(), workFolder.c_str());

    // The child starts with default signal handling and an empty mask, whatever ours are.
    SpawnAttributes attributes;
    sigset_t signals;
    sigemptyset(&signals);
    ::posix_spawnattr_setsigmask(attributes.get(), &signals);
    sigaddset(&signals, SIGPIPE);
    ::posix_spawnattr_setsigdefault(attributes.get(), &signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (!wait) {
        // A group of its own: endGroup reaches what the program starts, and nothing else.
        ::posix_spawnattr_setpgroup(attributes.get(), 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    ::posix_spawnattr_setflags(attributes.get(), flags);

    pid_t pid = 0;
    int rc =
        ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (rc != 0) throw util::Error("Cannot start " + path + ": " + errorText(rc));

    ProcessResult result;
    result.pid = pid;
    if (!wait) {
        std::scoped_lock lock(m_lock);
        m_started.push_back(pid);
        return result;
    }
    out.write.reset();
    err.write.reset();
    try {
        readOutputs(out, err, result);
    } catch (const util::Error&) {
        std::scoped_lock lock(m_lock);
        m_started.push_back(pid);  // reaped later, like a program not waited for
        throw;
    }
    result.exitCode = waitForExit(pid);
    return result;
}

std::optional<ProcessMatch> SystemProcessRunner::findProcess(const std::string& name,
                                                             const std::string& second) {
    ProcessResult listing =
        run("/bin/ps", std::string("-xo") + kArgumentSeparator + "pid,command", "", true);
    std::vector<ProcessMatch> matches = matchProcessListing(listing.out, name, second);
    if (matches.empty()) return std::nullopt;
    return matches.back();
}

int SystemProcessRunner::killProcesses(const std::string& name, const std::string& second) {
    ProcessResult listing =
        run("/bin/ps", std::string("-xo") + kArgumentSeparator + "pid,command", "", true);
    // The wanted name may well stand in this process's own command line, so its pid is left out
    // below.
    const int self = static_cast<int>(::getpid());
    int killed = 0;
    for (const ProcessMatch& match : matchProcessListing(listing.out, name, second)) {
        if (match.pid == self) continue;
        ProcessResult signalled =
            run("/bin/kill", std::string("-9") + kArgumentSeparator + std::to_string(match.pid), "",
                true);
        // The listing is a snapshot: a process that has gone since makes kill fail and is not
        // counted.
        if (signalled.exitCode == 0) ++killed;
    }
    reapEnded();
    return killed;
}

std::vector<ProcessMatch> SystemProcessRunner::groupMembers(int group) {
    std::vector<ProcessMatch> members;
    if (group <= 0) return members;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        int pid = 0;
        auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (err != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
        const std::optional<ProcStat> stat = readProcStat(pid);
        if (!stat || stat->group != group) continue;
        members.push_back({pid, std::to_string(pid) + " " + commandLineOf(pid)});
    }
    return members;
}

void SystemProcessRunner::endGroup(int group) {
    // Never this program's own group (a group ID of 0 or below would mean it, or all).
    if (group <= 0 || group == static_cast<int>(::getpgrp())) return;
    if (::kill(-group, SIGTERM) != 0) return;  // no such group any more
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        reapEnded();  // the group's leader is often our child: a zombie until reaped
        if (groupMembers(group).empty()) return;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-group, SIGKILL);
    for (int i = 0; i < 50 && !groupMembers(group).empty(); ++i) {
        reapEnded();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reapEnded();
}

std::optional<uint64_t> SystemProcessRunner::startTime(int pid) {
    if (pid <= 0) return std::nullopt;
    const std::optional<ProcStat> stat = readProcStat(pid);
    if (!stat) return std::nullopt;
    return stat->startTime;
}

void endGroupOnCrash(int group) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_handler = endCrashGroup;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
            ::sigaction(signal, &action, nullptr);
    });
    g_crashGroup = group;
}

bool SystemProcessRunner::isRunning(int pid) {
    {
        // The lock is held across search and waitpid so that reapEnded in another thread cannot
        // reap the process in between.
        std::scoped_lock lock(m_lock);
        auto it = std::find(m_started.begin(), m_started.end(), pid);
        if (it != m_started.end()) {
            int status = 0;
            // 0 means the child still runs. Its pid means it has ended and is now reaped, and -1
            // that it cannot be waited for; either way the entry goes.
            if (::waitpid(pid, &status, WNOHANG) == 0) return true;
            m_started.erase(it);
            return false;
        }
    }
    // Signal 0 sends nothing and only checks that the process exists. EPERM means it does, but
    // belongs to someone we may not signal.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

void SystemProcessRunner::reapEnded() {
    // Callers must not hold m_lock here: std::mutex cannot be locked twice by one thread.
    std::scoped_lock lock(m_lock);
    std::erase_if(m_started, [](int pid) {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) != 0;  // ended (reaped now) or not our child
    });
}

std::vector<ProcessMatch> matchProcessListing(const std::string& listing, const std::string& name,
                                              const std::string& second) {
    const std::string wantedName = upper(name);
    const std::string wantedSecond = upper(second);
    std::vector<ProcessMatch> matches;
    size_t start = listing.find('\n');  // the first line is the header
    while (start != std::string::npos && start < listing.size()) {
        // start is the line break before the current line. After a final line break start + 1
        // equals the size, which substr allows; the empty line is skipped and start becomes npos,
        // ending the loop.
        size_t end = listing.find('\n', start + 1);
        std::string line = trimmed(listing.substr(
            start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
        start = end;
        size_t blank = line.find_first_of(" \t");
        if (blank == std::string::npos) continue;
        int pid = 0;
        auto [rest, ec] = std::from_chars(line.data(), line.data() + blank, pid);
        // The number must reach right up to the blank, so "12a sleep" is rejected, as is a number
        // too big for int.
        if (ec != std::errc() || rest != line.data() + blank || pid <= 0) continue;
        // Only the text after the pid is searched, so a name made of digits cannot match a process
        // by its number.
        const std::string command = upper(line.substr(blank + 1));
        if (command.find(wantedName) == std::string::npos) continue;
        if (!wantedSecond.empty() && command.find(wantedSecond) == std::string::npos) continue;
        matches.push_back({pid, line});
    }
    return matches;
}

void writeHexFile(const std::string& hexText, const std::string& path) {
    std::string bytes;
    // "4A6F7" gives the bytes 0x4A (4 * 16 + 10 = 74) and 0x6F, and the single 7 is left over.
    // Writing the test as i + 1 < size avoids a wrap-around for an empty text, which gives an
    // empty file.
    for (size_t i = 0; i + 1 < hexText.size(); i += 2) {
        int high = hexDigit(hexText[i]);
        int low = hexDigit(hexText[i + 1]);
        if (high < 0 || low < 0) break;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    // fail always throws, so the code after a call to it can rely on the step having worked.
    auto fail = [&path](int err) {
        throw util::Error("Cannot write the file " + path + ": " + errorText(err));
    };
    // Deleting first means a link planted at path is replaced, never followed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno);
    // O_EXCL makes the open fail if something has appeared at path since the unlink, so the bytes
    // go only into a file created here.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail(errno);
    if (::fchmod(fd.get(), 0600) != 0) fail(errno);  // the umask may have taken bits away
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno);
        // write may take fewer bytes than offered; the loop goes on with the rest.
        written += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only on close, so the result counts. release comes
    // first so that the destructor does not close the same number again.
    if (::close(fd.release()) != 0) fail(errno);
}

}  // namespace platform
