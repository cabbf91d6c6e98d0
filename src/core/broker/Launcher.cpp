#include "core/broker/Launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "core/platform/Process.h"
#include "core/platform/SystemError.h"
#include "core/util/Errors.h"

namespace broker {
namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// Characters with a meaning inside double quotes for bash (and for the helper, which gets the
// server's command line as the "-cmd" value), plus the double quote itself.
bool breaksDoubleQuotes(char c) {
    return c == '"' || c == '\\' || c == '$' || c == '`' || isControl(c);
}

bool isHostLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '-') return false;
    }
    return true;
}

bool isHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    size_t start = 0;
    while (true) {
        size_t dot = host.find('.', start);
        if (!isHostLabel(host.substr(start, dot == std::string_view::npos ? dot : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool isIpLiteral(const std::string& host, int family) {
    unsigned char buffer[16];
    return ::inet_pton(family, host.c_str(), buffer) == 1;
}

void checkProgramFolder(const std::string& programFolder, bool quoted) {
    for (char c : programFolder) {
        bool bad = c == '\'' || breaksDoubleQuotes(c);
        // Unquoted, the folder is a bare word of the script: only plain path characters.
        if (!quoted && !bad) {
            bad = !(isAsciiLetter(c) || isAsciiDigit(c) || static_cast<unsigned char>(c) >= 0x80 ||
                    std::string_view("/._-+,:@%=").find(c) != std::string_view::npos);
        }
        if (bad) throw util::Error(kBadProgramFolderMessage, util::ErrorKind::Configuration);
    }
}

[[noreturn]] void failFile(const std::string& what, int err) {
    throw util::Error(what + ": " + platform::errorText(err), util::ErrorKind::LocalFile);
}

// Replaces the file at path with text, created with mode 0600. Deleting first means a link
// planted at path is replaced, never followed.
void writeNewFile(const std::string& path, const std::string& text) {
    const std::string what = "Cannot write the file " + path;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) failFile(what, errno);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) failFile(what, errno);
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            failFile(what, err);
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) failFile(what, errno);
}

void removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        failFile("Cannot delete the file " + path, errno);
}

// One line of the process record.
struct LaunchEntry {
    long long ownerPid = 0;
    unsigned long long ownerStart = 0;
    long long group = 0;
    unsigned long long groupStart = 0;
    std::string connectionId;
};

std::string entryLine(const LaunchEntry& e) {
    return std::to_string(e.ownerPid) + " " + std::to_string(e.ownerStart) + " " +
           std::to_string(e.group) + " " + std::to_string(e.groupStart) + " " + e.connectionId +
           "\n";
}

// The well-formed lines of the record; a line that does not parse is dropped.
std::vector<LaunchEntry> readRecord(const std::string& path) {
    std::vector<LaunchEntry> entries;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        LaunchEntry e;
        if (fields >> e.ownerPid >> e.ownerStart >> e.group >> e.groupStart >> e.connectionId &&
            e.ownerPid > 0 && e.group > 1 && e.group <= 0x7FFFFFFF && e.ownerPid <= 0x7FFFFFFF)
            entries.push_back(e);
    }
    return entries;
}

