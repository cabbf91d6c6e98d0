// The supported person's side of a session: writes the launch script that starts the encrypting
// repeater helper (which in turn starts the screen-sharing server), starts it, watches it and
// ends it. Owned by the main window; every call comes from the UI thread (timer ticks and the
// clean-up). Not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {
class ProcessRunner;
}

namespace broker {

// Everything one launch reads. Folders end in "/".
struct LaunchRequest {
    std::string programFolder;  // program folder; the helper and the server live in programFolder +
                                // "ssvnc/"
    std::string connectionId;      // own ID: nine digits
    std::string repeaterHost;  // repeater host named by the broker
    std::string clientAuthPublicKey;  // supporter's public key as hexadecimal text; empty: none
    std::string clientAuthPublicKeyFile;    // file the key is written to
    std::string launchScriptFile;    // the launch script
    bool remoteControl = true;  // remoteControlCheck
    bool fileTransfer = true;   // fileTransferCheck
    std::string computerName;   // names the desktop of a view-only session
    // Where the helper's and the server's output go (SessionWatch reads it); empty: nowhere.
    std::string serverOutputFile;
    // The record of the launches on this account (per-user folder, kProcessRecordFileName);
    // empty: none kept.
    std::string processRecordFile;
};

// In the per-user folder: one line per running launch, "OWNER START GROUP START ID", the
// program's process ID and start time, the process group of the shell, helper and server
// with its leader's start time, and the connection ID. Written with mode 0600.
inline constexpr const char* kProcessRecordFileName = "screen_share_processes";

// The end of the desktop name a server without remote control announces, and the name itself:
// the computer name when it is one plain word of host-name characters, else "partner".
inline constexpr const char* kViewOnlyDesktopSuffix = ":view-only";
std::string viewOnlyDesktopName(const std::string& computerName);
// The supporter's side: the desktop name without the suffix when the partner is view-only.
std::optional<std::string> viewOnlyDesktop(const std::string& desktopName);

struct LaunchScript {
    std::string arguments;  // the helper's argument text
    std::string text;       // the whole script: "#!/usr/bin/env bash" and the helper line, LF-ended
};

// Messages of the checks below. A bad repeater host is thrown as ErrorKind::ProtocolViolation
// (the broker's next answer may name a good one); the other checks as Configuration, failed
// file writes as LocalFile.
inline constexpr const char* kBadRepeaterHostMessage =
    "The repeater host is not a valid host name or IP address.";
inline constexpr const char* kBadConnectionIdMessage =
    "The connection ID is not exactly nine digits.";
inline constexpr const char* kBadProgramFolderMessage =
    "The program folder contains characters that cannot be used in the launch script.";
inline constexpr const char* kBadKeyFilePathMessage =
    "The key file path contains characters that cannot be used in the launch script.";

// Host names of RFC 1123 §2.1 labels (letters, digits, inner hyphens, at most 63 per label and
// 253 in all; an all-numeric name must be an IPv4 address), IPv4 and IPv6 literals without
// brackets or zone. Anything else, shell characters included, is refused.
bool isValidRepeaterHost(const std::string& host);
// Exactly nine ASCII digits.
bool isValidConnectionId(const std::string& id);

// The helper's arguments and the script text. Checks the repeater host, the ID, the program
// folder (no quote, backslash, "$", backquote or control character; without a blank, which
// leaves it unquoted in the script, only letters, digits, non-ASCII and "/._-+,:@%=") and,
// when a key is given, the key file path (no double quote, backslash, "$", backquote or
// control character), throwing util::Error with the matching message above. No side effects.
LaunchScript buildLaunchScript(const LaunchRequest& request);

// The arguments (joined by platform::kArgumentSeparator) that make /bin/bash run the script
// file: the path is one argument of its own after "--", so no character of it (a blank, "$",
// a quote) can change what runs.
std::string launchShellArguments(const std::string& scriptFile);

class ScreenShareLauncher {
public:
    // runner: not owned; must outlive this object.
    explicit ScreenShareLauncher(platform::ProcessRunner& runner);
    ScreenShareLauncher(const ScreenShareLauncher&) = delete;
    ScreenShareLauncher& operator=(const ScreenShareLauncher&) = delete;

    // Checks the request (buildLaunchScript; nothing is done when it throws), writes the key
    // file, ends the leftovers of ended runs (endLeftovers), writes the script as launchScriptFile
    // + ".processing" (mode 0600), waits for "/bin/chmod 750" on it, renames it to launchScriptFile
    // and starts it with
    // "/bin/bash" (launchShellArguments) in programFolder + "ssvnc" without waiting, which
    // puts it in a process group of its own; the group is added to processRecordFile. Returns the
    // shell's process ID (serverPid). The helper's success is not checked: sessionRunning tells.
    // Throws util::Error when a file cannot be written or renamed or a program cannot be started.
    int launch(const LaunchRequest& request);

    // Ends the process groups in recordFile whose program no longer runs (a crash, a kill):
    // a group is ended only while its leader is the recorded process, or, the leader gone,
    // while a member's command line names "x11vnc" or "ultra". Launches of programs still
    // running (another instance on this account, this one) are left alone. The ended lines
    // leave the file. Returns the connection IDs of all launches of ended runs. Throws util::Error
    // when the file cannot be rewritten.
    std::vector<std::string> endLeftovers(const std::string& recordFile);

    // The supported person ends the session at once: ends the launch's process group (shell,
    // helper and server) and the helper of this ID, and forgets the launch in the record.
    void endSession(const std::string& connectionId);

    // Whether a process of the launch's group whose command line contains "x11vnc" and
    // "ultradsm" still runs (the server, or the helper that starts it). Asked every second
    // while connectionId is set and serverPid is not 0; false means the session is over.
    bool sessionRunning();
    // The process group of the running launch; 0 when none.
    int serverGroup() const { return m_group; }

    // Clean-up at the program's end: at log levels 3 and below deletes clientAuthPublicKeyFile,
    // clientAuthPrivateKeyFile and launchScriptFile (missing files are fine; higher levels keep
    // them for debugging); then ends the launch's process group and kills the helper of this ID
    // (command line with "ultra" and "-id " + connectionId; no kill unless connectionId is nine
    // digits). Throws util::Error only when the process listing cannot be run, after the files
    // are gone.
    void cleanUp(const std::string& connectionId, const std::string& clientAuthPublicKeyFile,
                 const std::string& clientAuthPrivateKeyFile, const std::string& launchScriptFile,
                 int logLevel);

private:
    void forgetLaunch();

    platform::ProcessRunner& m_runner;  // not owned
    int m_group = 0;                    // the running launch's process group
    std::string m_recordFile;           // where it is recorded; empty: nowhere
};

}  // namespace broker
