#include "core/rfb/CapabilityInfo.h"

TCapabilityInfo::TCapabilityInfo(int32_t code, const std::string& vendorSignature,
                                 const std::string& nameSignature, const std::string& description)
    : code(code),
      vendorSignature(vendorSignature),
      nameSignature(nameSignature),
      description(description) {}

TCapabilityInfo::TCapabilityInfo(int32_t code, const std::vector<uint8_t>& vendorBytes,
                                 const std::vector<uint8_t>& nameBytes)
    : code(code),
      vendorSignature(vendorBytes.begin(), vendorBytes.end()),
      nameSignature(nameBytes.begin(), nameBytes.end()) {}

bool TCapabilityInfo::equals(const TCapabilityInfo& other) const {
    return code == other.code && vendorSignature == other.vendorSignature &&
           nameSignature == other.nameSignature;
}

bool TCapabilityInfo::enableIfEquals(const TCapabilityInfo& other) {
    if (equals(other)) enable();
    return enabled;
}
