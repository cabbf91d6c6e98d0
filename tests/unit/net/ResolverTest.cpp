#include <gtest/gtest.h>

#include "core/net/Resolver.h"

namespace {

TEST(ResolverTest, ResolvesNamesAndLiteralsOfTheAskedFamily) {
    struct Case {
        const char* name;
        bool ipv6;
        const char* answer;
    };
    // Literals and the local host name only: no test asks a name server.
    const Case cases[] = {
        {"127.0.0.1", false, "127.0.0.1"},
        {"localhost", false, "127.0.0.1"},
        {"::1", true, "::1"},
        {"127.0.0.1", true, "0"},  // does not resolve as IPv6
        {"::1", false, "0"},
        {"::ffff:127.0.0.1", true, ""},  // IPv4-mapped: no IPv6 address
        {"::FFFF:10.1.2.3", true, ""},
        {"", false, ""},
        {"bro ker", false, ""},
        {"bro ker", true, ""},
    };
    net::SystemResolver resolver;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.ipv6 ? " v6" : " v4"));
        EXPECT_EQ(resolver.resolveHost(c.name, c.ipv6), c.answer);
    }
}

}  // namespace
