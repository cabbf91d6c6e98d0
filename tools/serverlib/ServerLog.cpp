#include "ServerLog.h"

#include <sys/stat.h>
#include <systemd/sd-journal.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace servers {

namespace {

std::mutex g_lock;
std::string g_identifier = "lumora-server";
// Read by every connection thread before it takes the lock.
std::atomic<LogPriority> g_verbosity{LogPriority::Info};
bool g_journal = false;

// Field names reach the journal upper-cased; values are cut and stripped of line breaks so a
// client's text cannot forge entries in the stderr form.
std::string clean(const std::string& value) {
    std::string out = value.size() > 300 ? value.substr(0, 300) + "..." : value;
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

}  // namespace

bool journalAvailable() {
    struct stat st {};
    return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

void configureServerLog(const std::string& identifier, LogPriority verbosity, bool journal) {
    std::scoped_lock guard(g_lock);
    g_identifier = identifier;
    g_verbosity = verbosity;
    // Asking for the journal where its socket is missing falls back to standard error.
    g_journal = journal && journalAvailable();
}

void serverLog(LogPriority priority, const std::string& message, const LogFields& fields) {
    if (static_cast<int>(priority) > static_cast<int>(g_verbosity.load())) return;
    std::scoped_lock guard(g_lock);
    if (g_journal) {
        std::vector<std::string> texts;
        texts.push_back("MESSAGE=" + clean(message));
        texts.push_back("PRIORITY=" + std::to_string(static_cast<int>(priority)));
        texts.push_back("SYSLOG_IDENTIFIER=" + g_identifier);
        for (const auto& [key, value] : fields) texts.push_back("LUMORA_" + key + "=" + clean(value));
        std::vector<iovec> parts;
        for (std::string& t : texts) parts.push_back({t.data(), t.size()});
        if (sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0) return;
    }
    std::string line = g_identifier + ": " + clean(message);
    for (const auto& [key, value] : fields) line += " " + key + "=" + clean(value);
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace servers
