/*
 * Flattens a frame into one shared, immutable run of bytes. FromMetadata wraps the record in a
 * temporary frame and leaves the checks and the copying to FromFrame.
 */
#include "ZAVEncodedFrame.h"

#include "ZAVExceptions.h"

#include <cstring>

namespace zav {

ZAVEncodedFramePtr ZAVEncodedFrame::FromFrame(ZAVFrame& frame) {
    const int32_t length = frame.Length();
    const int32_t headerLength = ZAVFrame::HeaderLength + frame.ExtendedHeaderLength();
    const int32_t payloadLength = length - headerLength;
    // Keeps the copy below within Data->Length: with 20 header bytes and a Length of 120, Data
    // must hold at least 100. Missing Data passes only when no payload is due.
    if (payloadLength < 0 ||
        (payloadLength > 0 && (!frame.Data || frame.Data->Length < payloadLength))) {
        throw ZAVArgumentException("The frame's data length does not match its payload.");
    }
    std::vector<uint8_t> bytes(static_cast<std::size_t>(length));
    // Encoding redirects the caller's own Cursor, so one frame must not be encoded on two threads
    // at once.
    frame.Cursor.Reset(bytes.data(), length, 0);
    frame.WriteHeaderInternal();
    frame.WriteExtendedHeaderInternal();
    if (payloadLength > 0) {
        std::memcpy(bytes.data() + headerLength, frame.Data->Buffer() + frame.Data->Offset,
                    static_cast<std::size_t>(payloadLength));
    }
    return std::make_shared<const ZAVEncodedFrame>(frame.FrameType(), std::move(bytes));
}

ZAVEncodedFramePtr ZAVEncodedFrame::FromMetadata(const ZAVMetadata& record) {
    ZAVFrame frame(ZAVFrameType::Metadata, ZAVBuffer::FromMetadata(record.XML));
    frame.Timestamp = record.Timestamp;
    return FromFrame(frame);
}

} // namespace zav
