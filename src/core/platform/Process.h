// Starting, finding and ending external programs (the screen-sharing helper, ps, kill, chmod,
// ifconfig) and writing the key file they read. ProcessRunner is the seam the launcher and the
// MAC address query are tested through; SystemProcessRunner is the real one.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Separates the arguments inside an argument text: "×" (U+00D7) in UTF-8.
inline constexpr const char* kArgumentSeparator = "\xC3\x97";
// Working folder of a started program when none is given.
inline constexpr const char* kDefaultWorkingFolder = "/tmp/";

struct ProcessResult {
    int pid = 0;
    std::string out;    // standard output; filled only when waited for
    std::string err;    // standard error; filled only when waited for
    int exitCode = -1;  // exit status, 128 + signal number when killed; -1 when not waited for
};

// One line of the process listing: the process ID and the whole line ("1234 /bin/sleep 5").
struct ProcessMatch {
    int pid = 0;
    std::string line;
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Starts the executable at path (no search path, no shell) with the arguments of argsText,
    // separated by kArgumentSeparator ("" gives none; empty arguments between separators are
    // kept), in folder ("" means kDefaultWorkingFolder). With wait it returns once the program
    // has ended, with both outputs; without, at once with the pid, the program leading a new
    // process group (its ID is the pid), which everything it starts joins, so that endGroup
    // ends all of it. Throws util::Error when the program cannot be started.
    virtual ProcessResult run(const std::string& path, const std::string& argsText,
                              const std::string& folder, bool wait) = 0;
    // As run without wait, with standard output and error written to outputFile (emptied
    // first, created with mode 0600) instead of discarded, so that the caller can follow what
    // the program reports. Runners without files (test fakes) start it as run does.
    virtual ProcessResult start(const std::string& path, const std::string& argsText,
                                const std::string& folder, const std::string& outputFile) {
        (void)outputFile;
        return run(path, argsText, folder, false);
    }
    // The last process of this user whose command line contains name and, unless second is
    // empty, also second (compared in upper case).
    virtual std::optional<ProcessMatch> findProcess(const std::string& name,
                                                    const std::string& second) = 0;
    // Sends signal 9 to every process findProcess would consider, except this process.
    // Returns how many were signalled.
    virtual int killProcesses(const std::string& name, const std::string& second) = 0;

    // Process groups and identities. Runners that start nothing real (test fakes) keep these
    // defaults: no group has members, no process exists.
    // The processes of group (ID and whole command line, as in a listing), in no order.
    virtual std::vector<ProcessMatch> groupMembers(int group) {
        (void)group;
        return {};
    }
    // Ends every process of group: SIGTERM, then SIGKILL to what is left after a grace of up
    // to two seconds. Returns once none is left or the grace is over.
    virtual void endGroup(int group) { (void)group; }
    // When the process with this ID started (clock ticks since boot), which tells a process
    // from a later one that was given the same ID; nothing when there is no such process.
    virtual std::optional<uint64_t> startTime(int pid) {
        (void)pid;
        return std::nullopt;
    }
};

// Runs programs with posix_spawn. A program started without wait reads from and writes to
// /dev/null and is reaped by later calls (no zombies remain). Thread-safe.
class SystemProcessRunner : public ProcessRunner {
public:
    SystemProcessRunner() = default;
    ~SystemProcessRunner() override;
    SystemProcessRunner(const SystemProcessRunner&) = delete;
    SystemProcessRunner& operator=(const SystemProcessRunner&) = delete;

    ProcessResult run(const std::string& path, const std::string& argsText,
                      const std::string& folder, bool wait) override;
    ProcessResult start(const std::string& path, const std::string& argsText,
                        const std::string& folder, const std::string& outputFile) override;
    // Lists processes with "/bin/ps -xo pid,command".
    std::optional<ProcessMatch> findProcess(const std::string& name,
                                            const std::string& second) override;
    // Ends each match with "/bin/kill -9 pid".
    int killProcesses(const std::string& name, const std::string& second) override;
    // Reads /proc.
    std::vector<ProcessMatch> groupMembers(int group) override;
    void endGroup(int group) override;
    std::optional<uint64_t> startTime(int pid) override;
    // False once a process started here without wait has ended (and reaps it). For other
    // processes: whether a process with this ID exists.
    bool isRunning(int pid);

private:
    void reapEnded();
    // outputFile: null to discard the output of a program not waited for.
    ProcessResult spawn(const std::string& path, const std::string& argsText,
                        const std::string& folder, bool wait, const std::string* outputFile);

    std::mutex m_lock;
    // Guarded by m_lock: processes started without wait and not yet reaped.
    std::vector<int> m_started;
};

// The matching lines of a "ps -xo pid,command" listing in listing order. The header line and
// lines without a leading process ID are skipped; lines are trimmed; a line matches when the
// text after its process ID contains name and, unless second is empty, second (upper case).
std::vector<ProcessMatch> matchProcessListing(const std::string& listing, const std::string& name,
                                              const std::string& second);

// After a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) this process sends SIGKILL
// to group before it ends as the signal says, so that a crash leaves no program of that group
// running. 0 forgets the group. The handlers are installed at the first call; any thread.
void endGroupOnCrash(int group);

// Replaces the file at path (mode 0600) with the bytes written as hexadecimal digit pairs in
// hexText. An odd last digit is dropped; the bytes end at the first pair that is not
// hexadecimal. Throws util::Error when the file cannot be written.
void writeHexFile(const std::string& hexText, const std::string& path);

}  // namespace platform
