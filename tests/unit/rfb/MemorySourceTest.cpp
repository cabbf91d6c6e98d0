#include <gtest/gtest.h>

#include <vector>

#include "core/rfb/MemorySource.h"
#include "support/TestSupport.h"

namespace {

using testing_support::thrownMessage;

// Reads and loans take the bytes in order; a short read takes nothing and says so.
TEST(MemorySourceTest, ServesItsBytesInOrderByCopyOrLoan) {
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6};
    rfb::MemorySource in(bytes);
    EXPECT_EQ(in.bytesAtHand(1), 6u);
    uint8_t two[2] = {};
    in.readExact(two, 2);
    EXPECT_EQ(two[0], 1);
    EXPECT_EQ(two[1], 2);
    const uint8_t* lent = in.borrow(3);
    ASSERT_EQ(lent, bytes.data() + 2);
    EXPECT_EQ(in.remaining(), 1u);
    EXPECT_EQ(in.borrow(2), nullptr);
    EXPECT_EQ(thrownMessage([&] { in.readExact(two, 2); }), "End of data");
    EXPECT_EQ(in.remaining(), 1u);
    in.readExact(two, 1);
    EXPECT_EQ(two[0], 6);
    EXPECT_EQ(in.bytesAtHand(1), 0u);
    in.rewind();
    EXPECT_EQ(in.remaining(), 6u);
}

}  // namespace
