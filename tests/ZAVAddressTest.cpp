/*
 * Checks an address record from construction to its XML form and back: limiting the full name,
 * splitting a combined text, ordering the address list, writing and reading. The larger tests walk
 * tables of cases and build their own records, so no test leaves state for another. Reading XML
 * relies on rules pinned in earlier tests, as it splits the name like Create and fills the list
 * like AddAddress. The last test sends records through ToXML and FromXML to show that the two
 * agree.
 */
#include "ZAVAddress.h"

#include "ZAVExceptions.h"
#include "ZAVText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zav {
namespace {

const std::string Grin = "\xF0\x9F\x98\x80"; // U+1F600, two UTF-16 code units

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// The text must parse, because the result is dereferenced without a check.
ZAVIPAddress Ip(const char* text) {
    return *ZAVIPAddress::TryParse(text);
}

// Comparing texts makes failure messages readable and still tells scopes apart, as the scope is
// part of the text (2001:db8::1%3).
std::vector<std::string> Texts(const std::vector<ZAVIPAddress>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) {
        out.push_back(a.ToString());
    }
    return out;
}

// The full name adds three characters to the two names, so a machine name of 10 leaves 63 - 10 - 3
// = 50 units. A source name of 60 makes 73, an excess of 10, and loses its last 10 units. Only a
// name that was cut is trimmed, at both ends: 49 letters and a blank become 49 letters, total 62,
// while " n " in a short text keeps its blanks.
TEST(ZAVAddressTest, ConstructorLimitsTheFullNameTo63CodeUnits) {
    const std::string machine10 = "Machine-10";
    // A cut needs a source name longer than the excess. Machine 59 and name 5 make 67, excess 4,
    // so one unit stays; machine 60 and name 5 make 68, excess 5, so nothing is cut. Nor is a pair
    // split: 49 letters, a pair and 10 letters exceed by 11, which leaves 50 units, and the half
    // pair at unit 50 goes too.
    struct Case {
        const char* what;
        std::string machine;
        std::string name;
        std::string expectedName;
        size_t expectedLength;
    } cases[] = {
        {"exactly 63 stays whole", machine10, Repeat("n", 50), Repeat("n", 50), 63},
        {"cut by the excess", machine10, Repeat("n", 60), Repeat("n", 50), 63},
        {"blank at the cut is trimmed", machine10, Repeat("n", 49) + " " + Repeat("n", 10),
         Repeat("n", 49), 62},
        {"leading blanks of the cut part are trimmed", machine10, "  " + Repeat("n", 58),
         Repeat("n", 48), 61},
        {"cut part of blanks only", machine10, Repeat(" ", 50) + Repeat("n", 10), "", 13},
        {"Unicode white space at the cut is trimmed", machine10,
         Repeat("n", 49) + "\xE3\x80\x80" + Repeat("n", 10), Repeat("n", 49), 62},
        {"short text is never trimmed", "m", " n ", " n ", 7},
        {"machine of 59 leaves one code unit", Repeat("m", 59), "abcde", "a", 63},
        {"machine of 60 never cuts", Repeat("m", 60), Repeat("n", 100), Repeat("n", 100), 163},
        {"name not longer than the excess", Repeat("m", 60), "abcde", "abcde", 68},
        {"pairs count two", machine10, Repeat(Grin, 26), Repeat(Grin, 25), 63},
        {"pair that fits is kept", machine10, Repeat("a", 48) + Grin + Repeat("b", 10),
         Repeat("a", 48) + Grin, 63},
        // The cut would fall between the halves of the pair: the pair is left out whole.
        {"pair at the cut is left out", machine10, Repeat("a", 49) + Grin + Repeat("b", 10),
         Repeat("a", 49), 62},
        {"only pairs, cut at odd count", machine10, "a" + Repeat(Grin, 30), "a" + Repeat(Grin, 24),
         62},
    };
    for (const auto& c : cases) {
        const ZAVAddress record(c.machine, c.name, 1);
        EXPECT_EQ(record.MachineName, c.machine) << c.what;
        EXPECT_EQ(record.Name, c.expectedName) << c.what;
        EXPECT_EQ(ZAVText::Utf16Length(record.ToString()), c.expectedLength) << c.what;
        // Writing fails on a lone half of a pair, so this also catches a cut that leaves one
        // behind.
        EXPECT_NO_THROW(record.ToXML()) << c.what;
        EXPECT_TRUE(record.Addresses.empty());
        EXPECT_FALSE(record.Removed);
    }
}

