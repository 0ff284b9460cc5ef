/*
 * Checks how IP addresses are written as text, read from text, compared and classified. FromGroups
 * builds addresses straight from numbers, so the formatting table does not depend on the parser.
 * The parse tables go the other way: ExpectParse reads a text and compares the result's ToString
 * with the expected text, so a change in formatting can also fail the parse tests. The remaining
 * tests cover equality, the link-local prefix and end point text, and they dereference parse
 * results directly, so their input texts have to be valid.
 */
#include "ZAVIPAddress.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <initializer_list>
#include <string>

namespace zav {
namespace {

// Writes each group high byte first, so 0x2001 becomes the bytes 0x20, 0x01. The index is not
// checked against the 16-byte array, so pass no more than eight groups; with fewer, the trailing
// bytes stay zero. A scope of 0 is what an address without a zone carries.
ZAVIPAddress FromGroups(std::initializer_list<uint16_t> groups, uint32_t scope = 0) {
    std::array<uint8_t, 16> bytes{};
    size_t i = 0;
    for (uint16_t g : groups) {
        bytes[i++] = static_cast<uint8_t>(g >> 8);
        bytes[i++] = static_cast<uint8_t>(g);
    }
    return ZAVIPAddress::FromIPv6(bytes, scope);
}

TEST(ZAVIPAddressTest, IPv6TextFollowsTheStandardFormAndTheEmbeddedIPv4Rules) {
    struct Case {
        const char* what;
        ZAVIPAddress address;
        const char* text;
    } cases[] = {
        {"any", FromGroups({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
        {"loopback", FromGroups({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {"trailing run", FromGroups({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
        {"lower case, no leading zeros", FromGroups({0x2001, 0xDB8, 0, 0, 0, 0, 0xABCD, 0x0F}),
         "2001:db8::abcd:f"},
        {"first of two equal runs", FromGroups({0x2001, 0xDB8, 0, 0, 1, 0, 0, 1}),
         "2001:db8::1:0:0:1"},
        {"longest run, not the first", FromGroups({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},
        {"one zero group stays", FromGroups({0x2001, 0xDB8, 0, 1, 1, 1, 1, 1}),
         "2001:db8:0:1:1:1:1:1"},
        {"no zero group", FromGroups({1, 2, 3, 4, 5, 6, 7, 8}), "1:2:3:4:5:6:7:8"},
        {"mapped", FromGroups({0, 0, 0, 0, 0, 0xFFFF, 0xC000, 0x0201}), "::ffff:192.0.2.1"},
        {"compatible", FromGroups({0, 0, 0, 0, 0, 0, 0xC000, 0x0201}), "::192.0.2.1"},
        {"translated", FromGroups({0, 0, 0, 0, 0xFFFF, 0, 0xC000, 0x0201}), "::ffff:0:192.0.2.1"},
        {"mapped with zero seventh group", FromGroups({0, 0, 0, 0, 0, 0xFFFF, 0, 1}), "::ffff:0:1"},
        {"compatible with zero seventh group", FromGroups({0, 0, 0, 0, 0, 0, 0, 0x0102}), "::102"},
        {"translated with zero seventh group", FromGroups({0, 0, 0, 0, 0xFFFF, 0, 0, 2}),
         "::ffff:0:0:2"},
        {"mapped prefix after a non-zero group",
         FromGroups({0, 0, 0, 1, 0, 0xFFFF, 0x0102, 0x0304}), "::1:0:ffff:102:304"},
        {"other fifth and sixth groups", FromGroups({0, 0, 0, 0, 1, 0xFFFF, 0x0102, 0x0304}),
         "::1:ffff:102:304"},
        {"isatap", FromGroups({0xFE80, 0, 0, 0, 0, 0x5EFE, 0xC000, 0x0201}),
         "fe80::5efe:192.0.2.1"},
        {"isatap, all else zero", FromGroups({0, 0, 0, 0, 0, 0x5EFE, 0, 0}), "::5efe:0.0.0.0"},
        {"isatap, no run", FromGroups({0x2001, 0xDB8, 1, 2, 0, 0x5EFE, 0x0A00, 1}),
         "2001:db8:1:2:0:5efe:10.0.0.1"},
        {"isatap, run of two among six", FromGroups({0x2001, 0, 0, 2, 0, 0x5EFE, 0x0A00, 1}),
         "2001::2:0:5efe:10.0.0.1"},
        {"scope", FromGroups({0xFE80, 0, 0, 0, 0, 0, 0, 1}, 3), "fe80::1%3"},
        {"scope after embedded IPv4",
         FromGroups({0, 0, 0, 0, 0, 0xFFFF, 0x0102, 0x0304}, 4294967295u),
         "::ffff:1.2.3.4%4294967295"},
        {"IPv4", ZAVIPAddress::FromIPv4({192, 0, 2, 1}), "192.0.2.1"},
        {"IPv4 zero", ZAVIPAddress::FromIPv4({0, 0, 0, 0}), "0.0.0.0"},
        {"IPv4 broadcast", ZAVIPAddress::FromIPv4({255, 255, 255, 255}), "255.255.255.255"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's label
    // tells which one failed.
    for (const auto& c : cases) {
        EXPECT_EQ(c.address.ToString(), c.text) << c.what;
    }
}

// expected empty: the text is refused.
void ExpectParse(const std::string& text, const std::string& expected,
                 ZAVIPAddress::Family family) {
    const auto parsed = ZAVIPAddress::TryParse(text);
    // A refused text has no family, so the family argument plays no part on this path.
    if (expected.empty()) {
        EXPECT_FALSE(parsed.has_value()) << text;
        return;
    }
    // Must come before the dereferences below. ASSERT leaves only this helper, so the caller's
    // loop still goes on to its next row.
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->GetFamily(), family) << text;
    EXPECT_EQ(parsed->ToString(), expected) << text;
}

TEST(ZAVIPAddressTest, TryParseReadsIPv4InEveryNumberForm) {
    struct Case {
        const char* text;
        const char* expected; // empty: refused
    } cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"0", "0.0.0.0"},
        {"00", "0.0.0.0"},
        {"3221225985", "192.0.2.1"},
        {"4294967295", "255.255.255.255"},
        {"4294967296", ""},
        {"99999999999999999999999", ""},
        {"1.2", "1.0.0.2"},
        {"1.16777215", "1.255.255.255"},
        {"1.16777216", ""},
        {"1.2.3", "1.2.0.3"},
        {"1.2.65535", "1.2.255.255"},
        {"1.2.65536", ""},
        {"1.2.3.255", "1.2.3.255"},
        {"1.2.3.256", ""},
        {"256.1", ""},
        {"1.256.1", ""},
        {"0x7f.1", "127.0.0.1"},
        {"0X7F000001", "127.0.0.1"},
        {"0xFf.0xfF.0.0", "255.255.0.0"},
        {"017700000001", "127.0.0.1"},
        {"0177.0.0.01", "127.0.0.1"},
        {"0400.1", ""},
        {"08", ""},
        {"09.1.1.1", ""},
        {"0x", ""},
        {"0x.1", ""},
        {"0xg", ""},
        {"1.2.3.4.5", ""},
        {"1..2", ""},
        {"1.2.", ""},
        {".1", ""},
        {"", ""},
        {" 1.2.3.4", ""},
        {"1.2.3.4 ", ""},
        {"1.2.3.4 junk", ""},
        {"+1", ""},
        {"-1", ""},
        {"1.2.3.4/24", ""},
        {"localhost", ""},
    };
    for (const auto& c : cases) {
        ExpectParse(c.text, c.expected, ZAVIPAddress::Family::IPv4);
    }
}

// "::" may stand for a single group, as in "1:2:3:4:5:6:7::", which prints as "...:7:0" because a
// lone zero group is not shortened. With eight groups already written it has nothing to stand for
// and is refused. An IPv4 tail is stricter than IPv4 alone: four decimal parts without leading
// zeros or 0x. A numeric zone must fit in 32 bits, whereas an unknown interface name is accepted
// and gives scope 0.
TEST(ZAVIPAddressTest, TryParseReadsIPv6TextFormsAndZones) {
    // The loopback index depends on the machine, so the expected text is built at run time.
    // if_nametoindex returns 0 if there is no interface called "lo"; the row that uses it then
    // expects no zone.
    const std::string loopbackScope = std::to_string(if_nametoindex("lo"));
    struct Case {
        std::string text;
        std::string expected; // empty: refused
    } cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:DB8::1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::FFFF:c000:201", "::ffff:192.0.2.1"},
        {"::192.0.2.1", "::192.0.2.1"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"1::1.2.3.4", "1::102:304"},
        {"fe80::1%3", "fe80::1%3"},
        {"fe80::1%0", "fe80::1"},
        {"fe80::1%4294967295", "fe80::1%4294967295"},
        {"fe80::1%lo", loopbackScope == "0" ? "fe80::1" : "fe80::1%" + loopbackScope},
        {"fe80::1%no-such-interface", "fe80::1"},
        {"fe80::1%4294967296", ""},
        {"fe80::1%", ""},
        {"1:2:3:4:5:6:7", ""},
        {"1:2:3:4:5:6:7:8:9", ""},
        {"1:2:3:4:5:6:7:8::", ""},
        {"::1:2:3:4:5:6:7:8", ""},
        {"1::2::3", ""},
        {":1::2", ""},
        {"1::2:", ""},
        {":::", ""},
        {":", ""},
        {"1:", ""},
        {"12345::", ""},
        {"g::", ""},
        {"::1.2.3", ""},
        {"::1.2.3.4.5", ""},
        {"::1.2.3.04", ""},
        {"::256.1.1.1", ""},
        {"::0x1.2.3.4", ""},
        {"1.2.3.4::", ""},
        {"::1.2.3.4:5", ""},
        {"1:2:3:4:5:6:7:1.2.3.4", ""},
        {"[::1]", ""},
        {" ::1", ""},
        {"::1 ", ""},
        {"192.0.2.1:80", ""},
    };
    for (const auto& c : cases) {
        ExpectParse(c.text, c.expected, ZAVIPAddress::Family::IPv6);
    }
}

TEST(ZAVIPAddressTest, EqualityTakesFamilyBytesAndScope) {
    const auto v4 = ZAVIPAddress::FromIPv4({192, 0, 2, 1});
    const auto link = FromGroups({0xFE80, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(v4, ZAVIPAddress::FromIPv4({192, 0, 2, 1}));
    EXPECT_FALSE(v4 == ZAVIPAddress::FromIPv4({192, 0, 2, 2}));
    // The mapped form carries the same four IPv4 bytes but belongs to the other family, so the two
    // must differ.
    EXPECT_FALSE(v4 == v4.MapToIPv6());
    EXPECT_EQ(v4.MapToIPv6(), *ZAVIPAddress::TryParse("::ffff:192.0.2.1"));
    // The bytes are identical here; only scope 0 against scope 3 tells the two apart.
    EXPECT_FALSE(link == FromGroups({0xFE80, 0, 0, 0, 0, 0, 0, 1}, 3));
    EXPECT_EQ(FromGroups({0xFE80, 0, 0, 0, 0, 0, 0, 1}, 3), *ZAVIPAddress::TryParse("fe80::1%3"));
}

// Only the first ten bits count, which is a mask of 0xFFC0 on the first group. 0xFEBF masks to
// 0xFE80 and matches; 0xFEC0 stays 0xFEC0 and 0xFE7F gives 0xFE40, so neither does. The IPv4 range
// 169.254 is not link-local in this sense, even in mapped form.
TEST(ZAVIPAddressTest, LinkLocalIsExactlyFe80Slash10) {
    struct Case {
        const char* text;
        bool linkLocal;
    } cases[] = {
        {"fe80::1", true},
        {"febf:ffff::1", true},
        {"fe80::1%7", true},
        {"fec0::1", false},
        {"fe7f::1", false},
        {"169.254.1.1", false},
        {"::ffff:169.254.1.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZAVIPAddress::TryParse(c.text)->IsIPv6LinkLocal(), c.linkLocal) << c.text;
    }
}

// The brackets keep the colons of the address apart from the one before the port, and a scope goes
// inside them. Ports 0 and 65535 are the ends of the 16-bit range; 0 is printed, not left out.
TEST(ZAVIPAddressTest, EndPointTextBracketsTheAddress) {
    EXPECT_EQ(ZAVEndPoint(ZAVIPAddress::FromIPv4({192, 0, 2, 1}).MapToIPv6(), 6399).ToString(),
              "[::ffff:192.0.2.1]:6399");
    EXPECT_EQ(ZAVEndPoint(ZAVIPAddress::IPv6Loopback(), 0).ToString(), "[::1]:0");
    EXPECT_EQ(ZAVEndPoint(FromGroups({0xFE80, 0, 0, 0, 0, 0, 0, 1}, 2), 65535).ToString(),
              "[fe80::1%2]:65535");
}

} // namespace
} // namespace zav
