/*
 * Turns a tally into its command text, and received XML texts into sender details or a redirect
 * address. Both readers go through ReadRootAttributes, which parses, finds the root and hands it
 * to a small callback. A failed parse is logged once in TryParse and travels up as an empty
 * optional, so callers get no exception from that check.
 */
#include "ZAVMetadata.h"

#include "ZAVLogging.h"

#include <string>
#include <utility>

namespace zav {

std::shared_ptr<ZAVMetadata> ZAVMetadata::FromTally(const ZAVTally& t) {
    // Doubles as the fallback: a pair outside the three tests below, such as Preview 2 with
    // Program 0, also gets this text.
    std::string_view text = ZAVCommands::TallyPreviewProgram;
    if (t.Preview == 0 && t.Program == 0) {
        text = ZAVCommands::TallyNone;
    } else if (t.Preview == 1 && t.Program == 0) {
        text = ZAVCommands::TallyPreview;
    } else if (t.Preview == 0 && t.Program == 1) {
        text = ZAVCommands::TallyProgram;
    }
    return std::make_shared<ZAVMetadata>(0, std::string(text), nullptr);
}

std::unique_ptr<ZAVXmlDocument> ZAVMetadataUtils::TryParse(std::string_view text) {
    auto doc = ZAVXmlDocument::Parse(text);
    if (!doc) {
        std::string message = "Invalid XML: ";
        message += text;
        ZAVLogging::Write(message, "ZAVMetadata");
    }
    return doc;
}

namespace {

// Both records are read from the attributes of the root element, whatever its name.
template <typename Read>
auto ReadRootAttributes(std::string_view text, Read read)
    -> decltype(read(std::declval<ZAVXmlElement>())) {
    const auto doc = ZAVMetadataUtils::TryParse(text);
    if (!doc) {
        return std::nullopt;
    }
    const auto root = doc->Root();
    if (!root) {
        return std::nullopt;
    }
    return read(*root);
}

} // namespace

std::optional<ZAVSenderInfo> ZAVSenderInfo::FromXML(std::string_view text) {
    // The return type is spelled out because the helper takes its own from it and must be able to
    // return nullopt.
    return ReadRootAttributes(text, [](const ZAVXmlElement& root) -> std::optional<ZAVSenderInfo> {
        ZAVSenderInfo info;
        info.ProductName = root.Attribute("ProductName");
        info.Manufacturer = root.Attribute("Manufacturer");
        info.Version = root.Attribute("Version");
        return info;
    });
}

std::optional<std::string> ZAVRedirect::FromXML(std::string_view text) {
    // A missing NewAddress gives the same empty result as unparsable text, whereas sender info
    // with missing attributes still yields a record.
    return ReadRootAttributes(
        text, [](const ZAVXmlElement& root) { return root.Attribute("NewAddress"); });
}

} // namespace zav
