/*
 * Builds capability entries from text or raw signature bytes and compares them by code and both
 * signatures, so that a known entry can be switched on by a matching one.
 */
#include "core/rfb/CapabilityInfo.h"

namespace rfb {

CapabilityInfo::CapabilityInfo(int32_t capabilityCode, const std::string& vendor,
                               const std::string& name, const std::string& text)
    : code(capabilityCode), vendorSignature(vendor), nameSignature(name), description(text) {}

CapabilityInfo::CapabilityInfo(int32_t capabilityCode, const std::vector<uint8_t>& vendorBytes,
                               const std::vector<uint8_t>& nameBytes)
    : code(capabilityCode),
      vendorSignature(vendorBytes.begin(), vendorBytes.end()),
      nameSignature(nameBytes.begin(), nameBytes.end()) {}

bool CapabilityInfo::equals(const CapabilityInfo& other) const {
    return code == other.code && vendorSignature == other.vendorSignature &&
           nameSignature == other.nameSignature;
}

// A mismatch leaves the flag as it was, so true may stem from an earlier match or enable() call.
bool CapabilityInfo::enableIfEquals(const CapabilityInfo& other) {
    if (equals(other)) enable();
    return enabled;
}

}  // namespace rfb
