/*
 * Builds the settings of the installed server by laying its defaults down first and then reading
 * each key of the INI file with the value already there as fallback. A missing or empty numeric
 * key therefore keeps its default. The file gives times in seconds, the options hold milliseconds.
 * A bad number or log level throws, so the caller never gets half-read settings.
 */
#include "RepeaterConfig.h"

#include <unistd.h>

#include "ConfigValues.h"
#include "core/util/Errors.h"
#include "core/util/IniFile.h"
#include "core/util/Strings.h"

namespace servers {

RepeaterOptions RepeaterSettings::defaults() {
    RepeaterOptions o;
    o.viewerPort = 5901;
    o.serverPort = 5500;
    o.bindAddress = "0.0.0.0";
    o.pairTimeoutMs = 60000;
    o.maxSessions = 200;
    o.maxWaiting = 400;
    o.maxWaitingPerAddress = 10;
    o.maxPairsPerAddress = 10;
    o.idleTimeoutMs = 1800 * 1000;
    o.database = "/var/lib/lumora/records/records.db";
    o.logEvents = true;
    return o;
}

std::vector<std::string> parseRepeaterNames(const std::string& list) {
    std::vector<std::string> names;
    for (const std::string& name : util::split(list, ','))
        if (const std::string trimmed = util::trim(name); !trimmed.empty())
            names.push_back(trimmed);
    return names;
}

RepeaterSettings readRepeaterConfig(const std::string& path) {
    if (::access(path.c_str(), R_OK) != 0)
        throw util::Error("Cannot read the configuration file " + path);
    const util::IniFile ini(path);
    const char* section = "Repeater";
    RepeaterSettings s;
    RepeaterOptions& o = s.options;
    o = RepeaterSettings::defaults();
    // The range is checked only for a value that the file gives; the fallback is returned as it
    // is.
    auto number = [&](const char* key, int fallback, long low, long high) {
        const auto v = ini.value(section, key);
        if (!v || v->empty()) return fallback;
        return parseNumber(path + ": " + key, *v, low, high);
    };
    o.viewerPort = number("ViewerPort", o.viewerPort, 0, 65535);
    o.serverPort = number("ServerPort", o.serverPort, 0, 65535);
    o.bindAddress = ini.readString(section, "Bind", o.bindAddress);
    // The fallback is divided first because number() works in the file's seconds: 60000 ms goes in
    // as 60 and comes back as 60000.
    o.pairTimeoutMs = number("PairTimeout", o.pairTimeoutMs / 1000, 1, 86400) * 1000;
    o.maxSessions = number("MaxSessions", o.maxSessions, 1, 100000);
    o.maxWaiting = number("MaxWaiting", o.maxWaiting, 1, 200000);
    o.maxWaitingPerAddress = number("MaxWaitingPerAddress", o.maxWaitingPerAddress, 1, 200000);
    o.maxPairsPerAddress = number("MaxPairsPerAddress", o.maxPairsPerAddress, 1, 100000);
    // The upper bound also keeps the product within an int: 604800 s becomes 604800000 ms. A 0
    // stays 0, which turns the time-out off.
    o.idleTimeoutMs = number("IdleTimeout", o.idleTimeoutMs / 1000, 0, 86400 * 7) * 1000;
    o.database = ini.readString(section, "Database", o.database);
    o.names = parseRepeaterNames(ini.readString(section, "Names", ""));
    const std::string level = ini.readString(section, "LogLevel", "info");
    if (level == "warning") {
        s.verbosity = LogPriority::Warning;
        o.logEvents = false;
    } else if (level != "info" && level != "debug") {
        throw util::Error(path + ": LogLevel is debug, info or warning");
    }
    s.journal = ini.readBool(section, "Journal", true);
    return s;
}

}  // namespace servers
