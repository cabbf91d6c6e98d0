// The program's configuration file "tarnwick.ini" (section "Tarnwick") in the per-user
// folder: every key with its default, read once at start; the settings window writes its
// part back. The own repeater's key is stored scrambled in the decimal-list form.
// Not thread-safe: used by the UI thread.
#pragma once

#include <string>

namespace broker {

struct Configuration {
    std::string configuredHost;            // "Host": broker host replacing the built-in list
    int defaultPort = 5555;             // "Port", used only when greater than 0
    std::string brokerKeyPath;     // "BrokerKey": PEM public key replacing the built-in one
    int logLevelSetting = 0;               // "Log"
    bool autoScaling = true;         // "AutoScaling"
    bool localInputEnabled = true;   // "LocalInputEnabled"
    bool disableKeyDetection = false;  // "DisableKeyDetection"
    int colorDepth = 256;                // "Color": 256, 64, 8, 4 or 0
    int preferredEncodingSetting = -1;              // "Encoding": -1 is the viewer's default
    bool useOwnRepeaterOnly = false;     // "UseOwnRepeaterOnly" = 1
    bool enableDriver = true;       // "EnableDriver" = 1
    std::string ownRepeaterHost;        // "Repeater"; "..." counts as empty
    std::string ownRepeaterKey;         // "RepeaterKey", clear text in memory

    // Reads folder + "tarnwick.ini" in the fixed key order; a missing file or key gives the
    // default. controlKeyHeld is the default of "DisableKeyDetection".
    static Configuration load(const std::string& folder, bool controlKeyHeld);

    // The broker's public key: the file named by "BrokerKey" when set, else the built-in key.
    // Throws util::Error "Cannot read the broker key file " + path.
    std::string brokerPublicKeyPem() const;

    // Writes the keys the settings window owns ("AutoScaling", "Color", "Repeater",
    // "RepeaterKey"), keeping every other line of the file. Mode 0600. Throws util::Error.
    void saveSettings(const std::string& folder) const;
};

inline constexpr const char* kConfigFileName = "tarnwick.ini";
inline constexpr const char* kConfigSection = "Tarnwick";

}  // namespace broker
