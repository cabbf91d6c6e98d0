// The capabilities of one Tight capability table: the ones this client knows, and the codes
// the server announced that matched a known entry, in the order it announced them. Used by
// the handshake task only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/rfb/CapabilityInfo.h"

namespace rfb {

class CapabilityList {
public:
    // Registers a known capability; a second one with the same code replaces the first.
    void add(std::unique_ptr<CapabilityInfo> capinfo);
    void add(int32_t code, const std::string& vendor, const std::string& name,
             const std::string& desc);

    bool isKnown(int32_t code) const;
    // nullptr for an unknown code.
    const CapabilityInfo* getInfo(int32_t code) const;
    // Empty for an unknown code.
    std::string getDescription(int32_t code) const;

    // Enables the known entry with other's code when it equals other (vendor and name too) and
    // appends the code to orderedList; an entry is listed once however often it is offered.
    // Returns whether the entry is enabled now.
    bool enable(const CapabilityInfo& other);
    bool isEnabled(int32_t code) const;
    int32_t numEnabled() const { return static_cast<int32_t>(orderedList.size()); }
    // The idx-th enabled code, from 0. Throws util::Error "Capability index out of range".
    int32_t getByOrder(int32_t idx) const;

    std::map<int32_t, std::unique_ptr<CapabilityInfo>> infoMap;
    std::vector<int32_t> orderedList;
};

}  // namespace rfb
