// The program's log file: one text file in the per-user folder, lines of the form
// "2024.03.01-14:05:09:042 category text". The one program-wide singleton; callable from any
// thread (one lock serialises the file writes).
#pragma once

#include <string>

namespace util {

// Sets the file to append to; empty turns writing off. Does not touch the file.
void setLogPath(const std::string& path);
std::string logPath();
// 0 turns logging off; a line is written when its level number is at most this value.
void setLogLevel(int level);
int logLevel();

// Moves an existing log file to path + ".old", replacing an older one, so one previous log
// survives a restart.
void rotateLogFile(const std::string& path);

// Records category + " " + text as the last step, then appends the line if the level allows.
// Level letters: 'e' 1, 'i' 2, 'v' 3, 'd' 4, any other 5. Texts longer than 180 characters
// are shortened to the first 72, "..." and the last five. Never throws: a line that cannot be
// written (no file, full disk) is dropped, and the failure is reported once on stderr (again
// only after a line was written or the path changed).
void logLine(char level, const std::string& category, const std::string& text) noexcept;

// The last log step or link step, read by the global error handler.
std::string lastStep();
void setLastStep(const std::string& step);

// The line as written (without CR LF), for a given local date-time; exposed for tests.
std::string formatLogLine(double dateTime, const std::string& category, const std::string& text);

}  // namespace util
