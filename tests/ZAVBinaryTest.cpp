/*
 * Checks how a cursor over a byte array reads and writes numbers: low byte first, without regard
 * to alignment, moving its position by the width of the value. A table pairs each write with its
 * expected bytes and the read that must give the value back. The later tests cover the bounds,
 * where the two directions differ: a read that does not fit has no effect, while a write may store
 * some bytes before it fails. The position stays where it was in both cases.
 */
#include "ZAVBinary.h"

#include "ZAVExceptions.h"

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace zav {
namespace {

using Bytes = std::vector<uint8_t>;

// One value of each width and kind: how it is written, the bytes it must take, and a check that
// reading those bytes back gives the value again.
struct CodingCase {
    std::string name;
    std::function<void(ZAVBinary&)> write;
    Bytes expected;
    std::function<bool(ZAVBinary&)> readsBack;
};

std::vector<CodingCase> codingCases() {
    return {
        {"UInt16",
         [](ZAVBinary& c) { c.Write(uint16_t{0x1234}); },
         {0x34, 0x12},
         [](ZAVBinary& c) { return c.ReadUInt16() == 0x1234; }},
        {"Int32Negative",
         [](ZAVBinary& c) { c.Write(int32_t{-2}); },
         {0xFE, 0xFF, 0xFF, 0xFF},
         [](ZAVBinary& c) { return c.ReadInt32() == -2; }},
        {"Int32",
         [](ZAVBinary& c) { c.Write(int32_t{0x01020304}); },
         {0x04, 0x03, 0x02, 0x01},
         [](ZAVBinary& c) { return c.ReadInt32() == 0x01020304; }},
        {"UInt32High",
         [](ZAVBinary& c) { c.Write(uint32_t{0xA1B2C3D4}); },
         {0xD4, 0xC3, 0xB2, 0xA1},
         [](ZAVBinary& c) { return c.ReadUInt32() == 0xA1B2C3D4; }},
        {"Int64",
         [](ZAVBinary& c) { c.Write(int64_t{0x0102030405060708}); },
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
         [](ZAVBinary& c) { return c.ReadInt64() == 0x0102030405060708; }},
        {"Int64Min",
         [](ZAVBinary& c) { c.Write(INT64_MIN); },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
         [](ZAVBinary& c) { return c.ReadInt64() == INT64_MIN; }},
        {"SingleOne",
         [](ZAVBinary& c) { c.Write(1.0f); },
         {0x00, 0x00, 0x80, 0x3F},
         [](ZAVBinary& c) { return c.ReadSingle() == 1.0f; }},
    };
}

TEST(ZAVBinaryTest, ValuesAreStoredLittleEndianAtThePositionAndReadBack) {
    for (const auto& c : codingCases()) {
        SCOPED_TRACE(c.name);
        // An odd start position: the coding must not depend on alignment.
        std::array<uint8_t, 16> bytes{};
        ZAVBinary cursor;
        // The widest value takes bytes 3 to 10 of the 16, so a byte on either side is left to show
        // a stray write.
        cursor.Reset(bytes.data(), static_cast<int32_t>(bytes.size()), 3);
        c.write(cursor);
        EXPECT_EQ(cursor.Position, 3 + static_cast<int32_t>(c.expected.size()));
        EXPECT_EQ(Bytes(bytes.begin() + 3, bytes.begin() + 3 + c.expected.size()), c.expected);
        EXPECT_EQ(bytes[2], 0);
        EXPECT_EQ(bytes[3 + c.expected.size()], 0);

        cursor.Position = 3;
        EXPECT_TRUE(c.readsBack(cursor));
        EXPECT_EQ(cursor.Position, 3 + static_cast<int32_t>(c.expected.size()));
    }
}

TEST(ZAVBinaryTest, FloatBitPatternsSurviveAWriteAndARead) {
    // Quiet NaN with payload, signalling NaN, negative NaN with full payload, negative zero and
    // the smallest subnormal: any conversion on the way would change one of them.
    const uint32_t patterns[] = {0x7FC12345u, 0x7F800001u, 0xFFFFFFFFu, 0x80000000u, 0x00000001u};
    for (uint32_t pattern : patterns) {
        SCOPED_TRACE(pattern);
        std::array<uint8_t, 4> bytes{};
        ZAVBinary cursor;
        cursor.Reset(bytes.data(), 4, 0);
        cursor.Write(std::bit_cast<float>(pattern));
        // memcpy reads in host order, so the check holds on a little-endian host, where the stored
        // bytes 45 23 C1 7F give 0x7FC12345.
        uint32_t stored = 0;
        std::memcpy(&stored, bytes.data(), 4);
        EXPECT_EQ(stored, pattern);
        cursor.Position = 0;
        // Bits are compared because NaN equals nothing, itself included, and negative zero equals
        // zero.
        EXPECT_EQ(std::bit_cast<uint32_t>(cursor.ReadSingle()), pattern);
    }
}

// Every read, one byte short of its width before the end, and at a negative position.
struct ReadCase {
    std::string name;
    int32_t width;
    std::function<void(ZAVBinary&)> read;
};

TEST(ZAVBinaryTest, ReadPastTheEndOrBeforeTheStartFailsWithoutMoving) {
    const ReadCase cases[] = {
        {"UInt16", 2, [](ZAVBinary& c) { c.ReadUInt16(); }},
        {"Int32", 4, [](ZAVBinary& c) { c.ReadInt32(); }},
        {"UInt32", 4, [](ZAVBinary& c) { c.ReadUInt32(); }},
        {"Single", 4, [](ZAVBinary& c) { c.ReadSingle(); }},
        {"Int64", 8, [](ZAVBinary& c) { c.ReadInt64(); }},
    };
    std::array<uint8_t, 16> bytes{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZAVBinary cursor;
        // Leaves width - 1 bytes: an eight-byte read starts at 9 and finds seven.
        const int32_t start = 16 - (c.width - 1);
        cursor.Reset(bytes.data(), 16, start);
        EXPECT_THROW(c.read(cursor), ZAVIndexOutOfRangeException);
        EXPECT_EQ(cursor.Position, start);

        cursor.Position = -1;
        EXPECT_THROW(c.read(cursor), ZAVIndexOutOfRangeException);
        EXPECT_EQ(cursor.Position, -1);

        // At the lowest int32 value, position minus one would overflow; it must still be refused
        // like -1.
        cursor.Position = INT32_MIN;
        EXPECT_THROW(c.read(cursor), ZAVIndexOutOfRangeException);

        // Without a Reset the cursor has no bytes, so even the narrowest read must fail.
        ZAVBinary empty;
        EXPECT_THROW(c.read(empty), ZAVIndexOutOfRangeException);
    }
}

TEST(ZAVBinaryTest, WriteThatRunsOffTheEndStoresTheBytesThatFit) {
    // The cursor sees 8 bytes of a 12-byte array; the last 4 must stay untouched.
    std::array<uint8_t, 12> bytes;
    bytes.fill(0xEE);
    ZAVBinary cursor;
    cursor.Reset(bytes.data(), 8, 4);
    // Bytes go out lowest first, so 88 77 66 55 fill positions 4 to 7 before position 8 fails. The
    // position does not tell how much was stored.
    EXPECT_THROW(cursor.Write(int64_t{0x1122334455667788}), ZAVIndexOutOfRangeException);
    EXPECT_EQ(cursor.Position, 4);
    const std::array<uint8_t, 12> expected = {0xEE, 0xEE, 0xEE, 0xEE, 0x88, 0x77,
                                              0x66, 0x55, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(bytes, expected);
}

TEST(ZAVBinaryTest, WriteAtANegativePositionStoresNothing) {
    std::array<uint8_t, 8> bytes{};
    ZAVBinary cursor;
    // Starting the cursor four bytes into the array makes position -2 fall on real memory, so a
    // stray write would show in the comparison below.
    cursor.Reset(bytes.data() + 4, 4, -2);
    // Positions 0 and 1 lie within the range, but the write fails at its first byte and does not
    // get to them.
    EXPECT_THROW(cursor.Write(uint32_t{0xFFFFFFFF}), ZAVIndexOutOfRangeException);
    EXPECT_EQ(cursor.Position, -2);
    // The extra parentheses keep the comma in the type from splitting the macro's arguments.
    EXPECT_EQ(bytes, (std::array<uint8_t, 8>{}));
}

} // namespace
} // namespace zav
