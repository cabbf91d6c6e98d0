// The servers' limits per source address and overall.
#include "AddressLimits.h"

#include <gtest/gtest.h>

namespace {

using servers::AddressLimits;

TEST(AddressLimitsTest, ConnectionsArePerAddressAndOverall) {
    AddressLimits limits({2, 3, 50, 2000});
    EXPECT_EQ(limits.admit("10.0.0.1"), AddressLimits::Admission::Admitted);
    EXPECT_EQ(limits.admit("10.0.0.1"), AddressLimits::Admission::Admitted);
    EXPECT_EQ(limits.admit("10.0.0.1"), AddressLimits::Admission::TooManyFromAddress);
    EXPECT_EQ(limits.admit("10.0.0.2"), AddressLimits::Admission::Admitted);
    EXPECT_EQ(limits.admit("10.0.0.3"), AddressLimits::Admission::TooMany);
    limits.release("10.0.0.1");
    EXPECT_EQ(limits.connectionsFrom("10.0.0.1"), 1);
    EXPECT_EQ(limits.admit("10.0.0.3"), AddressLimits::Admission::Admitted);
}

// A burst of twice the rate, then refusals; another address keeps its own bucket; closing and
// reconnecting does not refill it; a refused line costs the overall bucket nothing.
TEST(AddressLimitsTest, LinesAreTokenBucketsThatReconnectingDoesNotRefill) {
    AddressLimits limits({10, 100, 5, 12});
    ASSERT_EQ(limits.admit("a"), AddressLimits::Admission::Admitted);
    int taken = 0;
    while (limits.takeLine("a") && taken < 100) ++taken;
    EXPECT_EQ(taken, 10);
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(limits.takeLine("a"));
    limits.release("a");
    ASSERT_EQ(limits.admit("a"), AddressLimits::Admission::Admitted);
    EXPECT_FALSE(limits.takeLine("a")) << "a new connection starts with the address's bucket";
    // The overall bucket (burst 24) lost only the ten lines taken.
    int others = 0;
    for (const char* address : {"b", "c"})
        while (limits.takeLine(address) && others < 100) ++others;
    EXPECT_EQ(others, 14);
}

}  // namespace
