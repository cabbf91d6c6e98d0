#include "core/broker/ProgramSetup.h"

#include <cstdio>
#include <cstdlib>

#include "core/BuildConfig.h"
#include "core/platform/HostInfo.h"
#include "core/platform/Paths.h"
#include "core/util/DateTime.h"
#include "core/util/Log.h"
#include "core/util/Strings.h"

namespace broker {

std::string languageFromLocale(const std::string& localeName) {
    // Without the explicit test "POSIX" would become "PO". "C.UTF-8" passes this line and gets
    // "EN" below, since "." is not a letter.
    if (localeName.size() < 2 || localeName == "C" || localeName == "POSIX") return "EN";
    const char a = localeName[0], b = localeName[1];
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(a) || !letter(b)) return "EN";
    return util::toUpper(localeName.substr(0, 2));
}

std::string preferredLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        // A variable that is set but empty counts as unset, so the next one is tried.
        if (v != nullptr && *v != '\0') return v;
    }
    return {};
}

ProgramSetup ProgramSetup::prepare(const std::string& localeName, bool controlKeyHeld) {
    return prepare(localeName, controlKeyHeld, build_config::kSystemConfigFile);
}

ProgramSetup ProgramSetup::prepare(const std::string& localeName, bool controlKeyHeld,
                                   const std::string& systemConfigFile) {
    ProgramSetup s;
    s.homeFolder = platform::userFolder();
    s.privateFolder = s.homeFolder;
    s.programFolder = platform::programFolder();
    if (s.programFolder.empty()) s.programFolder = s.homeFolder;
    s.tempFolder = platform::tempFolder();
    if (!util::endsWith(s.tempFolder, "/")) s.tempFolder += "/";

    s.logPath = s.homeFolder + platform::executableName() + ".log";
    util::rotateLogFile(s.logPath);
    util::setLogLevel(0);  // nothing is written until the configuration is read
    util::setLogPath(s.logPath);

    s.language = languageFromLocale(localeName);
    s.platformTag = platform::platformTag();
    s.computerName = platform::computerName();
    s.utcOffsetHours = util::utcOffsetHours();
    s.clientAuthPublicKeyFile = s.homeFolder + "ClientAuth.pubkey";
    s.clientAuthPrivateKeyFile = s.homeFolder + "ClientAuth.pkey";
    s.launchScriptFile = s.homeFolder + "tarnwick_exec.sh";
    s.supportedEdition = platform::isSupportedPersonEdition(s.programFolder);

    s.config = Configuration::load(s.privateFolder, controlKeyHeld, systemConfigFile);
    util::setLogLevel(s.config.logLevelSetting);
    // A key the program ignores is said where a user looks: the terminal and the log.
    for (const std::string& warning : s.config.warnings) {
        std::fprintf(stderr, "%s: %s\n", platform::executableName().c_str(), warning.c_str());
        util::logLine('e', "Main", warning);
    }
    return s;
}

}  // namespace broker
