#pragma once

#include <cstddef>
#include <cstdint>

namespace zav {

/// A little-endian cursor over a byte array it does not own. Every read or write checks each
/// byte index against the array's length (as unsigned, so a negative position fails at once),
/// raises ZAVIndexOutOfRangeException past the end and advances Position only after the last
/// byte. A failing write has stored the bytes that fit.
class ZAVBinary {
public:
    /// The array read or written; not owned.
    uint8_t* Buffer = nullptr;
    /// Length of Buffer in bytes.
    int32_t BufferLength = 0;
    /// Index of the next byte.
    int32_t Position = 0;

    /// Points the cursor at an array, at a position.
    void Reset(uint8_t* buffer, int32_t length, int32_t position) noexcept {
        Buffer = buffer;
        BufferLength = length;
        Position = position;
    }

    uint16_t ReadUInt16();
    int32_t ReadInt32();
    uint32_t ReadUInt32();
    float ReadSingle();
    int64_t ReadInt64();

    void Write(uint16_t value);
    void Write(int32_t value);
    void Write(uint32_t value);
    void Write(int64_t value);
    void Write(float value);

    /// Raises ZAVIndexOutOfRangeException unless index lies inside Buffer. The index is taken as
    /// unsigned, so a negative one fails; the frame codec uses it for its single-byte fields.
    void CheckIndexInternal(int64_t index) const;
};

} // namespace zav
