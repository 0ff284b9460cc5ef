#include "ZAVFrame.h"

#include <algorithm>
#include <limits>

namespace zav {

namespace {

// The version and type bytes have no cursor operation of their own; they go through the same
// bounds check as every other header byte.
void writeByte(ZAVBinary& cursor, uint8_t value) {
    int64_t index = static_cast<uint32_t>(cursor.Position);
    cursor.CheckIndexInternal(index);
    cursor.Buffer[index] = value;
    ++cursor.Position;
}

uint8_t readByte(ZAVBinary& cursor) {
    int64_t index = static_cast<uint32_t>(cursor.Position);
    cursor.CheckIndexInternal(index);
    uint8_t value = cursor.Buffer[index];
    ++cursor.Position;
    return value;
}

// A value outside the 32-bit range lies outside every array as well; clamping keeps it failing
// the buffer's range checks instead of wrapping into range.
int32_t clampToInt32(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

constexpr int32_t kVideoPreviewFlag = 8;

} // namespace

ZAVFrame::ZAVFrame(int32_t size, bool resizable)
    : Data(std::make_unique<ZAVBuffer>(size, resizable)) {
    Data->Offset = 0;
    Data->Length = 0;
}

ZAVFrame::ZAVFrame(ZAVFrameType type, std::unique_ptr<ZAVBuffer> data)
    : Version(1), Type(static_cast<uint8_t>(type)), Data(std::move(data)) {
    UpdateDataLength();
}

int32_t ZAVFrame::ExtendedHeaderLength() const noexcept {
    switch (static_cast<ZAVFrameType>(Type)) {
    case ZAVFrameType::Video:
        return 32;
    case ZAVFrameType::Audio:
        return 24;
    default:
        return 0;
    }
}

int32_t ZAVFrame::Length() const noexcept {
    // A received data length may be anything; the sum wraps as on the wire instead of
    // overflowing. Such a frame is never complete (ReadDataFrom refuses it), so nobody sends it.
    uint32_t dataLength = static_cast<uint32_t>(Preview ? PreviewDataLength : DataLength);
    return static_cast<int32_t>(static_cast<uint32_t>(HeaderLength) + dataLength);
}

void ZAVFrame::WriteHeaderInternal() {
    writeByte(Cursor, Version);
    writeByte(Cursor, Type);
    Cursor.Write(Timestamp);
    Cursor.Write(HeaderWord);
    Cursor.Write(Preview ? PreviewDataLength : DataLength);
}

void ZAVFrame::WriteExtendedHeaderInternal() {
    switch (FrameType()) {
    case ZAVFrameType::Video:
        Cursor.Write(VideoInt1);
        Cursor.Write(VideoInt2);
        Cursor.Write(VideoInt3);
        Cursor.Write(VideoInt4);
        Cursor.Write(VideoInt5);
        Cursor.Write(VideoFloat);
        // The preview bit is a property of this one send, not of the frame.
        Cursor.Write(Preview ? (VideoFlags | kVideoPreviewFlag) : VideoFlags);
        Cursor.Write(VideoInt6);
        break;
    case ZAVFrameType::Audio:
        Cursor.Write(AudioInt1);
        Cursor.Write(AudioInt2);
        Cursor.Write(AudioInt3);
        Cursor.Write(AudioInt4);
        Cursor.Write(AudioUInt);
        Cursor.Write(AudioInt5);
        break;
    default:
        break;
    }
}

bool ZAVFrame::ReadHeaderInternal(uint8_t* array, int32_t length, int32_t offset) {
    Cursor.Reset(array, length, offset);
    Version = readByte(Cursor);
    if (Version != 1) {
        // A refused header leaves the fields of the previous frame in place.
        return false;
    }
    Type = readByte(Cursor);
    Timestamp = Cursor.ReadInt64();
    HeaderWord = Cursor.ReadUInt16();
    DataLength = Cursor.ReadInt32();
    return true;
}

bool ZAVFrame::ReadExtendedHeaderInternal(uint8_t* array, int32_t length, int32_t offset) {
    Cursor.Reset(array, length, offset);
    if (Version != 1) {
        return false;
    }
    switch (FrameType()) {
    case ZAVFrameType::Video:
        VideoInt1 = Cursor.ReadInt32();
        VideoInt2 = Cursor.ReadInt32();
        VideoInt3 = Cursor.ReadInt32();
        VideoInt4 = Cursor.ReadInt32();
        VideoInt5 = Cursor.ReadInt32();
        VideoFloat = Cursor.ReadSingle();
        VideoFlags = Cursor.ReadInt32();
        VideoInt6 = Cursor.ReadInt32();
        return true;
    case ZAVFrameType::Audio:
        AudioInt1 = Cursor.ReadInt32();
        AudioInt2 = Cursor.ReadInt32();
        AudioInt3 = Cursor.ReadInt32();
        AudioInt4 = Cursor.ReadInt32();
        AudioUInt = Cursor.ReadUInt32();
        AudioInt5 = Cursor.ReadInt32();
        return true;
    default:
        return false;
    }
}

void ZAVFrame::UpdateDataLength() {
    int64_t contentLength = Data ? Data->Length : 0;
    DataLength = clampToInt32(contentLength + ExtendedHeaderLength());
}

bool ZAVFrame::ReadDataFrom(const uint8_t* array, int32_t length, int32_t offset, int32_t count) {
    // Formed in 64 bits: a data length near the largest 32-bit value must never look complete.
    if (static_cast<int64_t>(count) < static_cast<int64_t>(HeaderLength) + DataLength) {
        return false;
    }
    int64_t payloadLength = static_cast<int64_t>(DataLength) - ExtendedHeaderLength();
    int64_t payloadOffset = static_cast<int64_t>(offset) + HeaderLength + ExtendedHeaderLength();

    // Resize only grows; a negative length leaves the storage alone and Append refuses it below,
    // with the buffer already emptied.
    Data->Resize(clampToInt32(payloadLength));
    Data->Offset = 0;
    Data->Length = 0;
    Data->Append(array, length, clampToInt32(payloadOffset), clampToInt32(payloadLength));
    Data->Offset = 0;
    Data->Length = static_cast<int32_t>(payloadLength);
    return true;
}

void ZAVFrame::DisposeInternal() {
    if (Data) {
        Data->Dispose();
    }
}

} // namespace zav
