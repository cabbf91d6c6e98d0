// Structured log of the servers: each entry is a message with a priority and named fields
// (LUMORA_EVENT, LUMORA_ADDRESS, LUMORA_ID, ...). Written to the systemd journal when the
// process runs under one (its socket exists), else to standard error as one line
// "program: message key=value ...". Callable from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace servers {

enum class LogPriority { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

using LogFields = std::vector<std::pair<std::string, std::string>>;

// identifier: the program name (SYSLOG_IDENTIFIER); verbosity: entries above it are dropped
// (Info by default). Call once at start; the tests' in-process servers never call it and log
// to standard error only what they are asked to.
void configureServerLog(const std::string& identifier, LogPriority verbosity, bool journal);
// Whether a journal socket is there to write to.
bool journalAvailable();

void serverLog(LogPriority priority, const std::string& message, const LogFields& fields = {});

}  // namespace servers
