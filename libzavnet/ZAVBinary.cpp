#include "ZAVBinary.h"

#include "ZAVExceptions.h"

#include <bit>

namespace zav {

namespace {

// Stores value byte by byte, least significant first, so a write that runs off the end has
// stored every byte that fits before it fails; Position moves only once all bytes are stored.
template <typename T> void writeLittleEndian(ZAVBinary& cursor, T value) {
    using Bits = std::make_unsigned_t<T>;
    auto bits = static_cast<Bits>(value);
    for (int i = 0; i < static_cast<int>(sizeof(T)); ++i) {
        int64_t index = static_cast<int64_t>(static_cast<uint32_t>(cursor.Position)) + i;
        cursor.CheckIndexInternal(index);
        cursor.Buffer[index] = static_cast<uint8_t>(bits >> (8 * i));
    }
    cursor.Position += static_cast<int32_t>(sizeof(T));
}

template <typename T> T readLittleEndian(ZAVBinary& cursor) {
    using Bits = std::make_unsigned_t<T>;
    Bits bits = 0;
    for (int i = 0; i < static_cast<int>(sizeof(T)); ++i) {
        int64_t index = static_cast<int64_t>(static_cast<uint32_t>(cursor.Position)) + i;
        cursor.CheckIndexInternal(index);
        bits = static_cast<Bits>(bits | (static_cast<Bits>(cursor.Buffer[index]) << (8 * i)));
    }
    cursor.Position += static_cast<int32_t>(sizeof(T));
    return static_cast<T>(bits);
}

} // namespace

void ZAVBinary::CheckIndexInternal(int64_t index) const {
    // A negative length is no array at all; nothing lies inside it.
    int64_t length = BufferLength < 0 ? 0 : BufferLength;
    if (index < 0 || index >= length || Buffer == nullptr) {
        throw ZAVIndexOutOfRangeException();
    }
}

uint16_t ZAVBinary::ReadUInt16() {
    return readLittleEndian<uint16_t>(*this);
}
int32_t ZAVBinary::ReadInt32() {
    return readLittleEndian<int32_t>(*this);
}
uint32_t ZAVBinary::ReadUInt32() {
    return readLittleEndian<uint32_t>(*this);
}
int64_t ZAVBinary::ReadInt64() {
    return readLittleEndian<int64_t>(*this);
}

// Floats travel as their bit pattern; no conversion ever touches a NaN payload.
float ZAVBinary::ReadSingle() {
    return std::bit_cast<float>(readLittleEndian<uint32_t>(*this));
}

void ZAVBinary::Write(uint16_t value) {
    writeLittleEndian(*this, value);
}
void ZAVBinary::Write(int32_t value) {
    writeLittleEndian(*this, value);
}
void ZAVBinary::Write(uint32_t value) {
    writeLittleEndian(*this, value);
}
void ZAVBinary::Write(int64_t value) {
    writeLittleEndian(*this, value);
}
void ZAVBinary::Write(float value) {
    writeLittleEndian(*this, std::bit_cast<uint32_t>(value));
}

} // namespace zav
