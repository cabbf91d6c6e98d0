#include "core/broker/Launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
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
    // A server and helper of an earlier session would hold the repeater ID.
    m_runner.killProcesses("x11vnc", "ultradsm");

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
    if (request.serverOutputFile.empty()) return m_runner.run(shell, args, folder, false).pid;
    return m_runner.start(shell, args, folder, request.serverOutputFile).pid;
}

void ScreenShareLauncher::endSession(const std::string& connectionId) {
    if (!isValidConnectionId(connectionId)) return;
    m_runner.killProcesses("ultra", "-id " + connectionId);
    m_runner.killProcesses("x11vnc", "ultradsm");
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
    return m_runner.findProcess("x11vnc", "ultradsm").has_value();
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
    // An empty or odd ID would match other processes' command lines.
    if (isValidConnectionId(connectionId)) m_runner.killProcesses("ultra", "-id " + connectionId);
}

}  // namespace broker
