// The program's configuration: the system-wide file (/etc/lumora/lumora.conf, set by an
// administrator for every user) and then the per-user file "tarnwick.ini", whose keys win.
// Both hold their keys in the section "Tarnwick"; keys elsewhere are ignored with a warning.
// Read once at start; the settings window writes its part back to the per-user file. The own
// repeater's key is stored scrambled in the decimal-list form.
// Not thread-safe: used by the UI thread.
#pragma once

#include <string>
#include <vector>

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

    // The system-wide file load() read ("" for none), so that saving leaves its values to it.
    std::string systemFile;
    // One text per key outside the section "Tarnwick" in either file, naming the file, the
    // line and the key; the caller shows them (log and standard error).
    std::vector<std::string> warnings;

    // Reads systemFile (when not empty) and then folder + "tarnwick.ini" in the fixed key
    // order; a key of the per-user file replaces the same key of the system file, and a key in
    // neither (or a missing file) gives the default. controlKeyHeld is the default of
    // "DisableKeyDetection".
    static Configuration load(const std::string& folder, bool controlKeyHeld,
                              const std::string& systemFile = "");

    // The broker's public key: the file named by "BrokerKey" when set, else the built-in key.
    // Throws util::Error "Cannot read the broker key file " + path.
    std::string brokerPublicKeyPem() const;

    // Writes the keys the settings window owns ("AutoScaling", "Color", "Repeater",
    // "RepeaterKey") to the per-user file, keeping every other line of it. A key the per-user
    // file lacks is not written while its value is the system file's, so that a later change
    // there still reaches this user. Mode 0600. Throws util::Error.
    void saveSettings(const std::string& folder) const;
};

inline constexpr const char* kConfigFileName = "tarnwick.ini";
inline constexpr const char* kConfigSection = "Tarnwick";

}  // namespace broker
