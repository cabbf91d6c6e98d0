// What the program works out once at start, before any window shows: its folders, the log
// file (rotated, level from the configuration), the configuration, the edition, the machine's
// texts for the broker, and the display language. Built by the program entry; read-only after.
#pragma once

#include <string>

#include "core/broker/Configuration.h"

namespace broker {

struct ProgramSetup {
    std::string programFolder;        // folder of the executable ("" falls back to homeFolder)
    std::string homeFolder;       // per-user folder (mode 0700)
    std::string privateFolder;  // folder of the private configuration: the same folder
    std::string tempFolder;        // system temporary folder
    std::string logPath;       // homeFolder + executable name + ".log"
    std::string clientAuthPublicKeyFile, clientAuthPrivateKeyFile,
        launchScriptFile;  // key files and the launcher script
    std::string serverExecutableName = "x11vnc";
    bool supportedEdition = false;  // supported-person edition
    std::string platformTag;
    std::string computerName;
    std::string language = "EN";   // display language, two upper-case letters
    int utcOffsetHours = 0;
    Configuration config;

    // Creates the per-user folder, moves the previous log to ".old", reads the configuration
    // (the system-wide file, then the per-user one), sets the log level and path, and writes
    // the configuration's warnings to the log and to standard error. localeName is the user's
    // preferred language (e.g. the LANG value "de_AT.UTF-8"); controlKeyHeld is the
    // "DisableKeyDetection" default. The first form reads the system-wide file of the build
    // (LUMORA_SYSTEM_CONFIG_FILE, /etc/lumora/lumora.conf by default).
    static ProgramSetup prepare(const std::string& localeName, bool controlKeyHeld);
    static ProgramSetup prepare(const std::string& localeName, bool controlKeyHeld,
                                const std::string& systemConfigFile);
};

// "EN" unless the locale names a language: its first two letters in upper case ("de-AT" and
// "de_AT.UTF-8" give "DE"; "C" and "POSIX" give "EN").
std::string languageFromLocale(const std::string& localeName);

// The user's preferred language from the environment (LC_ALL, LC_MESSAGES, LANG).
std::string preferredLocale();

}  // namespace broker
