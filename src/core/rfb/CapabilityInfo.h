// One Tight protocol capability (security type, tunnel, message or encoding): a code with a
// 4-character vendor and an 8-character name signature. Plain value-like class; used by the
// handshake task only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rfb {

class CapabilityInfo {
public:
    CapabilityInfo(int32_t capabilityCode, const std::string& vendor, const std::string& name,
                   const std::string& text);
    // As received: the signature bytes are taken as UTF-8 text; the description stays empty.
    CapabilityInfo(int32_t capabilityCode, const std::vector<uint8_t>& vendorBytes,
                   const std::vector<uint8_t>& nameBytes);

    int32_t getCode() const { return code; }
    const std::string& getDescription() const { return description; }
    bool isEnabled() const { return enabled; }
    void enable() { enabled = true; }
    // Code, vendor and name all equal; the description and the enabled flag do not count.
    bool equals(const CapabilityInfo& other) const;
    // Enables this capability when other equals it; returns enabled.
    bool enableIfEquals(const CapabilityInfo& other);

    int32_t code;
    std::string vendorSignature;
    std::string nameSignature;
    std::string description;
    bool enabled = false;
};

}  // namespace rfb
