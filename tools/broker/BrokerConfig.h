// The broker's configuration file: INI, section [Broker], read with the program's INI reader.
// Keys and their defaults are listed in packaging/server/broker.conf and lumora-broker(8).
#pragma once

#include <string>

#include "Broker.h"
#include "ConfigValues.h"
#include "ServerLog.h"

namespace servers {

inline constexpr const char* kDefaultBrokerConfig = "/etc/lumora/broker.conf";

struct BrokerSettings {
    BrokerOptions options = defaults();
    LogPriority verbosity = LogPriority::Info;
    bool journal = true;

    // The installed server's defaults (the in-process test broker keeps BrokerOptions' own).
    static BrokerOptions defaults();
};

// Throws util::Error naming the file, the key and what is wrong with its value.
BrokerSettings readBrokerConfig(const std::string& path);

}  // namespace servers
