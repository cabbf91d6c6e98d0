// The servers' limits per source address and overall: connections, lines, wrong IDs.
#include "AddressLimits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using servers::AddressLimits;
using WrongIds = servers::AddressLimits::WrongIds;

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

// Each wrong answer to an address waits twice the one before, up to the longest wait; another
// address starts from the first wait. Past its bound the address is refused; past the overall
// bound every address is.
TEST(AddressLimitsTest, WrongIdsWaitLongerEachTimeAndAreBounded) {
    servers::LimitSettings s;
    s.wrongIdsPerAddress = 6;
    s.wrongIds = 8;
    s.wrongIdDelayMs = 250;
    s.wrongIdMaxDelayMs = 3000;
    AddressLimits limits(s);
    std::vector<long> waits;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(limits.checkWrongIds("a"), WrongIds::Allowed);
        waits.push_back(static_cast<long>(limits.addWrongId("a").count()));
    }
    EXPECT_EQ(waits, (std::vector<long>{250, 500, 1000, 2000, 3000}));
    EXPECT_EQ(limits.addWrongId("b").count(), 250);
    limits.addWrongId("a");
    EXPECT_EQ(limits.checkWrongIds("a"), WrongIds::TooManyFromAddress);
    EXPECT_EQ(limits.checkWrongIds("b"), WrongIds::Allowed);
    limits.addWrongId("c");
    EXPECT_EQ(limits.checkWrongIds("b"), WrongIds::TooMany);
}

// The wrong answers are kept for 4096 addresses at most: past that, the address answered
// longest ago is forgotten first.
TEST(AddressLimitsTest, WrongIdTableForgetsTheOldestAddressPastItsBound) {
    servers::LimitSettings s;
    s.wrongIdsPerAddress = 1;
    AddressLimits limits(s);
    limits.addWrongId("first");
    EXPECT_EQ(limits.checkWrongIds("first"), WrongIds::TooManyFromAddress);
    for (int i = 0; i < 4096; ++i) limits.addWrongId("10.1." + std::to_string(i));
    EXPECT_EQ(limits.checkWrongIds("first"), WrongIds::Allowed);
    EXPECT_EQ(limits.checkWrongIds("10.1.1"), WrongIds::TooManyFromAddress);
    EXPECT_EQ(limits.checkWrongIds("10.1.4095"), WrongIds::TooManyFromAddress);
}

}  // namespace
