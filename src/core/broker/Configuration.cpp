/*
 * Fills a Configuration from the ini file's section, supplies the broker's public key and writes
 * back the four keys the settings window owns. load turns stored text into ready values, so the
 * other methods work on plain fields and only brokerPublicKeyPem opens a further file. The
 * repeater key passes through scrambleText with "D" on reading and "E" on writing; the remaining
 * arguments must stay the same in both calls.
 */
#include "core/broker/Configuration.h"

#include <fstream>
#include <sstream>

#include "core/BuildConfig.h"
#include "core/broker/Scrambler.h"
#include "core/util/Errors.h"
#include "core/util/IniFile.h"

namespace broker {

Configuration Configuration::load(const std::string& folder, bool controlKeyHeld) {
    const util::IniFile ini(folder + kConfigFileName);
    const char* s = kConfigSection;
    Configuration c;
    c.configuredHost = ini.readString(s, "Host", "");
    const int port = ini.readInteger(s, "Port", 5555);
    // A port such as 0 or 70000 is dropped, and the field keeps its initial 5555.
    if (port > 0 && port <= 65535) c.defaultPort = port;
    c.brokerKeyPath = ini.readString(s, "BrokerKey", "");
    c.logLevelSetting = ini.readInteger(s, "Log", 0);
    c.autoScaling = ini.readBool(s, "AutoScaling", true);
    c.localInputEnabled = ini.readBool(s, "LocalInputEnabled", true);
    // The held key matters only when the file has no value of its own.
    c.disableKeyDetection = ini.readBool(s, "DisableKeyDetection", controlKeyHeld);
    c.colorDepth = ini.readInteger(s, "Color", 256);
    c.preferredEncodingSetting = ini.readInteger(s, "Encoding", -1);
    c.useOwnRepeaterOnly = ini.readInteger(s, "UseOwnRepeaterOnly", 0) == 1;
    c.enableDriver = ini.readInteger(s, "EnableDriver", 1) == 1;
    c.ownRepeaterHost = ini.readString(s, "Repeater", "");
    // Left in place, "..." would pass chooseRepeater's test for a non-empty host and be probed.
    if (c.ownRepeaterHost == "...") c.ownRepeaterHost.clear();
    const std::string storedKey = ini.readString(s, "RepeaterKey", "");
    c.ownRepeaterKey = storedKey.empty() ? "" : scrambleText("D", "", storedKey, false, false);
    return c;
}

std::string Configuration::brokerPublicKeyPem() const {
    if (brokerKeyPath.empty()) return build_config::kBrokerPublicKeyPem;
    std::ifstream in(brokerKeyPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A failed open shows in the stream's state, an empty file only in the empty text.
    if (!in || text.str().empty())
        throw util::Error("Cannot read the broker key file " + brokerKeyPath);
    return text.str();
}

void Configuration::saveSettings(const std::string& folder) const {
    util::IniFile ini(folder + kConfigFileName);
    const char* s = kConfigSection;
    ini.writeBool(s, "AutoScaling", autoScaling);
    ini.writeInteger(s, "Color", colorDepth);
    ini.writeString(s, "Repeater", ownRepeaterHost);
    ini.writeString(
        s, "RepeaterKey",
        ownRepeaterKey.empty() ? "" : scrambleText("E", "", ownRepeaterKey, false, false));
    ini.save();
}

}  // namespace broker