// Only the presence of both characters is checked, so ")(" passes here and makes Create raise an
// exception.
TEST(ZAVAddressTest, IsValidWantsBothParenthesesInAnyOrder) {
    EXPECT_FALSE(ZAVAddress::IsValid(std::nullopt));
    EXPECT_FALSE(ZAVAddress::IsValid(""));
    EXPECT_FALSE(ZAVAddress::IsValid("Host (Src"));
    EXPECT_FALSE(ZAVAddress::IsValid("Host Src)"));
    EXPECT_TRUE(ZAVAddress::IsValid("()"));
    EXPECT_TRUE(ZAVAddress::IsValid(")("));
}

// The machine name is what stands before the first "(", trimmed; the source name is the rest
// without its last character, whatever that is. So "Host (Src) " loses the blank and keeps "Src)".
// A "(" at index 0 gives no record, yet "   (Src)" gives one with an empty machine name, so the
// index is tested before trimming.
TEST(ZAVAddressTest, CreateSplitsAtTheFirstParenthesis) {
    enum class Outcome { None, Record, Raises };
    struct Case {
        std::string text;
        Outcome outcome;
        std::string machine;
        std::string name;
    } cases[] = {
        {"", Outcome::None, "", ""},
        {"Host Src", Outcome::None, "", ""},
        {"Host (Src", Outcome::None, "", ""},
        {"Host Src)", Outcome::None, "", ""},
        {"(Src)", Outcome::None, "", ""},
        {"Host (Src)", Outcome::Record, "Host", "Src"},
        {"Host(Src)", Outcome::Record, "Host", "Src"},
        {"Host   (Src)", Outcome::Record, "Host", "Src"},
        {"\t\xE3\x80\x80Host\xC2\xA0(Src)", Outcome::Record, "Host", "Src"},
        {"   (Src)", Outcome::Record, "", "Src"},
        {"Host ( Src )", Outcome::Record, "Host", " Src "},
        {"Host (Src) ", Outcome::Record, "Host", "Src)"},
        {"Host (Src]", Outcome::None, "", ""}, // no ")" at all
        {"Host) (Src" + Grin, Outcome::Record, "Host)", "Src"},
        {"Host (a(b))", Outcome::Record, "Host", "a(b)"},
        {"Ho(st (Src)", Outcome::Record, "Ho", "st (Src"},
        {"Host ()", Outcome::Record, "Host", ""},
        {"a)(", Outcome::Raises, "", ""},
        {")(", Outcome::Raises, "", ""},
    };
    for (const auto& c : cases) {
        switch (c.outcome) {
        case Outcome::None:
            EXPECT_EQ(ZAVAddress::Create(c.text, 1), nullptr) << c.text;
            break;
        case Outcome::Raises:
            // In "a)(" the first "(" is the last character: nothing follows that could be dropped,
            // and this raises instead of giving null.
            EXPECT_THROW(ZAVAddress::Create(c.text, 1), ZAVIndexOutOfRangeException) << c.text;
            break;
        case Outcome::Record: {
            // A negative port shows that the value is stored as given, without a range check.
            const auto record = ZAVAddress::Create(c.text, -5);
            ASSERT_NE(record, nullptr) << c.text;
            EXPECT_EQ(record->MachineName, c.machine) << c.text;
            EXPECT_EQ(record->Name, c.name) << c.text;
            EXPECT_EQ(record->Port, -5);
            EXPECT_EQ(record->ToString(), c.machine + " (" + c.name + ")");
            break;
        }
        }
    }
}

