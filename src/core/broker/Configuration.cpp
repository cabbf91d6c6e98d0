#include "core/broker/Configuration.h"

#include <fstream>
#include <sstream>

#include "core/BuildConfig.h"
#include "core/broker/BrokerText.h"
#include "core/util/Errors.h"
#include "core/util/IniFile.h"

namespace broker {

Configuration Configuration::load(const std::string& folder, bool controlKeyHeld) {
    const util::IniFile ini(folder + kConfigFileName);
    const char* s = kConfigSection;
    Configuration c;
    c.reg_host = ini.readString(s, "Host", "");
    const int port = ini.readInteger(s, "Port", 5555);
    if (port > 0 && port <= 65535) c.def_port = port;
    c.broker_key_path = ini.readString(s, "BrokerKey", "");
    c.log_level = ini.readInteger(s, "Log", 0);
    c.autoscaling = ini.readBool(s, "AutoScaling", true);
    c.localinputenabled = ini.readBool(s, "LocalInputEnabled", true);
    c.disable_key_detection = ini.readBool(s, "DisableKeyDetection", controlKeyHeld);
    c.vcolor = ini.readInteger(s, "Color", 256);
    c.vencoding = ini.readInteger(s, "Encoding", -1);
    c.csak_sajat_rep = ini.readInteger(s, "UseOwnRepeaterOnly", 0) == 1;
    c.enable_driver = ini.readInteger(s, "EnableDriver", 1) == 1;
    c.reg_repeater = ini.readString(s, "Repeater", "");
    if (c.reg_repeater == "...") c.reg_repeater.clear();
    const std::string storedKey = ini.readString(s, "RepeaterKey", "");
    c.reg_rep_key = storedKey.empty() ? "" : titkosit("D", "", storedKey, false, false);
    return c;
}

std::string Configuration::brokerPublicKeyPem() const {
    if (broker_key_path.empty()) return build_config::kBrokerPublicKeyPem;
    std::ifstream in(broker_key_path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || text.str().empty()) throw util::Error("Cannot read the broker key file " + broker_key_path);
    return text.str();
}

void Configuration::saveSettings(const std::string& folder) const {
    util::IniFile ini(folder + kConfigFileName);
    const char* s = kConfigSection;
    ini.writeBool(s, "AutoScaling", autoscaling);
    ini.writeInteger(s, "Color", vcolor);
    ini.writeString(s, "Repeater", reg_repeater);
    ini.writeString(s, "RepeaterKey",
                    reg_rep_key.empty() ? "" : titkosit("E", "", reg_rep_key, false, false));
    ini.save();
}

}  // namespace broker
