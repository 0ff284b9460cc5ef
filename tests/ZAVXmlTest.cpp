/*
 * Exercises ZAVXmlDocument from three sides: which texts Parse accepts, what the element methods
 * return, and how much memory libxml2 takes on the way. Parse answers a refused text with a null
 * pointer, so tests check the pointer before reading from the root. Memory is measured by
 * allocation functions installed in libxml2 for the whole process, whose shared counters are set
 * back before each measurement. Several tests also capture stderr, since a refusal must print
 * nothing.
 */
#include "ZAVXml.h"

#include <gtest/gtest.h>
#include <libxml/xmlmemory.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zav {
namespace {

TEST(ZAVXmlTest, ParseAcceptsOneWellFormedDocument) {
    // Covers what may stand around the root element: a declaration at the very start, a byte-order
    // mark, comments, processing instructions, trailing white space and a DOCTYPE, even one naming
    // an external subset.
    const std::string accepted[] = {
        "<a/>",
        "<?xml version=\"1.0\"?><a/>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<a/>",
        "<a/>\n \t\r\n",
        "<!-- before --><a/><!-- after --><?pi after?>",
        "\xEF\xBB\xBF<a/>",
        "<!DOCTYPE a><a/>",
        "<!DOCTYPE a []><a/>",
        "<!DOCTYPE a SYSTEM \"a.dtd\"><a/>",
        "<!DOCTYPE a [<!ELEMENT a ANY><!-- c -->]><a/>",
        "<p:a xmlns:p=\"urn:p\"><p:b/></p:a>",
        "<a xmlns=\"urn:d\"/>",
    };
    for (const auto& text : accepted) {
        const auto doc = ZAVXmlDocument::Parse(text);
        // ASSERT rather than EXPECT, because the next line goes through the pointer; the first
        // refused text therefore ends the whole test.
        ASSERT_NE(doc, nullptr) << text;
        EXPECT_TRUE(doc->Root().has_value()) << text;
    }
}

TEST(ZAVXmlTest, ParseRefusesEveryOtherTextSilently) {
    // Groups empty or rootless texts, content after the root, misplaced declarations, unbound
    // prefixes, broken markup, forbidden characters and invalid UTF-8. The two rows with a NUL
    // give their length, since a plain literal would end at that byte and the first would become
    // the valid <a/>.
    const std::string refused[] = {
        "",
        " \n",
        "text",
        "<!-- only a comment -->",
        "<a/><b/>",
        "<a/>text",
        "<a/><",
        "<a>",
        "<a></b>",
        "<A></a>",
        " <?xml version=\"1.0\"?><a/>",
        "<!-- c --><?xml version=\"1.0\"?><a/>",
        "<a/><?xml version=\"1.0\"?>",
        "<p:a/>",
        "<a p:x=\"1\"/>",
        "<a><p:b/></a>",
        "<a xmlns:p=\"\"/>",
        "<a x=\"1\" x=\"2\"/>",
        "<a x=1/>",
        "<a>&undefined;</a>",
        "<a>&#1;</a>",
        "<a>&#xFFFE;</a>",
        "<a>a & b</a>",
        "<a>a < b</a>",
        std::string("<a/>\0", 5),
        std::string("<a>\0</a>", 8),
        "<a>\xFF</a>",
        "<a>\xED\xA0\x80</a>",
        "\xEF\xBB\xBF\xEF\xBB\xBF<a/>",
        "<ZAVSettings Quality=",
    };
    // By default libxml2 writes its parse errors to stderr. The capture spans the whole loop, so
    // one message from any text fails the comparison at the end.
    testing::internal::CaptureStderr();
    for (const auto& text : refused) {
        EXPECT_EQ(ZAVXmlDocument::Parse(text), nullptr) << text;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ZAVXmlTest, TextIsReadAsUtf8WhateverTheDeclarationSays) {
    const std::string declarations[] = {"ISO-8859-1", "UTF-16", "windows-1252", "no-such-encoding"};
    for (const auto& encoding : declarations) {
        // The content is the same five UTF-8 bytes for each declared encoding. If ISO-8859-1 were
        // obeyed, C3 and A9 would each become a character of its own and the text would come back
        // longer.
        const std::string text =
            "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?><a>\xC3\xA9\xE2\x82\xAC</a>";
        const auto doc = ZAVXmlDocument::Parse(text);
        ASSERT_NE(doc, nullptr) << encoding;
        EXPECT_EQ(doc->Root()->Text(), "\xC3\xA9\xE2\x82\xAC") << encoding;
    }
}

TEST(ZAVXmlTest, ExternalEntitiesAreNeverRead) {
    // The file really exists with known content, so an entity that was resolved would show up in
    // the text instead of merely failing to load.
    const std::string path = testing::TempDir() + "zav_xml_external_entity.txt";
    {
        // The enclosing block closes the stream, which puts the content on disk before the first
        // parse.
        std::ofstream secret(path);
        secret << "SECRET";
    }
    const std::string uri = "file://" + path;
    // Tries the routes by which outside content could come in: a general entity in text and in an
    // attribute, a parameter entity, an external subset and a network address.
    const std::string texts[] = {
        "<!DOCTYPE a [<!ENTITY x SYSTEM \"" + uri + "\">]><a>&x;</a>",
        "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
        "<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + uri + "\"> %p;]><a>&x;</a>",
        "<!DOCTYPE a SYSTEM \"" + uri + "\"><a>&x;</a>",
        "<!DOCTYPE a [<!ENTITY x SYSTEM \"" + uri + "\">]><a b=\"&x;\"/>",
        "<!DOCTYPE a [<!ENTITY x SYSTEM \"http://127.0.0.1:9/x\">]><a>&x;</a>",
    };
    testing::internal::CaptureStderr();
    for (const auto& text : texts) {
        const auto doc = ZAVXmlDocument::Parse(text);
        // Refusing the text and reading it without the content are both accepted; only the content
        // turning up is a failure.
        if (doc) {
            EXPECT_EQ(doc->Root()->Text().find("SECRET"), std::string::npos) << text;
            EXPECT_EQ(doc->Root()->Text().find("root:"), std::string::npos) << text;
            EXPECT_EQ(doc->Root()->Attribute("b").value_or("").find("SECRET"), std::string::npos)
                << text;
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::remove(path.c_str());
}

// Repeat("ab", 3) gives "ababab" and zero times gives an empty string. The count must not be
// negative, as it is cast to size_t for the reservation.
std::string Repeat(std::string_view piece, int times) {
    std::string out;
    out.reserve(piece.size() * static_cast<size_t>(times));
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Every case of the table below may be refused; a case it reads (Text of the root, Attribute of
// the root) must give exactly what is expected, or, when nothing is expected, anything no longer
// than the text itself. Parsing and reading together may not ask libxml2 for more than a small
// multiple of the text's size: a DOM costs some hundred bytes per node, whatever the text.
constexpr size_t AllocationPerByte = 64;
// The fixed share that lets tiny texts pass: the quality command of 30 bytes may use 30 * 64 +
// 262144 = 264064 bytes.
constexpr size_t AllocationOverhead = 256 * 1024;

// Refused demands a null document and Read a document; Either leaves that open, but the memory and
// length limits still apply.
enum class Outcome { Refused, Read, Either };

struct ReadCase {
    const char* what;
    std::string text;
    // Looked up on the root once the text is read. Many rows simply name b, even where the root
    // has no such attribute.
    const char* attribute;
    Outcome outcome;
    std::optional<std::string> rootText = std::nullopt; // when read, exactly this
    std::optional<std::string> attributeValue = std::nullopt;
};

// Builds the table at run time, because most rows are put together from repeated pieces. Small
// inputs stand for large results: 2000 references of 3 bytes to a 1000-byte entity are 6000 bytes
// of text that would expand to 2,000,000.
std::vector<ReadCase> ReadCases() {
    const std::string x1000(1000, 'x');
    const std::string flat = "<!DOCTYPE a [<!ENTITY e \"" + x1000 + "\">]>";
    std::string nested = "<!DOCTYPE a [<!ENTITY l0 \"lollollollol\">";
    // Each level refers ten times to the one below, starting from 12 characters, so the single
    // reference &l9; would stand for 12 * 10^9 characters.
    for (int i = 1; i <= 9; ++i) {
        nested += "<!ENTITY l" + std::to_string(i) + " \"" +
                  Repeat("&l" + std::to_string(i - 1) + ";", 10) + "\">";
    }
    nested += "]>";
    const std::string refs = Repeat("&e;", 2000);
    // Numbers the names from a0, since a repeated attribute name would make the text ill-formed
    // and it would be refused for the wrong reason. The last name is one below the count: 65
    // attributes end at a64.
    const auto attributes = [](int count) {
        std::string out;
        for (int i = 0; i < count; ++i) {
            out += " a" + std::to_string(i) + "='v'";
        }
        return out;
    };
    const std::string address = "<ZAVAddress><Name>HOST (Cam)</Name><Port>5960</Port>"
                                "<Addresses><IPAddress>10.0.0.1</IPAddress></Addresses>"
                                "</ZAVAddress>";
    // The attribute limit is pinned from both sides: 65 on one element are refused, wherever the
    // element stands, and 64 are read. The accepted row reaches 64 with 62 numbered ones, x:y and
    // the xmlns:x declaration, so a namespace declaration counts too. Its equals signs and
    // tag-like text inside values, comments, CDATA and processing instructions must not be
    // counted.
    return {
        // Hostile: each would make one read of a few kilobytes expand to megabytes.
        {"flat entity repeated in element text", flat + "<a>" + refs + "</a>", "b",
         Outcome::Refused},
        {"flat entity repeated in an attribute", flat + "<a b=\"" + refs + "\"/>", "b",
         Outcome::Refused},
        {"flat entity in an announcement",
         "<!DOCTYPE ZAVAddress [<!ENTITY e \"" + x1000 + "\">]><ZAVAddress><Name>" + refs +
             "</Name><Port>1</Port></ZAVAddress>",
         "b", Outcome::Refused},
        {"parameter entity declaring the flat one",
         "<!DOCTYPE a [<!ENTITY % p \"<!ENTITY e '" + x1000 + "'>\"> %p;]><a>" + refs + "</a>", "b",
         Outcome::Refused},
        {"parameter entity alone", "<!DOCTYPE a [<!ENTITY % p \"\">]><a/>", "b", Outcome::Refused},
        {"nested entities in element text", nested + "<a>&l9;</a>", "b", Outcome::Refused},
        {"nested entities in an attribute", nested + "<a b=\"&l9;\"/>", "b", Outcome::Refused},
        {"external entity",
         "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>" + refs + "</a>", "b",
         Outcome::Refused},
        {"unparsed external entity",
         "<!DOCTYPE a [<!NOTATION n SYSTEM \"n\"><!ENTITY u SYSTEM \"u\" NDATA n>]><a/>", "b",
         Outcome::Refused},
        {"namespace default copied into every element",
         "<!DOCTYPE a [<!ATTLIST b xmlns:p CDATA \"urn:" + std::string(10000, 'u') + "\">]><a>" +
             Repeat("<b/>", 2000) + "</a>",
         "b", Outcome::Refused},
        {"attribute default", "<!DOCTYPE a [<!ATTLIST a b CDATA \"" + x1000 + "\">]><a/>", "b",
         Outcome::Refused},
        {"entity in a quality command", "<ZAVSettings Quality=\"" + refs + "\" />", "Quality",
         Outcome::Refused},
        {"entity in sender information", "<ZAVInfo ProductName=\"" + refs + "\" />", "ProductName",
         Outcome::Refused},
        {"entity in a redirect", "<ZAVRedirect NewAddress=\"&e;\" />", "NewAddress",
         Outcome::Refused},
        {"undeclared entity under an external subset",
         "<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a b=\"&e;\">" + refs + "</a>", "b",
         Outcome::Either},
        {"many character references",
         "<a b=\"" + Repeat("&#x10FFFF;", 2000) + "\">" + Repeat("&#65;", 2000) + "</a>", "b",
         Outcome::Read, Repeat("A", 2000), Repeat("\xF4\x8F\xBF\xBF", 2000)},
        {"one start tag with ten thousand attributes", "<a" + attributes(10000) + "/>", "a9999",
         Outcome::Refused},
        {"65 attributes", "<a" + attributes(65) + "/>", "a64", Outcome::Refused},
        {"65 attributes on a nested element", "<r><b/><a" + attributes(65) + "/></r>", "b",
         Outcome::Refused},
        // Real texts: read in full.
        {"announcement", address, "b", Outcome::Read, "HOST (Cam)596010.0.0.1", std::nullopt},
        {"announcement behind a bare DOCTYPE", "<!DOCTYPE ZAVAddress>" + address, "b",
         Outcome::Read, "HOST (Cam)596010.0.0.1", std::nullopt},
        {"announcement with a declaration and references",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ZAVAddress>\n  <Name>A&amp;B "
         "&lt;&#x263A;&gt;"
         "</Name>\n  <Port>&#53;</Port>\n</ZAVAddress>",
         "b", Outcome::Read, "\n  A&B <\xE2\x98\xBA>\n  5\n", std::nullopt},
        {"sender information",
         R"(<ZAVInfo ProductName="Cam &amp; Co &quot;1&quot;" Manufacturer="Acme" Version="1.0" />)",
         "ProductName", Outcome::Read, "", "Cam & Co \"1\""},
        {"quality command", R"(<ZAVSettings Quality="High" />)", "Quality", Outcome::Read, "",
         "High"},
        {"64 attributes, and equals signs in values, text, comments and sections",
         "<!-- = = --><a" + attributes(62) +
             " x:y=\"=\" xmlns:x=\"urn:=\">=<?p = = ?>"
             "<![CDATA[ <b c=1 d=2> ]]><!-- <b " +
             attributes(65) + "/> --></a>",
         "a61", Outcome::Read, "= <b c=1 d=2> ", "v"},
    };
}

// Counts what libxml2 holds through its allocator, and the most it held since the last Reset;
// set before any parse in this process, so every block of the table's parses is counted.
class XmlAllocations {
public:
    // Takes the current amount as the new zero point and starts the peak from there, so blocks
    // kept from earlier tests are not charged to the next measurement.
    static void Reset() {
        base_.store(live_.load());
        peak_.store(base_.load());
    }
    /// The most held at once since Reset beyond what was held then.
    static int64_t PeakSinceReset() { return peak_.load() - base_.load(); }
    /// What is held now beyond what was held at Reset.
    static int64_t HeldSinceReset() { return live_.load() - base_.load(); }

    // xmlMemSetup takes the free function first. The four belong together: a block from any of the
    // allocating ones must come back through Free or Realloc for the count to balance.
    XmlAllocations() { xmlMemSetup(Free, Malloc, Realloc, Strdup); }

private:
    // Counts the usable size of the block, which may exceed the size asked for. Remove asks the
    // same function, so both sides cancel out without a size being stored anywhere. Null, from a
    // failed allocation, counts as nothing.
    static void Add(void* block) {
        if (block != nullptr) {
            // fetch_add returns the amount before the addition, so the size is added once more to
            // get the total that this block led to.
            const int64_t now = live_.fetch_add(malloc_usable_size(block)) +
                                static_cast<int64_t>(malloc_usable_size(block));
            int64_t peak = peak_.load();
            // Raises the peak without a lock. When another thread changes it first, the exchange
            // fails and loads the new value into peak: with now at 120 and a peak just raised from
            // 100 to 130, the loop ends and 130 stays.
            while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
            }
        }
    }
    static void Remove(void* block) {
        if (block != nullptr) {
            live_.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)));
        }
    }
    static void Free(void* block) {
        // Has to come before the release, as the size can be asked only of a live block.
        Remove(block);
        std::free(block);
    }
    static void* Malloc(size_t size) {
        void* block = std::malloc(size);
        Add(block);
        return block;
    }
    static void* Realloc(void* block, size_t size) {
        // The old size is taken off first, because a successful realloc may already have given the
        // old block back. A null block is a plain allocation and takes nothing off.
        Remove(block);
        void* moved = std::realloc(block, size);
        // When realloc fails, the old block is still there and still owned by the caller, so it is
        // counted again.
        Add(moved != nullptr ? moved : block);
        return moved;
    }
    static char* Strdup(const char* text) {
        // strdup allocates with malloc, so the copy can be released by Free like the other blocks.
        char* copy = ::strdup(text);
        Add(copy);
        return copy;
    }

    // Shared by the whole process, as libxml2 calls the functions without an object. They are
    // atomic because the concurrent test below parses on four threads at once.
    static inline std::atomic<int64_t> live_{0};
    static inline std::atomic<int64_t> peak_{0};
    static inline std::atomic<int64_t> base_{0};
};
// Holds no data; it exists for its constructor, which installs the counting functions during
// static initialisation.
const XmlAllocations countXmlAllocations;

TEST(ZAVXmlTest, NoTextCostsMoreThanASmallMultipleOfItsLength) {
    testing::internal::CaptureStderr();
    for (const auto& c : ReadCases()) {
        SCOPED_TRACE(c.what);
        // Done for each row, so that a row is measured against what was held just before its own
        // parse.
        XmlAllocations::Reset();
        const auto doc = ZAVXmlDocument::Parse(c.text);
        std::optional<std::string> rootText;
        std::optional<std::string> attribute;
        if (doc) {
            // The reads belong to the measurement: a reference could also be expanded when text is
            // fetched, not only while parsing. The resulting strings are not counted, as they do
            // not come from the allocator of libxml2.
            rootText = doc->Root()->Text();
            attribute = doc->Root()->Attribute(c.attribute);
        }
        const int64_t held = XmlAllocations::PeakSinceReset();
        const size_t bound = AllocationPerByte * c.text.size() + AllocationOverhead;
        // Goes to stdout, so the report does not disturb the stderr capture that must end up
        // empty.
        std::printf("%-48s %7zu bytes: %s, libxml2 peak %9lld bytes (bound %zu)\n", c.what,
                    c.text.size(), doc ? "read" : "refused", static_cast<long long>(held), bound);
        // The difference is signed; clamping at zero keeps a negative one from becoming a huge
        // size_t.
        EXPECT_LE(static_cast<size_t>(std::max<int64_t>(held, 0)), bound);
        if (c.outcome == Outcome::Refused) {
            EXPECT_EQ(doc, nullptr);
        } else if (c.outcome == Outcome::Read) {
            ASSERT_NE(doc, nullptr);
        }
        if (!doc) {
            continue;
        }
        // Resolving a reference may only shorten the text: &#65; has five bytes and yields one,
        // and &#x10FFFF; has ten and yields four.
        EXPECT_LE(rootText->size(), c.text.size());
        EXPECT_LE(attribute.value_or("").size(), c.text.size());
        // A row without an expected value is held to the length limit alone.
        if (c.rootText) {
            EXPECT_EQ(rootText, c.rootText);
        }
        if (c.attributeValue) {
            EXPECT_EQ(attribute, c.attributeValue);
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ZAVXmlTest, TextsOfEverNewNamesLeaveABoundedAmountHeld) {
    // The parser is kept from text to text, and it keeps the names it has read: a peer that
    // sends texts full of names never seen before must not make it hold more with each one.
    constexpr int Texts = 20000;
    // 20000 texts with 8 element names and one attribute name each bring 180,000 new names. One
    // MiB leaves less than six bytes for each, so keeping them all would break the bound.
    constexpr int NamesPerText = 8;
    constexpr int64_t Bound = 1 << 20;
    XmlAllocations::Reset();
    for (int t = 0; t < Texts; ++t) {
        std::string text = "<r>";
        for (int n = 0; n < NamesPerText; ++n) {
            text += "<n" + std::to_string(t) + "_" + std::to_string(n) + " a" + std::to_string(t) +
                    "=\"v\"/>";
        }
        text += "</r>";
        // The returned pointer is dropped at the end of this statement, so the final figure shows
        // what outlives the documents rather than the documents themselves.
        ASSERT_NE(ZAVXmlDocument::Parse(text), nullptr) << text;
    }
    const int64_t held = XmlAllocations::HeldSinceReset();
    std::printf("after %d texts of %d new names each, libxml2 holds %lld bytes (bound %lld)\n",
                Texts, NamesPerText, static_cast<long long>(held), static_cast<long long>(Bound));
    EXPECT_LE(held, Bound);
}

TEST(ZAVXmlTest, ElementNamesAndAttributesAreTakenAsWritten) {
    const auto doc = ZAVXmlDocument::Parse(
        "<!DOCTYPE p:i>"
        "<p:i xmlns:p=\"urn:p\" Version=\"1\" version=\"2\" p:Version=\"3\" Empty=\"\" "
        "Ref=\"a&amp;b&#x41;&lt;&gt;&quot;&apos;\"/>");
    ASSERT_NE(doc, nullptr);
    const auto root = *doc->Root();
    EXPECT_EQ(root.Name(), "p:i");
    // Attributes are found by the name as written, prefix included and case respected, so Version,
    // version and p:Version are three different ones. An empty attribute gives an empty string, a
    // missing one nullopt.
    struct Case {
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {"Version", "1"},     {"version", "2"},          {"p:Version", "3"},        {"Empty", ""},
        {"Ref", "a&bA<>\"'"}, {"Missing", std::nullopt}, {"VERSION", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(root.Attribute(c.name), c.value) << c.name;
    }
}

TEST(ZAVXmlTest, ChildrenAreFoundByNameInNoNamespace) {
    const auto doc = ZAVXmlDocument::Parse(
        "<r xmlns:p=\"urn:p\"><p:Name>prefixed</p:Name><Name xmlns=\"urn:d\">default</Name>"
        "<name>lower</name><Name>first</Name><Name>second</Name>"
        "<IPAddress>outside</IPAddress>"
        "<Addresses><IPAddress>1</IPAddress><x><IPAddress>nested</IPAddress></x>"
        "<p:IPAddress>prefixed</p:IPAddress><IPAddress>2</IPAddress></Addresses>"
        "<Other><IPAddress>other</IPAddress></Other>"
        "<Addresses><IPAddress>3</IPAddress></Addresses>"
        "<Addresses xmlns=\"urn:d\"><IPAddress>namespaced</IPAddress></Addresses></r>");
    ASSERT_NE(doc, nullptr);
    const auto root = *doc->Root();
    // The prefixed Name and the one under a default namespace come earlier but are passed over,
    // and so is the lower-case name. Unlike Attribute, FirstChild finds nothing when given a
    // prefixed name.
    EXPECT_EQ(root.FirstChild("Name")->Text(), "first");
    EXPECT_FALSE(root.FirstChild("Missing").has_value());
    EXPECT_FALSE(root.FirstChild("p:Name").has_value());
    std::vector<std::string> texts;
    // Each step of the path looks at direct children only and goes through all matching parents in
    // document order. The first Addresses gives 1 and 2, the second 3; the nested, prefixed and
    // namespaced ones and those under other parents are left out.
    for (const auto& e : root.SelectElements("Addresses/IPAddress")) {
        texts.push_back(e.Text());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_TRUE(root.SelectElements("Nothing/IPAddress").empty());
}

TEST(ZAVXmlTest, TextJoinsAllInnerTextWithReferencesResolved) {
    const auto doc = ZAVXmlDocument::Parse(
        "<!DOCTYPE n>"
        "<n>a<b>b&amp;<c>&#x263A;</c></b><![CDATA[<c>]]>&lt;&gt;<!--no-->&#65;<?pi no?>\n</n>");
    ASSERT_NE(doc, nullptr);
    // In order: a, then b& from the element and the smiley from the one inside it, the CDATA
    // content <c> taken literally, the two resolved brackets, A from &#65; and the line break. The
    // comment and the processing instruction add nothing.
    EXPECT_EQ(doc->Root()->Text(), "ab&\xE2\x98\xBA<c><>A\n");
}

TEST(ZAVXmlTest, ParsesRunConcurrently) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes only its own element and no lock is
    // needed.
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it, good by reference because
        // the threads are joined before it goes away.
        threads.emplace_back([t, &good] {
            for (int i = 0; i < 200; ++i) {
                // Differs for each thread and round, from 0 to 3199, so a document mixed up with
                // that of another thread would show.
                const std::string n = std::to_string(t * 1000 + i);
                const auto doc = ZAVXmlDocument::Parse("<a n=\"" + n + "\"/>");
                // A failing parse follows each good one, so an error left behind in the parser or
                // leaking to another thread would spoil a later good parse.
                const auto bad = ZAVXmlDocument::Parse("<a/><b/>");
                if (doc && doc->Root()->Attribute("n") == n && !bad) {
                    ++good[t];
                }
            }
        });
    }
    for (auto& t : threads) {
        // The counts may be read only after every thread has ended.
        t.join();
    }
    EXPECT_EQ(good, (std::vector<int>(4, 200)));
}

} // namespace
} // namespace zav
