#include "core/rfb/CapabilityInfo.h"

namespace rfb {

CapabilityInfo::CapabilityInfo(int32_t code, const std::string& vendorSignature,
                               const std::string& nameSignature, const std::string& description)
    : code(code),
      vendorSignature(vendorSignature),
      nameSignature(nameSignature),
      description(description) {}

CapabilityInfo::CapabilityInfo(int32_t code, const std::vector<uint8_t>& vendorBytes,
                               const std::vector<uint8_t>& nameBytes)
    : code(code),
      vendorSignature(vendorBytes.begin(), vendorBytes.end()),
      nameSignature(nameBytes.begin(), nameBytes.end()) {}

bool CapabilityInfo::equals(const CapabilityInfo& other) const {
    return code == other.code && vendorSignature == other.vendorSignature &&
           nameSignature == other.nameSignature;
}

bool CapabilityInfo::enableIfEquals(const CapabilityInfo& other) {
    if (equals(other)) enable();
    return enabled;
}

}  // namespace rfb
