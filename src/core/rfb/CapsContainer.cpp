/*
 * Matches offered capabilities against a table of registered ones and remembers the accepted codes
 * in order. add fills infoMap, enable marks an entry and extends orderedList, and the remaining
 * methods only read these two, so registration has to come before the offers.
 */
#include "core/rfb/CapsContainer.h"

#include "core/util/Errors.h"

void TCapsContainer::add(std::unique_ptr<TCapabilityInfo> capinfo) {
    const int32_t code = capinfo->getCode();
    infoMap[code] = std::move(capinfo);
}

void TCapsContainer::add(int32_t code, const std::string& vendor, const std::string& name,
                         const std::string& desc) {
    add(std::make_unique<TCapabilityInfo>(code, vendor, name, desc));
}

bool TCapsContainer::isKnown(int32_t code) const { return infoMap.contains(code); }

const TCapabilityInfo* TCapsContainer::getInfo(int32_t code) const {
    const auto it = infoMap.find(code);
    // The pointer is borrowed from the map entry; adding another capability under the same code
    // replaces that entry.
    return it == infoMap.end() ? nullptr : it->second.get();
}

std::string TCapsContainer::getDescription(int32_t code) const {
    const TCapabilityInfo* info = getInfo(code);
    return info ? info->getDescription() : std::string();
}

bool TCapsContainer::enable(const TCapabilityInfo& other) {
    const auto it = infoMap.find(other.getCode());
    if (it == infoMap.end()) return false;
    TCapabilityInfo& known = *it->second;
    // The same code with a different signature is refused, and neither the flag nor orderedList
    // changes.
    if (!known.equals(other)) return false;
    // A server repeating an entry must not get it listed twice.
    if (!known.isEnabled()) orderedList.push_back(known.getCode());
    known.enable();
    return true;
}

bool TCapsContainer::isEnabled(int32_t code) const {
    const TCapabilityInfo* info = getInfo(code);
    return info != nullptr && info->isEnabled();
}

int32_t TCapsContainer::getByOrder(int32_t idx) const {
    // With two accepted codes, idx 0 and 1 pass, while -1 and 2 throw.
    if (idx < 0 || static_cast<size_t>(idx) >= orderedList.size()) {
        throw util::Error("Capability index out of range");
    }
    return orderedList[static_cast<size_t>(idx)];
}
