/*
 * Checks the conversion between typed subnet text and an address with a mask, in both directions.
 * Parsing is tried with accepted spellings and with refused ones, where the exact sentence of the
 * error matters, and printing turns a mask back into a prefix length.
 */
#include "app/client/SubnetCIDR.h"
#include "routing/HelperError.h"

#include <gtest/gtest.h>

namespace tarnvik {
namespace {

TEST(SubnetCIDR, ParsesTypedSubnets) {
    // Space around the text is dropped, and the prefix may carry a plus sign or leading zeros. The
    // last literal is split because a hex escape would otherwise swallow the digits after it.
    struct Case {
        std::string text, address, mask;
    } cases[] = {
        {"  10.0.0.0/8\n", "10.0.0.0", "255.0.0.0"},
        {"10.0.0.0/+8", "10.0.0.0", "255.0.0.0"},
        {"10.0.0.0/0000000000000000000008", "10.0.0.0", "255.0.0.0"},
        {"10.1.0.0/16", "10.1.0.0", "255.255.0.0"},
        {"172.16.5.4/32", "172.16.5.4", "255.255.255.255"},
        {"0.0.0.0/1", "0.0.0.0", "128.0.0.0"},
        {"\xE2\x80\x83" "192.168.205.0/24\t", "192.168.205.0", "255.255.255.0"},
    };
    for (const auto& c : cases) {
        Subnet subnet = parseCIDR(c.text);
        EXPECT_EQ(subnet.address, c.address) << c.text;
        EXPECT_EQ(subnet.mask, c.mask) << c.text;
    }
}

TEST(SubnetCIDR, RefusesOtherText) {
    const std::string shape = "Enter an IPv4 subnet such as 192.168.205.0/24.";
    const std::string host = "Use the network address, for example 192.168.205.0/24, rather than a host address.";
    struct Case {
        std::string text, error;
    } cases[] = {
        {"10.0.0.0/0", shape},  {"10.0.0.0/33", shape},     {"10.0.0.0/", shape},
        {"10.0.0.0/x", shape},  {"10.0.0.0", shape},        {"10.0.0.0/8/8", shape},
        {"/8", shape},          {"10.0.0.0 /8", shape},     {"10.0.0.0/-8", shape},
        {"10.0.0/8", shape},    {"10.0.0.0/ 8", shape},     {"10.0.0.0/99999999999999999999", shape},
        {"", shape},            {"10.0.0.1/8", host},       {"192.168.205.1/24", host},
    };
    for (const auto& c : cases) {
        try {
            parseCIDR(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const HelperError& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.text;
        }
    }
}

TEST(SubnetCIDR, PrintsThePrefixLength) {
    EXPECT_EQ(cidr({"10.0.0.0", "255.0.0.0"}), "10.0.0.0/8");
    EXPECT_EQ(cidr({"192.168.205.0", "255.255.255.0"}), "192.168.205.0/24");
    // Only the mask is computed with; the address is printed as it was given, leading zero
    // included.
    EXPECT_EQ(cidr({"010.0.0.0", "255.255.255.255"}), "010.0.0.0/32");
}

} // namespace
} // namespace tarnvik