TEST(ZAVAddressTest, AddAddressMapsOrdersAndRefuses) {
    struct Step {
        const char* address;
        bool added;
        std::vector<std::string> list;
    };
    // The steps of one sequence share a record, as each result depends on the addresses before it:
    // 2001:db8::1%3 is new beside 2001:db8::1 because the scope counts, and is refused the second
    // time.
    const std::vector<std::vector<Step>> sequences = {
        {
            {"192.0.2.1", true, {"::ffff:192.0.2.1"}},
            {"192.0.2.1", false, {"::ffff:192.0.2.1"}},
            {"::ffff:192.0.2.1", false, {"::ffff:192.0.2.1"}},
        },
        {
            {"2001:db8::1", true, {"2001:db8::1"}},
            {"192.0.2.1", true, {"::ffff:192.0.2.1", "2001:db8::1"}},
            {"2001:db8::2", true, {"::ffff:192.0.2.1", "2001:db8::1", "2001:db8::2"}},
            {"192.0.2.2",
             true,
             {"::ffff:192.0.2.1", "::ffff:192.0.2.2", "2001:db8::1", "2001:db8::2"}},
            {"::ffff:192.0.2.3%4",
             true,
             {"::ffff:192.0.2.1", "::ffff:192.0.2.2", "::ffff:192.0.2.3%4", "2001:db8::1",
              "2001:db8::2"}},
        },
        {
            {"fe80::1", false, {}},
            {"febf::1%5", false, {}},
            {"fec0::1", true, {"fec0::1"}},
            {"169.254.1.1", true, {"::ffff:169.254.1.1", "fec0::1"}},
            {"::192.0.2.1", true, {"::ffff:169.254.1.1", "fec0::1", "::192.0.2.1"}},
        },
        {
            {"2001:db8::1", true, {"2001:db8::1"}},
            {"2001:db8::1%3", true, {"2001:db8::1", "2001:db8::1%3"}},
            {"2001:db8::1%3", false, {"2001:db8::1", "2001:db8::1%3"}},
        },
    };
    for (const auto& steps : sequences) {
        ZAVAddress record("Host", "Src", 1);
        for (const auto& step : steps) {
            const auto before = record.Addresses;
            EXPECT_EQ(record.AddAddress(Ip(step.address)), step.added) << step.address;
            EXPECT_EQ(Texts(record.Addresses), step.list) << step.address;
            if (step.added) {
                EXPECT_EQ(before.size() + 1, record.Addresses.size());
            }
        }
    }
}

TEST(ZAVAddressTest, HasAddressComparesWithoutMapping) {
    ZAVAddress record("Host", "Src", 1);
    const auto v4 = ZAVIPAddress::FromIPv4({192, 0, 2, 1});
    ASSERT_TRUE(record.AddAddress(v4));
    // HasAddress looks for the address exactly as given, and the list holds the mapped form, so
    // the IPv4 address just added is not found. AddAddress maps before it compares and therefore
    // refuses the same value.
    EXPECT_FALSE(record.HasAddress(v4));
    EXPECT_TRUE(record.HasAddress(v4.MapToIPv6()));
    EXPECT_FALSE(record.AddAddress(v4));
}

TEST(ZAVAddressTest, IsIPv4HoldsForIPv4AndMappedAddresses) {
    EXPECT_FALSE(ZAVUtils::IsIPv4(nullptr));
    struct Case {
        const char* text;
        bool ipv4;
    } cases[] = {
        {"10.0.0.1", true},
        {"::ffff:10.0.0.1", true},
        {"::ffff:10.0.0.1%3", true},
        {"::10.0.0.1", false},
        {"::1", false},
        {"::ffff:0:10.0.0.1", false},
    };
    for (const auto& c : cases) {
        const auto a = Ip(c.text);
        EXPECT_EQ(ZAVUtils::IsIPv4(&a), c.ipv4) << c.text;
    }
}

