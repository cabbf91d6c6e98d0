/*
 * Appends formatted lines to a log file and remembers the latest step for error reports. State
 * lives in one function-local object with two locks: one covers the path and the file writes, the
 * other the last step, so reading the step does not wait for the disk. The level is atomic and is
 * read without a lock. The file is opened and closed again for each line, so a new path takes
 * effect with the next one.
 */
#include "core/util/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/util/Clock.h"
#include "core/util/DateTime.h"
#include "core/util/Strings.h"

namespace util {
namespace {

struct LogState {
    std::mutex lock;  // guards path and the file writes
    std::string path;
    bool failureReported = false;  // the current path's failure went to stderr already
    std::atomic<int> level{0};
    std::mutex stepLock;
    std::string lastStep;
};

// Built on first use, which C++ makes thread-safe, so logging does not depend on the
// initialisation order of other globals.
LogState& state() {
    static LogState s;
    return s;
}

int levelNumber(char letter) {
    switch (letter) {
        case 'e': return 1;
        case 'i': return 2;
        case 'v': return 3;
        case 'd': return 4;
        default: return 5;
    }
}

std::string shorten(const std::string& text) {
    const size_t n = utf8Length(text);
    if (n <= 180) return text;
    // Lengths count code points, so a cut does not split a UTF-8 character. A text of 181
    // characters becomes 72 + 3 + 5 = 80.
    return utf8Substr(text, 0, 72) + "..." + utf8Substr(text, n - 5, 5);
}

}  // namespace

void setLogPath(const std::string& path) {
    std::scoped_lock guard(state().lock);
    if (state().path != path) state().failureReported = false;
    state().path = path;
}

std::string logPath() {
    std::scoped_lock guard(state().lock);
    return state().path;
}

void setLogLevel(int level) { state().level = level; }
int logLevel() { return state().level; }

void rotateLogFile(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;
    // Errors land in ec and are ignored: a log that cannot be rotated stays in place and is
    // appended to.
    std::filesystem::remove(path + ".old", ec);
    std::filesystem::rename(path, path + ".old", ec);
}

std::string formatLogLine(double dateTime, const std::string& category, const std::string& text) {
    const DateTimeParts p = decodeDateTime(dateTime);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d.%02d.%02d-%02d:%02d:%02d:%03d", p.year, p.month,
                  p.day, p.hour, p.minute, p.second, p.millisecond);
    return std::string(stamp) + " " + category + " " + shorten(text);
}

void logLine(char level, const std::string& category, const std::string& text) noexcept {
    // Logging runs on background tasks: nothing here may end them, not even a failed allocation.
    try {
        // Comes before the level test, so the last step is known even with logging off, and in its
        // full length.
        setLastStep(category + " " + text);
        const int threshold = state().level;
        // With threshold 3, letters 'e', 'i' and 'v' pass and 'd' (4) is dropped.
        if (threshold == 0 || threshold < levelNumber(level)) return;

        SystemClock clock;
        const std::string line = formatLogLine(clock.nowDateTime(), category, text) + "\r\n";
        std::scoped_lock guard(state().lock);
        LogState& s = state();
        if (s.path.empty()) return;
        const int fd = ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        int failure = fd < 0 ? errno : 0;
        if (fd >= 0) {
            const ssize_t written = ::write(fd, line.data(), line.size());
            // A short write sets no errno, so it is reported as a full disk.
            if (written != static_cast<ssize_t>(line.size())) failure = written < 0 ? errno : ENOSPC;
            ::close(fd);
        }
        // A log that cannot be written must not stop the work it describes; it is reported
        // once, until a line is written again or the path changes.
        if (failure == 0) {
            s.failureReported = false;
        } else if (!s.failureReported) {
            s.failureReported = true;
            std::fprintf(stderr, "Lumora: cannot write the log file %s: %s\n", s.path.c_str(),
                         std::strerror(failure));
        }
    } catch (...) {
    }
}

std::string lastStep() {
    std::scoped_lock guard(state().stepLock);
    return state().lastStep;
}

void setLastStep(const std::string& step) {
    std::scoped_lock guard(state().stepLock);
    state().lastStep = step;
}

}  // namespace util
