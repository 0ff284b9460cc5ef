#pragma once

#include "ZAVBase.h"
#include "ZAVBinary.h"
#include "ZAVBuffer.h"

#include <cstdint>
#include <memory>

namespace zav {

/// Frame kinds; their values are also the bits of a connection's subscription set.
enum class ZAVFrameType : int32_t { None = 0, Metadata = 1, Video = 2, Audio = 4 };

/// Everything that has a frame type and a timestamp.
class ZAVFrameBase : public ZAVBase {
public:
    virtual ZAVFrameType get_FrameType() const { return ZAVFrameType::None; }
    virtual int64_t get_Timestamp() const { return 0; }
    virtual void set_Timestamp(int64_t) {}
};

/// One frame of the wire format: a 16-byte little-endian header (version, type, timestamp,
/// header word, data length), a 32-byte video or 24-byte audio extended header, and a payload.
class ZAVFrame : public ZAVFrameBase {
public:
    static constexpr int32_t HeaderLength = 16;

    /// A pool frame: empty payload buffer of that capacity, every field 0.
    ZAVFrame(int32_t size, bool resizable);
    /// A frame to send: version 1, the type, the payload buffer it takes over; data length set.
    ZAVFrame(ZAVFrameType type, std::unique_ptr<ZAVBuffer> data);

    ZAVFrameType get_FrameType() const override { return static_cast<ZAVFrameType>(Type); }
    int64_t get_Timestamp() const override { return Timestamp; }
    void set_Timestamp(int64_t value) override { Timestamp = value; }
    ZAVFrameType FrameType() const { return get_FrameType(); }

    /// 32 for Video, 24 for Audio, 0 for every other value.
    int32_t ExtendedHeaderLength() const noexcept;
    /// Bytes on the wire: 16 + PreviewDataLength while Preview is set, else 16 + DataLength.
    int32_t Length() const noexcept;

    /// Write at Cursor, which the caller pointed at the send buffer, position 0.
    void WriteHeaderInternal();
    void WriteExtendedHeaderInternal();
    /// Point Cursor at array + offset and read; false when the version is not 1 (or, for the
    /// extended header, when the type has none). length is the array's length.
    bool ReadHeaderInternal(uint8_t* array, int32_t length, int32_t offset);
    bool ReadExtendedHeaderInternal(uint8_t* array, int32_t length, int32_t offset);
    void UpdateDataLength();
    /// Copies the payload into Data once all 16 + DataLength bytes are among the count bytes
    /// available from offset; answers whether it did. A data length below ExtendedHeaderLength
    /// (or a count past the array) raises ZAVArgumentException with Data left empty; a fixed
    /// Data raises ZAVInvalidOperationException. The storage of Data only grows.
    bool ReadDataFrom(const uint8_t* array, int32_t length, int32_t offset, int32_t count);

    uint8_t Version = 0;
    uint8_t Type = 0;
    int64_t Timestamp = 0;
    uint16_t HeaderWord = 0;
    int32_t DataLength = 0;
    bool Preview = false;
    int32_t PreviewDataLength = 0;

    int32_t VideoInt1 = 0, VideoInt2 = 0, VideoInt3 = 0, VideoInt4 = 0, VideoInt5 = 0;
    float VideoFloat = 0;
    int32_t VideoFlags = 0;
    int32_t VideoInt6 = 0;

    int32_t AudioInt1 = 0, AudioInt2 = 0, AudioInt3 = 0, AudioInt4 = 0;
    uint32_t AudioUInt = 0;
    int32_t AudioInt5 = 0;

    /// The payload: Data->Length bytes from Data->Offset. Owned by the frame and disposed with it.
    std::unique_ptr<ZAVBuffer> Data;
    ZAVBinary Cursor;

protected:
    void DisposeInternal() override;
};

using ZAVFramePtr = std::unique_ptr<ZAVFrame>;

} // namespace zav
