#pragma once

#include "ZAVFrame.h"
#include "ZAVIPAddress.h"
#include "ZAVXml.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zav {

/// A tally: preview and program, each 1 (on) or 0 (off).
struct ZAVTally {
    int32_t Preview = 0;
    int32_t Program = 0;
    friend bool operator==(const ZAVTally&, const ZAVTally&) = default;
};

/// The quality a peer asks for.
enum class ZAVQuality : int32_t { Default = 0, Low = 1, Medium = 50, High = 100 };

/// The connection-command texts exactly as they travel.
struct ZAVCommands {
    static constexpr std::string_view SubscribeVideo = R"(<ZAVSubscribe Video="true" />)";
    static constexpr std::string_view SubscribeAudio = R"(<ZAVSubscribe Audio="true" />)";
    static constexpr std::string_view SubscribeMetadata = R"(<ZAVSubscribe Metadata="true" />)";
    static constexpr std::string_view TallyPreviewProgram =
        R"(<ZAVTally Preview="true" Program=="true" />)";
    static constexpr std::string_view TallyProgram =
        R"(<ZAVTally Preview="false" Program=="true" />)";
    static constexpr std::string_view TallyPreview =
        R"(<ZAVTally Preview="true" Program=="false" />)";
    static constexpr std::string_view TallyNone =
        R"(<ZAVTally Preview="false" Program=="false" />)";
    static constexpr std::string_view PreviewOn = R"(<ZAVSettings Preview="true" />)";
    static constexpr std::string_view PreviewOff = R"(<ZAVSettings Preview="false" />)";
    static constexpr std::string_view QualityPrefix = R"(<ZAVSettings Quality=)";
    static constexpr std::string_view InfoPrefix = R"(<ZAVInfo)";
    static constexpr std::string_view RedirectPrefix = R"(<ZAVRedirect)";
};

/// One metadata text travelling through the system: the text, the frame's timestamp and the
/// endpoint of the connection it came from (none for records the system builds). Not changed
/// once built; shared by reference.
class ZAVMetadata : public ZAVFrameBase {
public:
    ZAVMetadata(int64_t timestamp, std::string xml, ZAVEndPointPtr endPoint)
        : XML(std::move(xml)), EndPoint(std::move(endPoint)), Timestamp(timestamp) {}

    ZAVFrameType get_FrameType() const override { return ZAVFrameType::Metadata; }
    int64_t get_Timestamp() const override { return Timestamp; }
    void set_Timestamp(int64_t value) override { Timestamp = value; }

    /// The tally command text of t (row 7, 6, 5, else 4), timestamp 0, no endpoint.
    static std::shared_ptr<ZAVMetadata> FromTally(const ZAVTally& t);

    std::string XML;
    ZAVEndPointPtr EndPoint;
    int64_t Timestamp = 0;
};

using ZAVMetadataPtr = std::shared_ptr<ZAVMetadata>;

/// Sender information from a ZAVInfo text; each field absent when the attribute was missing.
struct ZAVSenderInfo {
    std::optional<std::string> ProductName;
    std::optional<std::string> Manufacturer;
    std::optional<std::string> Version;

    static std::optional<ZAVSenderInfo> FromXML(std::string_view text);
};

struct ZAVRedirect {
    /// The NewAddress attribute of the root element, or nothing.
    static std::optional<std::string> FromXML(std::string_view text);
};

struct ZAVMetadataUtils {
    /// The parsed document, or null after logging "Invalid XML: " + text (source "ZAVMetadata").
    static std::unique_ptr<ZAVXmlDocument> TryParse(std::string_view text);
};

} // namespace zav
