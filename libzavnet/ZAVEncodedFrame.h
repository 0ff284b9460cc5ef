#pragma once

#include "ZAVFrame.h"
#include "ZAVMetadata.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace zav {

class ZAVEncodedFrame;
using ZAVEncodedFramePtr = std::shared_ptr<const ZAVEncodedFrame>;

/// A whole frame as it goes on the wire (header, extended header and payload), encoded once and
/// never changed afterwards. A relay reaches every subscriber, and a registry entry reaches every
/// newcomer, as the same bytes: sharing one immutable copy costs each receiver a pointer instead
/// of an encoding and a buffer of its own, which is what lets a backlog or a pending list hold
/// thousands of frames for many connections at once. Being immutable it needs no lock; any thread
/// may read it.
class ZAVEncodedFrame {
public:
    /// The frame's bytes as Send would write them (media frames in the frame's own preview state);
    /// raises ZAVArgumentException when the payload does not match the frame's lengths.
    static ZAVEncodedFramePtr FromFrame(ZAVFrame& frame);
    /// A metadata frame carrying the record's text and timestamp.
    static ZAVEncodedFramePtr FromMetadata(const ZAVMetadata& record);

    const uint8_t* Data() const noexcept { return bytes_.data(); }
    int32_t Length() const noexcept { return static_cast<int32_t>(bytes_.size()); }
    ZAVFrameType FrameType() const noexcept { return type_; }

    explicit ZAVEncodedFrame(ZAVFrameType type, std::vector<uint8_t> bytes)
        : type_(type), bytes_(std::move(bytes)) {}

private:
    ZAVFrameType type_;
    std::vector<uint8_t> bytes_;
};

} // namespace zav
