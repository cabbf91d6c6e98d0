// The repeater's configuration file: INI, section [Repeater], read with the program's INI
// reader. Keys and their defaults are listed in packaging/server/repeater.conf and
// lumora-repeater(1).
#pragma once

#include <string>
#include <vector>

#include "Repeater.h"
#include "ServerLog.h"

namespace servers {

inline constexpr const char* kDefaultRepeaterConfig = "/etc/lumora/repeater.conf";

struct RepeaterSettings {
    RepeaterOptions options;
    LogPriority verbosity = LogPriority::Info;
    bool journal = true;

    // The installed server's defaults (the in-process test repeater keeps RepeaterOptions' own).
    static RepeaterOptions defaults();
};

// Throws util::Error naming the file, the key and what is wrong with its value.
RepeaterSettings readRepeaterConfig(const std::string& path);

// The repeater's names from a comma-separated list (Names=, --names), each trimmed; empty
// entries are left out.
std::vector<std::string> parseRepeaterNames(const std::string& list);

}  // namespace servers
