/*
 * Checks the XML metadata layer: the fixed command texts, the record made from a tally, a record's
 * own fields, and the readers that turn received text into sender information or a redirect
 * address. The readers take raw text and answer with a null or empty result when they cannot use
 * it, so the tables pair a text with the result expected. The tests share no state and can run in
 * any order.
 */
#include "ZAVMetadata.h"

#include <gtest/gtest.h>

#include <string>

namespace zav {
namespace {

// The texts are written out again instead of being derived from the constants, so a change to a
// constant fails here. They are compared character by character, spaces and the doubled equals
// signs of the tally texts included.
TEST(ZAVMetadataTest, CommandTextsAreExactlyTheWireTexts) {
    struct Case {
        std::string_view constant;
        std::string_view text;
    } cases[] = {
        {ZAVCommands::SubscribeVideo, "<ZAVSubscribe Video=\"true\" />"},
        {ZAVCommands::SubscribeAudio, "<ZAVSubscribe Audio=\"true\" />"},
        {ZAVCommands::SubscribeMetadata, "<ZAVSubscribe Metadata=\"true\" />"},
        {ZAVCommands::TallyPreviewProgram, "<ZAVTally Preview=\"true\" Program==\"true\" />"},
        {ZAVCommands::TallyProgram, "<ZAVTally Preview=\"false\" Program==\"true\" />"},
        {ZAVCommands::TallyPreview, "<ZAVTally Preview=\"true\" Program==\"false\" />"},
        {ZAVCommands::TallyNone, "<ZAVTally Preview=\"false\" Program==\"false\" />"},
        {ZAVCommands::PreviewOn, "<ZAVSettings Preview=\"true\" />"},
        {ZAVCommands::PreviewOff, "<ZAVSettings Preview=\"false\" />"},
        {ZAVCommands::QualityPrefix, "<ZAVSettings Quality="},
        {ZAVCommands::InfoPrefix, "<ZAVInfo"},
        {ZAVCommands::RedirectPrefix, "<ZAVRedirect"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.constant, c.text);
    }
    // The enumerators are pinned by number. Left to count up from zero, Medium would become 2
    // instead of 50.
    EXPECT_EQ(static_cast<int32_t>(ZAVQuality::Default), 0);
    EXPECT_EQ(static_cast<int32_t>(ZAVQuality::Low), 1);
    EXPECT_EQ(static_cast<int32_t>(ZAVQuality::Medium), 50);
    EXPECT_EQ(static_cast<int32_t>(ZAVQuality::High), 100);
}

// Only {0,0}, {1,0} and {0,1} expect a text of their own; {1,1} and the rows with a value other
// than 0 or 1 expect the text with both flags on. So {2,0} is not read as preview alone, although
// its Program is 0.
TEST(ZAVMetadataTest, FromTallyTakesTheFirstMatchingRow) {
    struct Case {
        ZAVTally tally;
        std::string_view text;
    } cases[] = {
        {{0, 0}, ZAVCommands::TallyNone},
        {{1, 0}, ZAVCommands::TallyPreview},
        {{0, 1}, ZAVCommands::TallyProgram},
        {{1, 1}, ZAVCommands::TallyPreviewProgram},
        {{2, 0}, ZAVCommands::TallyPreviewProgram},
        {{0, 5}, ZAVCommands::TallyPreviewProgram},
        {{-1, 0}, ZAVCommands::TallyPreviewProgram},
    };
    for (const auto& c : cases) {
        const auto record = ZAVMetadata::FromTally(c.tally);
        // Ends the test on null, because the next lines dereference the record.
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->XML, c.text) << c.tally.Preview << "," << c.tally.Program;
        EXPECT_EQ(record->Timestamp, 0);
        EXPECT_EQ(record->get_Timestamp(), 0);
        EXPECT_EQ(record->EndPoint, nullptr);
        EXPECT_EQ(record->get_FrameType(), ZAVFrameType::Metadata);
    }
}

TEST(ZAVMetadataTest, TalliesCompareBothFields) {
    EXPECT_EQ(ZAVTally{}, (ZAVTally{0, 0}));
    EXPECT_FALSE((ZAVTally{1, 0}) == (ZAVTally{0, 1}));
    EXPECT_FALSE((ZAVTally{1, 1}) == (ZAVTally{1, 0}));
}

// The endpoint is compared as a shared pointer, so the record must hold the same object and not an
// equal copy. The setter must write the very field that is also read directly.
TEST(ZAVMetadataTest, RecordKeepsWhatItWasBuiltFrom) {
    const auto endPoint = std::make_shared<const ZAVEndPoint>(ZAVIPAddress::IPv6Loopback(), 5960);
    ZAVMetadata record(-42, "<x/>", endPoint);
    EXPECT_EQ(record.XML, "<x/>");
    EXPECT_EQ(record.EndPoint, endPoint);
    EXPECT_EQ(record.get_Timestamp(), -42);
    record.set_Timestamp(7);
    EXPECT_EQ(record.Timestamp, 7);
}

// White space may follow the root but other text may not, and a declaration counts only at the
// very start. In the entity bomb each level repeats the one before ten times: a is 10 characters,
// b 100, h 100 million, and the root would hold a billion, so the text must be refused rather than
// expanded.
TEST(ZAVMetadataTest, TryParseGivesNoneForTextsThatAreNoSingleDocument) {
    struct Case {
        const char* what;
        std::string text;
        bool parses;
    } cases[] = {
        {"empty", "", false},
        {"two roots", "<a/><b/>", false},
        {"text after the root", "<a/>tail", false},
        {"blank after the root", "<a/>\n  ", true},
        {"leading declaration", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", true},
        {"declaration after white space", "\n<?xml version=\"1.0\"?><a/>", false},
        {"undeclared prefix", "<ZAVInfo p:Version=\"1\" />", false},
        {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
         false},
        {"entity bomb",
         "<!DOCTYPE a [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d "
         "\"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
         "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f "
         "\"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
         "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h "
         "\"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>"
         "<a>&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;</a>",
         false},
    };
    for (const auto& c : cases) {
        const auto doc = ZAVMetadataUtils::TryParse(c.text);
        EXPECT_EQ(doc != nullptr, c.parses) << c.what;
        if (doc) {
            EXPECT_EQ(doc->Root()->Text().find("root:"), std::string::npos) << c.what;
        }
    }
}

// Names match exactly, by case and without a prefix, and only on the root itself: the Version
// child element of Other is ignored. An attribute that is present but empty gives an empty string,
// a missing one gives no value, and references are resolved, so "1.&#50;" reads as 1.2.
TEST(ZAVMetadataTest, SenderInfoReadsTheThreeAttributesOfAnyRoot) {
    using Info = std::optional<std::string>;
    struct Case {
        const char* text;
        bool parses;
        Info product, manufacturer, version;
    } cases[] = {
        {"<ZAVInfo ProductName=\"Studio\" Manufacturer=\"Acme &amp; Co\" Version=\"1.&#50;\" />",
         true, "Studio", "Acme & Co", "1.2"},
        {"<ZAVInfo Version=\"4\" />", true, std::nullopt, std::nullopt, "4"},
        {"<Other ProductName=\"\" Extra=\"x\"><Version>9</Version></Other>", true, "", std::nullopt,
         std::nullopt},
        {"<ZAVInfo productname=\"a\" MANUFACTURER=\"b\" version=\"c\" />", true, std::nullopt,
         std::nullopt, std::nullopt},
        {"<ZAVInfo xmlns:p=\"urn:p\" p:Version=\"1\" />", true, std::nullopt, std::nullopt,
         std::nullopt},
        {"<ZAVInfo Version=\"1\" ", false, std::nullopt, std::nullopt, std::nullopt},
        {"", false, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto info = ZAVSenderInfo::FromXML(c.text);
        ASSERT_EQ(info.has_value(), c.parses) << c.text;
        if (info) {
            EXPECT_EQ(info->ProductName, c.product) << c.text;
            EXPECT_EQ(info->Manufacturer, c.manufacturer) << c.text;
            EXPECT_EQ(info->Version, c.version) << c.text;
        }
    }
}

// The root's name is not looked at and the address is not validated. A text that does not parse
// and one without the attribute give the same empty result, while an empty attribute gives an
// empty string.
TEST(ZAVMetadataTest, RedirectGivesTheNewAddressText) {
    struct Case {
        const char* text;
        std::optional<std::string> address;
    } cases[] = {
        {"<ZAVRedirect NewAddress=\"192.0.2.1\" />", "192.0.2.1"},
        {"<ZAVRedirect NewAddress=\"not an address &lt;&gt;\" />", "not an address <>"},
        {"<Elsewhere NewAddress=\"x\"/>", "x"},
        {"<ZAVRedirect NewAddress=\"\" />", ""},
        {"<ZAVRedirect />", std::nullopt},
        {"<ZAVRedirect newaddress=\"x\" />", std::nullopt},
        {"<ZAVRedirect NewAddress=\"x\" /><more/>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZAVRedirect::FromXML(c.text), c.address) << c.text;
    }
}

} // namespace
} // namespace zav
