/*
 * Turns an INI file into the settings a broker starts with and supplies the values that apply
 * where the file is silent. A BrokerSettings begins with defaults(); readBrokerConfig then passes
 * the current value of a field as the fallback for its own key, so a missing key leaves the
 * default in place. Numbers from the file are parsed against bounds, and a bad value throws, so
 * the caller gets complete settings or none. No state is kept between calls, which lets the same
 * function serve both the start and a later reload.
 */
#include "BrokerConfig.h"

#include <sys/stat.h>

#include "core/util/Errors.h"
#include "core/util/IniFile.h"

namespace servers {

namespace {

constexpr const char* kSection = "Broker";

}  // namespace

// Fields not set here keep their initial values from BrokerOptions, such as minVersion "1.0" and
// reportRows 1000.
BrokerOptions BrokerSettings::defaults() {
    BrokerOptions o;
    o.port = 5555;
    o.bindAddress = "0.0.0.0";
    o.repeater = "127.0.0.1";
    o.keyFile = "/var/lib/lumora/broker-key.pem";
    o.keyBits = 2048;
    o.database = "/var/lib/lumora/records/records.db";
    o.limits.connections = 1000;
    // With 20 connections for one address, it takes at least 50 addresses to fill the 1000 places.
    o.limits.connectionsPerAddress = 20;
    o.limits.linesPerSecondPerAddress = 20;
    o.limits.linesPerSecond = 5000;
    o.maxLineLength = 16384;
    o.idleTimeoutMs = 3600 * 1000;
    o.firstCommandTimeoutMs = 10 * 1000;
    o.idLifetimeSeconds = 86400;
    // A supported person holds one ID at a time (it deletes the old one when it asks anew); a
    // few more cover deletions lost with a dropped link. One address may be an office behind
    // one NAT address with a few dozen people asking for help at once.
    o.maxIdsPerConnection = 4;
    o.maxIdsPerAddress = 32;
    // A person who mistypes an ID a few times waits a second or two; a guesser gets 20 tries
    // in ten minutes, and all guessers together 1000.
    o.limits.wrongIdsPerAddress = 20;
    o.limits.wrongIds = 1000;
    o.limits.wrongIdWindowSeconds = 600;
    o.limits.wrongIdDelayMs = 250;
    o.limits.wrongIdMaxDelayMs = 8000;
    o.recordRetentionSeconds = 90LL * 86400;
    return o;
}

BrokerSettings readBrokerConfig(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw util::Error("Cannot read the configuration file " + path);
    const util::IniFile ini(path);
    BrokerSettings s;
    BrokerOptions& o = s.options;
    auto text = [&](const char* key, const std::string& fallback) {
        return ini.readString(kSection, key, fallback);
    };
    // An absent or empty key gives the fallback, which is not checked against the bounds; only
    // text from the file is. The result is an int, so the bounds given must fit one.
    auto number = [&](const char* key, long fallback, long low, long high) {
        const auto v = ini.value(kSection, key);
        if (!v || v->empty()) return static_cast<int>(fallback);
        return parseNumber(path + ": " + key, *v, low, high);
    };
    auto rate = [&](const char* key, double fallback) {
        const auto v = ini.value(kSection, key);
        if (!v || v->empty()) return fallback;
        return parsePositive(path + ": " + key, *v, 1e6);
    };
    o.port = number("Port", o.port, 0, 65535);
    o.bindAddress = text("Bind", o.bindAddress);
    o.repeater = text("Repeater", o.repeater);
    o.minVersion = text("MinVersion", o.minVersion);
    o.keyFile = text("KeyFile", o.keyFile);
    o.keyBits = number("KeyBits", o.keyBits, 1024, 8192);
    o.database = text("Database", o.database);
    o.limits.connections = number("MaxConnections", o.limits.connections, 1, 100000);
    o.limits.connectionsPerAddress =
        number("MaxConnectionsPerAddress", o.limits.connectionsPerAddress, 1, 100000);
    o.limits.linesPerSecondPerAddress =
        rate("LinesPerSecondPerAddress", o.limits.linesPerSecondPerAddress);
    o.limits.linesPerSecond = rate("LinesPerSecond", o.limits.linesPerSecond);
    o.limits.wrongIdsPerAddress =
        number("MaxWrongIdsPerAddress", o.limits.wrongIdsPerAddress, 0, 1000000);
    o.limits.wrongIds = number("MaxWrongIds", o.limits.wrongIds, 0, 100000000);
    o.limits.wrongIdWindowSeconds =
        number("WrongIdWindow", o.limits.wrongIdWindowSeconds, 1, 86400);
    o.limits.wrongIdDelayMs = number("WrongIdDelay", o.limits.wrongIdDelayMs, 0, 60000);
    o.limits.wrongIdMaxDelayMs = number("WrongIdMaxDelay", o.limits.wrongIdMaxDelayMs, 0, 60000);
    o.maxLineLength = static_cast<size_t>(
        number("MaxLineLength", static_cast<long>(o.maxLineLength), 1024, 10 * 1024 * 1024));
    // The file counts seconds and the field milliseconds, so the default 3600000 becomes the
    // fallback 3600 and is multiplied back. The bound of seven days gives 604800000 ms; a bound
    // above 2147483 s would overflow a 32-bit int.
    o.idleTimeoutMs = number("IdleTimeout", o.idleTimeoutMs / 1000, 0, 86400 * 7) * 1000;
    o.firstCommandTimeoutMs =
        number("FirstCommandTimeout", o.firstCommandTimeoutMs / 1000, 0, 3600) * 1000;
    o.idLifetimeSeconds =
        number("IdLifetime", static_cast<long>(o.idLifetimeSeconds), 0, 86400 * 365);
    o.maxIdsPerConnection = number("MaxIdsPerConnection", o.maxIdsPerConnection, 0, 100000);
    o.maxIdsPerAddress = number("MaxIdsPerAddress", o.maxIdsPerAddress, 0, 1000000);
    // Days in the file, seconds in the field. The cast comes before the multiplication because
    // 36500 days are 3153600000 s, more than a 32-bit int holds.
    o.recordRetentionSeconds =
        static_cast<int64_t>(number(
            "RecordRetention", static_cast<long>(o.recordRetentionSeconds / 86400), 0, 36500)) *
        86400;
    o.reportRows = static_cast<size_t>(number("ReportRows", static_cast<long>(o.reportRows), 1, 100000));
    // One key sets two things: "debug" also turns on the traffic log, which the other levels leave
    // off as defaults() has it.
    const std::string level = text("LogLevel", "info");
    if (level == "debug") {
        s.verbosity = LogPriority::Debug;
        o.logTraffic = true;
    } else if (level == "info") {
        s.verbosity = LogPriority::Info;
    } else if (level == "warning") {
        s.verbosity = LogPriority::Warning;
    } else {
        throw util::Error(path + ": LogLevel is debug, info or warning");
    }
    s.journal = ini.readBool(kSection, "Journal", true);
    return s;
}

}  // namespace servers
