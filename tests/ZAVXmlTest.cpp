/*
 * Checks which texts ZAVXmlDocument::Parse accepts and what can then be read from the root element
 * by name, attribute, path and inner text. A refusal shows as a null document, so a test makes
 * sure that it has a document before it reads from it. Three tests also capture stderr around
 * their parses, since refused or oversized input must print nothing.
 */
#include "ZAVXml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zav {
namespace {

TEST(ZAVXmlTest, ParseAcceptsOneWellFormedDocument) {
    const std::string accepted[] = {
        "<a/>",
        "<?xml version=\"1.0\"?><a/>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<a/>",
        "<a/>\n \t\r\n",
        "<!-- before --><a/><!-- after --><?pi after?>",
        "\xEF\xBB\xBF<a/>",
        "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
        "<p:a xmlns:p=\"urn:p\"><p:b/></p:a>",
        "<a xmlns=\"urn:d\"/>",
    };
    for (const auto& text : accepted) {
        const auto doc = ZAVXmlDocument::Parse(text);
        ASSERT_NE(doc, nullptr) << text;
        EXPECT_TRUE(doc->Root().has_value()) << text;
    }
}

TEST(ZAVXmlTest, ParseRefusesEveryOtherTextSilently) {
    // Some rows break only the namespace rules, such as those with an undeclared prefix. The rows
    // with a NUL give their length, 5 and 8 bytes, because a plain literal would end at the NUL
    // and turn the first of them into an acceptable document.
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
    testing::internal::CaptureStderr();
    for (const auto& text : refused) {
        EXPECT_EQ(ZAVXmlDocument::Parse(text), nullptr) << text;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ZAVXmlTest, TextIsReadAsUtf8WhateverTheDeclarationSays) {
    const std::string declarations[] = {"ISO-8859-1", "UTF-16", "windows-1252", "no-such-encoding"};
    for (const auto& encoding : declarations) {
        // The content is always UTF-8 for U+00E9 and U+20AC. Read as ISO-8859-1, its five bytes
        // would become five characters and the text would differ. An unknown encoding name must
        // not cause a refusal either.
        const std::string text =
            "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?><a>\xC3\xA9\xE2\x82\xAC</a>";
        const auto doc = ZAVXmlDocument::Parse(text);
        ASSERT_NE(doc, nullptr) << encoding;
        EXPECT_EQ(doc->Root()->Text(), "\xC3\xA9\xE2\x82\xAC") << encoding;
    }
}

TEST(ZAVXmlTest, ExternalEntitiesAreNeverRead) {
    const std::string path = testing::TempDir() + "zav_xml_external_entity.txt";
    {
        // The inner block closes the stream, so the marker is in the file before the first parse.
        std::ofstream secret(path);
        secret << "SECRET";
    }
    const std::string uri = "file://" + path;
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
        // A text may be refused or accepted; what counts is that an accepted one holds none of the
        // outside content.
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

TEST(ZAVXmlTest, EntityExpansionStaysBounded) {
    // Level 0 has 12 characters and each further level refers ten times to the one below, so l9
    // stands for 12 billion characters. An accepted document must stay below 1 MiB (1u << 20) in
    // both its text and its attribute.
    std::string dtd = "<!DOCTYPE a [<!ENTITY l0 \"lollollollol\">";
    for (int i = 1; i <= 9; ++i) {
        dtd += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) {
            dtd += "&l" + std::to_string(i - 1) + ";";
        }
        dtd += "\">";
    }
    dtd += "]>";
    const std::string texts[] = {dtd + "<a>&l9;</a>", dtd + "<a b=\"&l9;\"/>"};
    testing::internal::CaptureStderr();
    for (const auto& text : texts) {
        const auto doc = ZAVXmlDocument::Parse(text);
        if (doc) {
            EXPECT_LT(doc->Root()->Text().size(), 1u << 20);
            EXPECT_LT(doc->Root()->Attribute("b").value_or("").size(), 1u << 20);
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ZAVXmlTest, ElementNamesAndAttributesAreTakenAsWritten) {
    const auto doc = ZAVXmlDocument::Parse(
        "<!DOCTYPE p:i [<!ENTITY ent \"xyz\">]>"
        "<p:i xmlns:p=\"urn:p\" Version=\"1\" version=\"2\" p:Version=\"3\" Empty=\"\" "
        "Ref=\"a&amp;b&#x41;&ent;&lt;\"/>");
    ASSERT_NE(doc, nullptr);
    const auto root = *doc->Root();
    EXPECT_EQ(root.Name(), "p:i");
    // Lookup is case-sensitive and takes the prefix as part of the name. An empty attribute gives
    // an empty string, a missing one nullopt. Ref joins a&b, A from the character reference, xyz
    // from ent and a final <.
    struct Case {
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {"Version", "1"},    {"version", "2"},          {"p:Version", "3"},        {"Empty", ""},
        {"Ref", "a&bAxyz<"}, {"Missing", std::nullopt}, {"VERSION", std::nullopt},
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
    // Three earlier children are passed over: one has a prefix, one a default namespace and one a
    // lower-case name.
    EXPECT_EQ(root.FirstChild("Name")->Text(), "first");
    EXPECT_FALSE(root.FirstChild("Missing").has_value());
    // Unlike with attributes, a prefixed name finds no element.
    EXPECT_FALSE(root.FirstChild("p:Name").has_value());
    std::vector<std::string> texts;
    // Each step of the path takes direct children only, so the nested address is left out, while
    // both Addresses elements in no namespace contribute, in document order.
    for (const auto& e : root.SelectElements("Addresses/IPAddress")) {
        texts.push_back(e.Text());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_TRUE(root.SelectElements("Nothing/IPAddress").empty());
}

TEST(ZAVXmlTest, TextJoinsAllInnerTextWithReferencesResolved) {
    const auto doc = ZAVXmlDocument::Parse(
        "<!DOCTYPE n [<!ENTITY ent \"x<b>y</b>z\">]>"
        "<n>a<b>b&amp;<c>&#x263A;</c></b><![CDATA[<c>]]>&ent;<!--no-->&#65;<?pi no?>\n</n>");
    ASSERT_NE(doc, nullptr);
    // The entity's own markup is dropped, leaving xyz, whereas <c> from the CDATA section is plain
    // text. The comment and the processing instruction add nothing, and the final line feed is
    // kept.
    EXPECT_EQ(doc->Root()->Text(), "ab&\xE2\x98\xBA<c>xyzA\n");
}

TEST(ZAVXmlTest, ParsesRunConcurrently) {
    std::vector<std::thread> threads;
    // Each thread changes only its own element and the vector does not grow meanwhile, so no lock
    // is needed. The counts are read after the joins.
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &good] {
            for (int i = 0; i < 200; ++i) {
                const std::string n = std::to_string(t * 1000 + i);
                const auto doc = ZAVXmlDocument::Parse("<a n=\"" + n + "\"/>");
                // This refused parse runs before the good document is read, so an effect of one
                // parse on another would show. The value n is unique to each pass: t = 3 and i =
                // 199 give 3199.
                const auto bad = ZAVXmlDocument::Parse("<a/><b/>");
                if (doc && doc->Root()->Attribute("n") == n && !bad) {
                    ++good[t];
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(good, (std::vector<int>(4, 200)));
}

} // namespace
} // namespace zav
