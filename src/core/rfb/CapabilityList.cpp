/*
 * Keeps known capabilities in a map by code and records in orderedList the codes that matching
 * offers switched on. Known entries must be added first, because enable refuses a code the map
 * lacks. Queries by code go through the map, while getByOrder reads the accepted codes in their
 * order of arrival.
 */
#include "core/rfb/CapabilityList.h"

#include "core/util/Errors.h"

namespace rfb {

void CapabilityList::add(std::unique_ptr<CapabilityInfo> capinfo) {
    // The code is read before the move, which leaves capinfo null. capinfo must not be null on
    // entry.
    const int32_t code = capinfo->getCode();
    infoMap[code] = std::move(capinfo);
}

void CapabilityList::add(int32_t code, const std::string& vendor, const std::string& name,
                         const std::string& desc) {
    add(std::make_unique<CapabilityInfo>(code, vendor, name, desc));
}

bool CapabilityList::isKnown(int32_t code) const { return infoMap.contains(code); }

const CapabilityInfo* CapabilityList::getInfo(int32_t code) const {
    const auto it = infoMap.find(code);
    return it == infoMap.end() ? nullptr : it->second.get();
}

std::string CapabilityList::getDescription(int32_t code) const {
    const CapabilityInfo* info = getInfo(code);
    return info ? info->getDescription() : std::string();
}

bool CapabilityList::enable(const CapabilityInfo& other) {
    const auto it = infoMap.find(other.getCode());
    if (it == infoMap.end()) return false;
    CapabilityInfo& known = *it->second;
    if (!known.equals(other)) return false;
    // A server repeating an entry must not get it listed twice.
    if (!known.isEnabled()) orderedList.push_back(known.getCode());
    // Must follow the isEnabled test: set earlier, the flag would keep the code out of
    // orderedList.
    known.enable();
    return true;
}

bool CapabilityList::isEnabled(int32_t code) const {
    const CapabilityInfo* info = getInfo(code);
    return info != nullptr && info->isEnabled();
}

int32_t CapabilityList::getByOrder(int32_t idx) const {
    if (idx < 0 || static_cast<size_t>(idx) >= orderedList.size()) {
        throw util::Error("Capability index out of range");
    }
    return orderedList[static_cast<size_t>(idx)];
}

}  // namespace rfb
