// Name resolution, injected so that host selection can be tested with scripted answers.
#pragma once

#include <string>

namespace net {

class Resolver {
public:
    virtual ~Resolver() = default;
    // The first address of the given family as text, "0" when the name does not resolve,
    // and "" for an empty name, a name containing a blank, or an IPv6 answer that is an
    // IPv4-mapped address ("::FFFF:...").
    virtual std::string resolveHost(const std::string& name, bool ipv6) = 0;
};

class SystemResolver : public Resolver {
public:
    std::string resolveHost(const std::string& name, bool ipv6) override;
};

}  // namespace net
