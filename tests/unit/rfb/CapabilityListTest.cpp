/*
 * Checks how a list of known capabilities is matched against the entries a server offers. The
 * fixture registers three known entries, and received() builds offers without a description.
 * Passing an offer to enable() switches on the known entry it matches, and the tests then read the
 * result back by code and by order. A separate test covers the comparison inside a single
 * CapabilityInfo.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/rfb/CapabilityList.h"
#include "support/TestSupport.h"

namespace {

using testing_support::thrownMessage;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// As the handshake receives an entry: raw signature bytes, no description.
rfb::CapabilityInfo received(int32_t code, const std::string& vendor, const std::string& name) {
    return rfb::CapabilityInfo(code, bytes(vendor), bytes(name));
}

class CapabilityListTest : public ::testing::Test {
protected:
    // All three entries start out known but not enabled. One has a negative code, so a lookup that
    // treats codes as unsigned or as array indexes would fail.
    void SetUp() override {
        caps.add(1, "STDV", "NOAUTH__", "No authentication");
        caps.add(2, "STDV", "VNCAUTH_", "Standard VNC password authentication");
        caps.add(-223, "TGHT", "NEWFBSIZ", "Framebuffer size change");
    }
    rfb::CapabilityList caps;
};

TEST_F(CapabilityListTest, EnablesOnlyExactMatchesOfKnownEntries) {
    struct Case {
        const char* name;
        rfb::CapabilityInfo offer;
        bool enabled;
    };
    const Case cases[] = {
        {"exact", received(2, "STDV", "VNCAUTH_"), true},
        {"other vendor", received(1, "TGHT", "NOAUTH__"), false},
        {"other name", received(1, "STDV", "NOAUTH_X"), false},
        {"unknown code", received(5, "STDV", "VNCAUTH_"), false},
        {"negative code", received(-223, "TGHT", "NEWFBSIZ"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(caps.enable(c.offer), c.enabled);
        // The two near misses for code 1 must leave it disabled, and the unknown code 5 must not
        // be added by the attempt.
        EXPECT_EQ(caps.isEnabled(c.offer.getCode()), c.enabled);
    }
    // Only codes 2 and -223 matched in full.
    EXPECT_EQ(caps.numEnabled(), 2);
}

TEST_F(CapabilityListTest, KeepsTheServersOrderAndListsRepeatsOnce) {
    caps.enable(received(-223, "TGHT", "NEWFBSIZ"));
    caps.enable(received(2, "STDV", "VNCAUTH_"));
    // A repeat neither adds a second position nor moves the first one, so the count ends at 3
    // after four calls.
    caps.enable(received(-223, "TGHT", "NEWFBSIZ"));
    caps.enable(received(1, "STDV", "NOAUTH__"));
    ASSERT_EQ(caps.numEnabled(), 3);
    EXPECT_EQ(caps.getByOrder(0), -223);
    EXPECT_EQ(caps.getByOrder(1), 2);
    EXPECT_EQ(caps.getByOrder(2), 1);
    EXPECT_EQ(thrownMessage([&] { caps.getByOrder(3); }), "Capability index out of range");
    EXPECT_EQ(thrownMessage([&] { caps.getByOrder(-1); }), "Capability index out of range");
}

TEST_F(CapabilityListTest, AnswersForKnownAndUnknownCodes) {
    EXPECT_TRUE(caps.isKnown(2));
    EXPECT_FALSE(caps.isKnown(16));
    EXPECT_EQ(caps.getDescription(2), "Standard VNC password authentication");
    // An unknown code gives an empty description but a null info pointer, so callers of getInfo
    // have to check the result.
    EXPECT_EQ(caps.getDescription(16), "");
    EXPECT_EQ(caps.getInfo(16), nullptr);
    EXPECT_FALSE(caps.isEnabled(16));
}

TEST(CapabilityInfoTest, EqualityIgnoresDescriptionAndState) {
    rfb::CapabilityInfo known(7, "TGHT", "TIGHT___", "Tight encoding");
    rfb::CapabilityInfo offer = received(7, "TGHT", "TIGHT___");
    EXPECT_TRUE(known.equals(offer));
    // The offered name is one byte short, and the failed comparison must leave the entry disabled.
    EXPECT_FALSE(known.enableIfEquals(received(7, "TGHT", "TIGHT__")));
    EXPECT_TRUE(known.enableIfEquals(offer));
    EXPECT_TRUE(known.isEnabled());
    // Enabling changes the entry the method is called on, not the offer passed in.
    EXPECT_FALSE(offer.isEnabled());
}

}  // namespace
