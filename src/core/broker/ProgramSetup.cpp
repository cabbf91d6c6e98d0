#include "core/broker/ProgramSetup.h"

#include <cstdlib>

#include "core/platform/HostInfo.h"
#include "core/platform/Paths.h"
#include "core/util/DateTime.h"
#include "core/util/Log.h"
#include "core/util/Strings.h"

namespace broker {

std::string languageFromLocale(const std::string& localeName) {
    if (localeName.size() < 2 || localeName == "C" || localeName == "POSIX") return "EN";
    const char a = localeName[0], b = localeName[1];
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(a) || !letter(b)) return "EN";
    return util::toUpper(localeName.substr(0, 2));
}

std::string preferredLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return v;
    }
    return {};
}

ProgramSetup ProgramSetup::prepare(const std::string& localeName, bool controlKeyHeld) {
    ProgramSetup s;
    s.ut_home = platform::userFolder();
    s.ut_home_priv = s.ut_home;
    s.ut_prg = platform::programFolder();
    if (s.ut_prg.empty()) s.ut_prg = s.ut_home;
    s.ut_tmp = platform::tempFolder();
    if (!util::endsWith(s.ut_tmp, "/")) s.ut_tmp += "/";

    s.logPath = s.ut_home + platform::executableName() + ".log";
    util::rotateLogFile(s.logPath);
    util::setLogLevel(0);  // nothing is written until the configuration is read
    util::setLogPath(s.logPath);

    s.nyelv = languageFromLocale(localeName);
    s.platform_tag = platform::platformTag();
    s.pc_name = platform::computerName();
    s.utcOffsetHours = util::utcOffsetHours();
    s.cauthpubf = s.ut_home + "ClientAuth.pubkey";
    s.cauthprif = s.ut_home + "ClientAuth.pkey";
    s.exec_sh_f = s.ut_home + "tarnwick_exec.sh";
    s.user_version = platform::isSupportedPersonEdition(s.ut_prg);

    s.config = Configuration::load(s.ut_home_priv, controlKeyHeld);
    util::setLogLevel(s.config.log_level);
    return s;
}

}  // namespace broker
