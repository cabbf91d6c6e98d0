/*
 * Looks up a host name with getaddrinfo for one address family and returns the first answer as
 * numeric text, using short marker strings instead of exceptions when there is no usable address.
 */
#include "core/net/Resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <memory>

namespace net {

std::string SystemResolver::resolveHost(const std::string& name, bool ipv6) {
    if (name.empty() || name.find(' ') != std::string::npos) return "";
    addrinfo hints{};
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return "0";
    // Frees the list on every return below; address points into it, so it has to outlive
    // inet_ntop().
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);

    // INET6_ADDRSTRLEN holds the longest IPv6 text and therefore any IPv4 text.
    char text[INET6_ADDRSTRLEN] = "";
    const void* address =
        found->ai_family == AF_INET6
            ? static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
    if (::inet_ntop(found->ai_family, address, text, sizeof text) == nullptr) return "0";
    // An IPv4 address in IPv6 clothing is no IPv6 route to the host.
    if (ipv6 && ::strncasecmp(text, "::ffff:", 7) == 0) return "";
    return text;
}

}  // namespace net