std::string upperText(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

bool isValidRepeaterHost(const std::string& host) {
    if (host.find(':') != std::string::npos) return isIpLiteral(host, AF_INET6);
    // RFC 1123 §2.1: a name that looks like a dotted number must be a real IPv4 address.
    if (host.find_first_not_of("0123456789.") == std::string::npos)
        return isIpLiteral(host, AF_INET);
    return isHostName(host);
}

bool isValidConnectionId(const std::string& id) {
    if (id.size() != 9) return false;
    for (char c : id) {
        if (!isAsciiDigit(c)) return false;
    }
    return true;
}

LaunchScript buildLaunchScript(const LaunchRequest& request) {
    // Both come from the broker; only the repeater changes with its next answer.
    if (!isValidRepeaterHost(request.repeaterHost)) {
        throw util::Error(kBadRepeaterHostMessage, util::ErrorKind::ProtocolViolation);
    }
    if (!isValidConnectionId(request.connectionId)) {
        throw util::Error(kBadConnectionIdMessage, util::ErrorKind::Configuration);
    }
    const bool blank = request.programFolder.find(' ') != std::string::npos;
    checkProgramFolder(request.programFolder, blank);

    std::string encryption = "none";
    if (!request.clientAuthPublicKey.empty()) {
        for (char c : request.clientAuthPublicKeyFile) {
            if (breaksDoubleQuotes(c))
                throw util::Error(kBadKeyFilePathMessage, util::ErrorKind::Configuration);
        }
        encryption = "\"" + request.clientAuthPublicKeyFile + "\"";
    }
    const std::string quote = blank ? "'" : "";

    std::string letters;
    if (request.remoteControl) letters += "KMBC";
    if (request.fileTransfer) letters += "F";
    std::string input = letters.empty() ? " -viewonly" : " -input " + letters;
    // Without remote control the desktop's name tells the supporter's window so (the server
    // drops input without a word); with it the command line stays as it always was.
    if (!request.remoteControl) input += " -desktop " + viewOnlyDesktopName(request.computerName);

    // Without file transfer the server is started without it: it then announces RFB 3.8 and
    // the supporter's window offers no file transfer. (Started with it but without "F" it
    // would drop the supporter who asks, ending the session.)
    const std::string fileTransfer = request.fileTransfer ? " -ultrafilexfer" : "";

    LaunchScript script;
    script.arguments = "rev:securevnc " + encryption + " 5500" + " " + request.repeaterHost +
                       ":5500" + " -id " + request.connectionId + " -cmd \"" + quote +
                       request.programFolder + "ssvnc/x11vnc" + quote + fileTransfer +
                       " -ultradsm -nopw " + input + " -rfbport 0 -connect_or_exit\"";
    script.text = "#!/usr/bin/env bash\n" + quote + request.programFolder +
                  "ssvnc/ultravnc_dsm_helper" + quote + " " + script.arguments + "\n";
    return script;
}

ScreenShareLauncher::ScreenShareLauncher(platform::ProcessRunner& runner) : m_runner(runner) {}

int ScreenShareLauncher::launch(const LaunchRequest& request) {
    const LaunchScript script = buildLaunchScript(request);

    platform::writeHexFile(request.clientAuthPublicKey, request.clientAuthPublicKeyFile);
    // A server and helper left by an ended run would still share this screen.
    endLeftovers(request.processRecordFile);

    const std::string processing = request.launchScriptFile + ".processing";
    removeFile(request.launchScriptFile);
    writeNewFile(processing, script.text);
    m_runner.run("/bin/chmod", std::string("750") + platform::kArgumentSeparator + processing, "",
                 true);
    if (std::rename(processing.c_str(), request.launchScriptFile.c_str()) != 0)
        failFile("Cannot rename the file " + processing + " to " + request.launchScriptFile, errno);

    const std::string shell = "/bin/bash";
    const std::string args = launchShellArguments(request.launchScriptFile);
    const std::string folder = request.programFolder + "ssvnc";
    const int pid = request.serverOutputFile.empty()
                        ? m_runner.run(shell, args, folder, false).pid
                        : m_runner.start(shell, args, folder, request.serverOutputFile).pid;
    m_group = pid;
    m_recordFile = request.processRecordFile;
    if (!m_recordFile.empty()) {
        LaunchEntry e;
        e.ownerPid = ::getpid();
        e.ownerStart = m_runner.startTime(static_cast<int>(::getpid())).value_or(0);
        e.group = pid;
        e.groupStart = m_runner.startTime(pid).value_or(0);
        e.connectionId = request.connectionId;
        std::string text;
        for (const LaunchEntry& kept : readRecord(m_recordFile)) text += entryLine(kept);
        writeNewFile(m_recordFile, text + entryLine(e));
    }
    return pid;
}

std::vector<std::string> ScreenShareLauncher::endLeftovers(const std::string& recordFile) {
    std::vector<std::string> ended;
    if (recordFile.empty()) return ended;
    const std::vector<LaunchEntry> entries = readRecord(recordFile);
    if (entries.empty() && !std::filesystem::exists(recordFile)) return ended;
    // This program's own launches, recorded with the same identity.
    const int self = static_cast<int>(::getpid());
    const uint64_t selfStart = m_runner.startTime(self).value_or(0);
    std::string kept;
    for (const LaunchEntry& e : entries) {
        const int owner = static_cast<int>(e.ownerPid);
        const int group = static_cast<int>(e.group);
        if (owner == self && e.ownerStart == selfStart) {
            kept += entryLine(e);
            continue;
        }
        // A process ID alone may have been given to a later process; its start time tells.
        const auto ownerStart = m_runner.startTime(owner);
        if (ownerStart && *ownerStart == e.ownerStart) {
            kept += entryLine(e);
            continue;
        }
        const auto leaderStart = m_runner.startTime(group);
        bool ours = leaderStart && *leaderStart == e.groupStart;
        if (!leaderStart) {
            for (const platform::ProcessMatch& member : m_runner.groupMembers(group)) {
                const std::string command = upperText(member.line);
                if (command.find("X11VNC") != std::string::npos ||
                    command.find("ULTRA") != std::string::npos)
                    ours = true;
            }
        }
        if (ours) m_runner.endGroup(group);
        // Whether or not its processes were left, the ended run never gave its ID back.
        if (isValidConnectionId(e.connectionId)) ended.push_back(e.connectionId);
    }
    writeNewFile(recordFile, kept);
    return ended;
}

void ScreenShareLauncher::forgetLaunch() {
    if (m_group == 0) return;
    m_runner.endGroup(m_group);
    if (!m_recordFile.empty()) {
        std::string text;
        for (const LaunchEntry& e : readRecord(m_recordFile)) {
            if (!(e.group == m_group && e.ownerPid == ::getpid())) text += entryLine(e);
        }
        try {
            writeNewFile(m_recordFile, text);
        } catch (const util::Error&) {
            // The group is gone; the next run drops the stale line (its owner has ended).
        }
    }
    m_group = 0;
}

void ScreenShareLauncher::endSession(const std::string& connectionId) {
    forgetLaunch();
    // A helper that left the group; only this ID's.
    if (isValidConnectionId(connectionId)) m_runner.killProcesses("ultra", "-id " + connectionId);
}

std::string viewOnlyDesktopName(const std::string& computerName) {
    // One word of plain host-name characters: it travels inside the helper's -cmd text.
    bool plain = !computerName.empty() && computerName.size() <= 63;
    for (char c : computerName) {
        if (!(isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
              c == '.'))
            plain = false;
    }
    return (plain ? computerName : std::string("partner")) + kViewOnlyDesktopSuffix;
}

std::optional<std::string> viewOnlyDesktop(const std::string& desktopName) {
    const std::string suffix = kViewOnlyDesktopSuffix;
    if (desktopName.size() <= suffix.size() ||
        desktopName.compare(desktopName.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    return desktopName.substr(0, desktopName.size() - suffix.size());
}

std::string launchShellArguments(const std::string& scriptFile) {
    return std::string("--") + platform::kArgumentSeparator + scriptFile;
}

bool ScreenShareLauncher::sessionRunning() {
    if (m_group == 0) return false;
    for (const platform::ProcessMatch& member : m_runner.groupMembers(m_group)) {
        const std::string command = upperText(member.line);
        if (command.find("X11VNC") != std::string::npos &&
            command.find("ULTRADSM") != std::string::npos)
            return true;
    }
    return false;
}

void ScreenShareLauncher::cleanUp(const std::string& connectionId,
                                  const std::string& clientAuthPublicKeyFile,
                                  const std::string& clientAuthPrivateKeyFile,
                                  const std::string& launchScriptFile, int logLevel) {
    if (logLevel <= 3) {
        std::error_code ignored;  // a file that cannot be deleted is left; the program ends
        for (const std::string* path :
             {&clientAuthPublicKeyFile, &clientAuthPrivateKeyFile, &launchScriptFile}) {
            if (!path->empty()) std::filesystem::remove(*path, ignored);
        }
    }
    endSession(connectionId);
}

}  // namespace broker