// The exact layout is fixed here: two blanks per level, line feeds between elements and none at
// the end. Addresses is written even when empty, but Removed only when it is set.
TEST(ZAVAddressTest, ToXMLWritesTheRecordByteForByte) {
    ZAVAddress plain("Host", "Src", 6399);
    ZAVAddress removed("Host", "Src", -1);
    removed.Removed = true;
    ZAVAddress listed("Host", "Src", 0);
    listed.AddAddress(Ip("2001:db8::1%2"));
    listed.AddAddress(Ip("192.0.2.1"));
    // Ampersand and angle brackets become entities, while quotes, tab, line feed, carriage return
    // and U+007F stay as they are. The two other control characters, U+FFFE and U+FFFF become
    // hexadecimal references without leading zeros, so U+0001 is written as &#x1;.
    ZAVAddress escaped("A&B", "<x> \"q\" 'a'\t\n\r\x01\x1F\xEF\xBF\xBE\xEF\xBF\xBF" + Grin + "\x7F",
                       1);
    struct Case {
        const ZAVAddress* record;
        std::string xml;
    } cases[] = {
        {&plain, "<ZAVAddress>\n  <Name>Host (Src)</Name>\n  <Port>6399</Port>\n  <Addresses />\n"
                 "</ZAVAddress>"},
        {&removed, "<ZAVAddress>\n  <Name>Host (Src)</Name>\n  <Port>-1</Port>\n"
                   "  <Removed>True</Removed>\n  <Addresses />\n</ZAVAddress>"},
        {&listed, "<ZAVAddress>\n  <Name>Host (Src)</Name>\n  <Port>0</Port>\n  <Addresses>\n"
                  "    <IPAddress>::ffff:192.0.2.1</IPAddress>\n"
                  "    <IPAddress>2001:db8::1%2</IPAddress>\n  </Addresses>\n</ZAVAddress>"},
        {&escaped,
         "<ZAVAddress>\n  <Name>A&amp;B (&lt;x&gt; \"q\" 'a'\t\n\r&#x1;&#x1F;&#xFFFE;&#xFFFF;" +
             Grin + "\x7F)</Name>\n  <Port>1</Port>\n  <Addresses />\n</ZAVAddress>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.record->ToXML(), c.xml);
    }
}

// Text that is not valid UTF-8 is refused. Two halves encoded one after the other do not help,
// since UTF-8 writes that character as a single four-byte sequence.
TEST(ZAVAddressTest, ToXMLRefusesTextsThatCannotBeWritten) {
    const std::string names[] = {
        "a\xED\xA0\xBD",            // first half of a pair alone, as a cut leaves it
        "a\xED\xB8\x80z",           // second half alone
        "\xED\xA0\xBD\xED\xB8\x80", // both halves, each encoded alone
        "a\xFF",
        "a\xF0\x9F\x98",
    };
    for (const auto& name : names) {
        EXPECT_THROW(ZAVAddress("Host", name, 1).ToXML(), ZAVArgumentException) << name;
        EXPECT_THROW(ZAVAddress(name, "Src", 1).ToXML(), ZAVArgumentException) << name;
    }
}

// root may carry attributes; the end tag takes only the part before the first blank, so ZAVAddress
// xmlns="urn:d" closes as ZAVAddress. Without a blank, find gives npos and substr takes it all.
std::string Document(const std::string& children, const std::string& root = "ZAVAddress") {
    return "<" + root + ">" + children + "</" + root.substr(0, root.find(' ')) + ">";
}

// The order of the checks decides between null and an exception. The root's name as written must
// match exactly, then Name and Port must both exist in no namespace, so a missing Name hides a bad
// port. The port is parsed before the name is judged: "Host" with port 7a raises, with port 5 it
// gives null. It is read as a signed 32-bit number, so 65536 passes and 2147483648 overflows.
TEST(ZAVAddressTest, FromXMLReadsTheRecordAndRefusesOtherTexts) {
    enum class Outcome { None, Record, Format, Overflow, OutOfRange };
    const std::string np = "<Name>Host (Src)</Name><Port>5</Port>";
    struct Case {
        const char* what;
        std::string text;
        Outcome outcome;
        std::string fullName = "Host (Src)";
        int32_t port = 5;
        std::vector<std::string> addresses = {};
        // Set only when the first Removed element's text is "true" in whatever case, with no
        // blanks around it; 1 or an empty element leaves it clear.
        bool removed = false;
    } cases[] = {
        {"not XML", "<ZAVAddress>", Outcome::None},
        {"root in another case", Document(np, "zavaddress"), Outcome::None},
        {"prefixed root", Document(np, "p:ZAVAddress xmlns:p=\"urn:p\""), Outcome::None},
        {"default namespace hides the children", Document(np, "ZAVAddress xmlns=\"urn:d\""),
         Outcome::None},
        {"prefixed children",
         Document("<p:Name>Host (Src)</p:Name><p:Port>5</p:Port>", "ZAVAddress xmlns:p=\"urn:p\""),
         Outcome::None},
        {"no Name, bad Port", Document("<Port>x</Port>"), Outcome::None},
        {"no Port", Document("<Name>Host (Src)</Name>"), Outcome::None},
        {"bad Name, good Port", Document("<Name>Host</Name><Port>5</Port>"), Outcome::None},
        {"bad Name, bad Port: the port is read first", Document("<Name>Host</Name><Port>7a</Port>"),
         Outcome::Format},
        {"port 7a", Document("<Name>Host (Src)</Name><Port>7a</Port>"), Outcome::Format},
        {"empty port", Document("<Name>Host (Src)</Name><Port/>"), Outcome::Format},
        {"port too large", Document("<Name>Host (Src)</Name><Port>2147483648</Port>"),
         Outcome::Overflow},
        {"name ends at its first (", Document("<Name>a)(</Name><Port>5</Port>"),
         Outcome::OutOfRange},
        {"minimal", Document(np), Outcome::Record},
        {"children in any order, others ignored",
         Document(
             "<Extra a=\"1\"/><Port b=\"2\">5</Port><Name>Host (Src)</Name><Name>Other (X)</Name>"),
         Outcome::Record},
        {"port with white space", Document("<Name>Host (Src)</Name><Port> \t6399\n </Port>"),
         Outcome::Record, "Host (Src)", 6399},
        {"port +7", Document("<Name>Host (Src)</Name><Port>+7</Port>"), Outcome::Record,
         "Host (Src)", 7},
        {"port -1", Document("<Name>Host (Src)</Name><Port>-1</Port>"), Outcome::Record,
         "Host (Src)", -1},
        {"port 65536", Document("<Name>Host (Src)</Name><Port>65536</Port>"), Outcome::Record,
         "Host (Src)", 65536},
        {"name with references and nested text",
         Document("<Name>A &amp; B<b> (S&#x263A;</b>)</Name><Port>5</Port>"), Outcome::Record,
         "A & B (S\xE2\x98\xBA)"},
        {"name split by Create", Document("<Name>Host(Src)</Name><Port>5</Port>"), Outcome::Record},
        {"Removed true",
         Document(np + "<Removed>true</Removed>"),
         Outcome::Record,
         "Host (Src)",
         5,
         {},
         true},
        {"Removed True",
         Document(np + "<Removed>True</Removed>"),
         Outcome::Record,
         "Host (Src)",
         5,
         {},
         true},
        {"Removed TRUE",
         Document(np + "<Removed>TRUE</Removed>"),
         Outcome::Record,
         "Host (Src)",
         5,
         {},
         true},
        {"Removed tRuE by reference",
         Document(np + "<Removed>t&#x52;uE</Removed>"),
         Outcome::Record,
         "Host (Src)",
         5,
         {},
         true},
        {"Removed false", Document(np + "<Removed>false</Removed>"), Outcome::Record},
        {"Removed 1", Document(np + "<Removed>1</Removed>"), Outcome::Record},
        {"Removed empty", Document(np + "<Removed/>"), Outcome::Record},
        {"Removed with blanks", Document(np + "<Removed> true </Removed>"), Outcome::Record},
        {"only the first Removed counts",
         Document(np + "<Removed>no</Removed><Removed>true</Removed>"), Outcome::Record},
        {"addresses kept, skipped and refused",
         Document(np +
                  "<Addresses><IPAddress>2001:db8::1</IPAddress><IPAddress>192.0.2.1</IPAddress>"
                  "<IPAddress>fe80::1</IPAddress><IPAddress>not an address</IPAddress>"
                  "<IPAddress>::ffff:192.0.2.1</IPAddress><IPAddress> 192.0.2.9</IPAddress>"
                  "<IPAddress>0x7f.1</IPAddress><IPAddress>fe80::2%1</IPAddress></Addresses>"
                  "<Addresses><IPAddress>2001:db8::2%7</IPAddress></Addresses>"),
         Outcome::Record,
         "Host (Src)",
         5,
         {"::ffff:192.0.2.1", "::ffff:127.0.0.1", "2001:db8::1", "2001:db8::2%7"}},
        {"the path rule",
         Document(np +
                  "<IPAddress>192.0.2.1</IPAddress><Other><IPAddress>192.0.2.2</IPAddress></Other>"
                  "<Addresses><x><IPAddress>192.0.2.3</IPAddress></x></Addresses>"),
         Outcome::Record},
    };
    for (const auto& c : cases) {
        switch (c.outcome) {
        case Outcome::None:
            EXPECT_EQ(ZAVAddress::FromXML(c.text), nullptr) << c.what;
            break;
        case Outcome::Format:
            EXPECT_THROW(ZAVAddress::FromXML(c.text), ZAVFormatException) << c.what;
            break;
        case Outcome::Overflow:
            EXPECT_THROW(ZAVAddress::FromXML(c.text), ZAVOverflowException) << c.what;
            break;
        case Outcome::OutOfRange:
            EXPECT_THROW(ZAVAddress::FromXML(c.text), ZAVIndexOutOfRangeException) << c.what;
            break;
        case Outcome::Record: {
            const auto record = ZAVAddress::FromXML(c.text);
            ASSERT_NE(record, nullptr) << c.what;
            EXPECT_EQ(record->ToString(), c.fullName) << c.what;
            EXPECT_EQ(record->Port, c.port) << c.what;
            EXPECT_EQ(Texts(record->Addresses), c.addresses) << c.what;
            EXPECT_EQ(record->Removed, c.removed) << c.what;
            break;
        }
        }
    }
}

// Reading must undo writing exactly. An empty machine name gives " (only source)", where the blank
// puts the "(" at index 1; trimming the text before the split would lose that record. In "a(b)
// (c)" the split at the first "(" and the dropped last character leave the inner parentheses
// alone.
TEST(ZAVAddressTest, WrittenRecordsReadBackEqual) {
    struct Case {
        std::string machine;
        // Forty pairs and a machine name of 8 make 91 units, 28 too many, so 26 pairs are left and
        // the total is 63; reading back must not cut again. That machine name is written as two
        // literals because a "c" right after \xAF would be read as part of the escape.
        std::string name;
        int32_t port;
        std::vector<const char*> addresses;
        bool removed;
    } cases[] = {
        {"Host", "Src", 6399, {}, false},
        {"Host", "Src", -2147483647 - 1, {}, true},
        {"Studio-PC",
         "Camera 1",
         5960,
         {"192.0.2.1", "2001:db8::1%3", "::ffff:0:10.0.0.1", "::1.2.3.4"},
         false},
        {"A&B <c>", "\"q\" 'a' \t tab\nline ]]> &amp;", 1, {"10.0.0.1"}, true},
        {"", "only source", 2, {}, false},
        {"Host", "a(b) (c)", 3, {}, false},
        {"Ma\xC3\xAF"
         "chine",
         Repeat(Grin, 40),
         4,
         {"fe80::1", "fec0::1"},
         false},
        {"Host", "\xC2\x85\xE2\x80\xA8 spaced inside \xC2\xA0", 5, {}, false},
    };
    for (const auto& c : cases) {
        ZAVAddress record(c.machine, c.name, c.port);
        for (const char* a : c.addresses) {
            // The result is not checked: fe80::1 is refused, and both sides then hold only
            // fec0::1.
            record.AddAddress(Ip(a));
        }
        record.Removed = c.removed;
        const std::string xml = record.ToXML();
        const auto back = ZAVAddress::FromXML(xml);
        ASSERT_NE(back, nullptr) << xml;
        EXPECT_EQ(back->ToString(), record.ToString()) << xml;
        EXPECT_EQ(back->MachineName, record.MachineName) << xml;
        EXPECT_EQ(back->Name, record.Name) << xml;
        EXPECT_EQ(back->Port, record.Port) << xml;
        EXPECT_EQ(back->Addresses, record.Addresses) << xml;
        EXPECT_EQ(back->Removed, record.Removed) << xml;
        EXPECT_EQ(back->ToXML(), xml);
    }
}

} // namespace
} // namespace zav
