#include "core/broker/Configuration.h"

#include "core/BuildConfig.h"
#include "core/broker/Scrambler.h"
#include "core/platform/Files.h"
#include "core/util/Errors.h"
#include "core/util/IniFile.h"

namespace broker {

namespace {

// The system-wide and the per-user file as one: a key of the per-user file replaces the same
// key of the system file.
class LayeredIni {
public:
    LayeredIni(const std::string& systemFile, const std::string& userFile)
        : m_system(systemFile), m_user(userFile) {}

    std::string readString(const char* key, const std::string& fallback) const {
        return m_user.readString(kConfigSection, key,
                                 m_system.readString(kConfigSection, key, fallback));
    }
    int readInteger(const char* key, int fallback) const {
        return m_user.readInteger(kConfigSection, key,
                                  m_system.readInteger(kConfigSection, key, fallback));
    }
    bool readBool(const char* key, bool fallback) const {
        return m_user.readBool(kConfigSection, key,
                               m_system.readBool(kConfigSection, key, fallback));
    }

    std::vector<std::string> warnings() const {
        std::vector<std::string> texts;
        for (const util::IniFile* ini : {&m_system, &m_user}) {
            for (const util::IniFile::Misplaced& m : ini->keysOutside(kConfigSection))
                texts.push_back("The key \"" + m.key + "\" in " + ini->path() + " line " +
                                std::to_string(m.line) +
                                " is ignored: it is outside the section [" + kConfigSection +
                                "]. Put it below the line [" + kConfigSection + "].");
        }
        return texts;
    }

private:
    const util::IniFile m_system, m_user;
};

Configuration read(const LayeredIni& ini, bool controlKeyHeld) {
    Configuration c;
    c.configuredHost = ini.readString("Host", "");
    const int port = ini.readInteger("Port", 5555);
    if (port > 0 && port <= 65535) c.defaultPort = port;
    c.brokerKeyPath = ini.readString("BrokerKey", "");
    c.logLevelSetting = ini.readInteger("Log", 0);
    c.autoScaling = ini.readBool("AutoScaling", true);
    c.localInputEnabled = ini.readBool("LocalInputEnabled", true);
    c.disableKeyDetection = ini.readBool("DisableKeyDetection", controlKeyHeld);
    c.colorDepth = ini.readInteger("Color", 256);
    c.preferredEncodingSetting = ini.readInteger("Encoding", -1);
    c.useOwnRepeaterOnly = ini.readInteger("UseOwnRepeaterOnly", 0) == 1;
    c.enableDriver = ini.readInteger("EnableDriver", 1) == 1;
    c.ownRepeaterHost = ini.readString("Repeater", "");
    if (c.ownRepeaterHost == "...") c.ownRepeaterHost.clear();
    const std::string storedKey = ini.readString("RepeaterKey", "");
    c.ownRepeaterKey = storedKey.empty() ? "" : scrambleText("D", "", storedKey, false, false);
    return c;
}

}  // namespace

Configuration Configuration::load(const std::string& folder, bool controlKeyHeld,
                                  const std::string& systemFile) {
    const LayeredIni ini(systemFile, folder + kConfigFileName);
    Configuration c = read(ini, controlKeyHeld);
    c.systemFile = systemFile;
    c.warnings = ini.warnings();
    return c;
}

std::string Configuration::brokerPublicKeyPem() const {
    if (brokerKeyPath.empty()) return build_config::kBrokerPublicKeyPem;
    std::string text;
    try {
        text = platform::readWholeFile(brokerKeyPath);
    } catch (const util::Error&) {
    }
    if (text.empty()) throw util::Error("Cannot read the broker key file " + brokerKeyPath);
    return text;
}

void Configuration::saveSettings(const std::string& folder) const {
    util::IniFile ini(folder + kConfigFileName);
    const util::IniFile systemIni(systemFile);
    const Configuration system = read(LayeredIni(systemFile, ""), false);
    const char* s = kConfigSection;
    auto write = [&](const char* key, const std::string& value, bool sameAsSystem) {
        if (sameAsSystem && !systemFile.empty() && systemIni.value(s, key) && !ini.value(s, key))
            return;
        ini.writeString(s, key, value);
    };
    write("AutoScaling", autoScaling ? "1" : "0", autoScaling == system.autoScaling);
    write("Color", std::to_string(colorDepth), colorDepth == system.colorDepth);
    write("Repeater", ownRepeaterHost, ownRepeaterHost == system.ownRepeaterHost);
    write("RepeaterKey",
          ownRepeaterKey.empty() ? "" : scrambleText("E", "", ownRepeaterKey, false, false),
          ownRepeaterKey == system.ownRepeaterKey);
    ini.save();
}

}  // namespace broker
