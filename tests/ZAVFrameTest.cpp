/*
 * Pins down how a frame is laid out on the wire and how it is read back from a receive buffer.
 * Sending goes through serialise, which writes the header, the extended header and then the
 * payload. Receiving takes three steps in order: the header, the extended header if the kind has
 * one, and the payload once enough bytes are present. The later steps depend on fields stored by
 * the first, so the tests also check what a refused or failed step leaves behind. Header offsets,
 * length limits and reuse of payload storage are checked with exact numbers.
 */
#include "ZAVFrame.h"

#include "ZAVExceptions.h"

#include <cstring>
#include <gtest/gtest.h>
#include <numeric>
#include <string>
#include <vector>

namespace zav {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes a frame the way the send path does: headers through the cursor at position 0, then
// Length - 16 - ExtendedHeaderLength payload bytes after them.
Bytes serialise(ZAVFrame& frame) {
    // The filler makes a byte that no write reached stand out from a written zero.
    Bytes wire(static_cast<size_t>(frame.Length()), 0xCC);
    frame.Cursor.Reset(wire.data(), static_cast<int32_t>(wire.size()), 0);
    frame.WriteHeaderInternal();
    frame.WriteExtendedHeaderInternal();
    const int32_t headers = ZAVFrame::HeaderLength + frame.ExtendedHeaderLength();
    // The payload is placed by the computed header size, so both header writers together must have
    // advanced the cursor by exactly that much.
    EXPECT_EQ(frame.Cursor.Position, headers);
    // Length follows the preview length when Preview is set, so a preview frame copies only the
    // front of its payload: with 50 bytes held and 10 announced, 10 are copied.
    const int32_t payload = frame.Length() - headers;
    if (payload > 0) {
        std::memcpy(wire.data() + headers, frame.Data->Buffer() + frame.Data->Offset,
                    static_cast<size_t>(payload));
    }
    return wire;
}

// Reads four bytes, lowest first, without using the cursor under test: 03 00 00 00 gives 3. The
// value is assembled unsigned so that the top byte can be shifted into the sign bit, and an offset
// past the end throws.
int32_t int32At(const Bytes& wire, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(wire.at(offset + i)) << (8 * i);
    }
    return static_cast<int32_t>(value);
}

Bytes content(const ZAVBuffer& buffer) {
    return Bytes(buffer.Buffer() + buffer.Offset, buffer.Buffer() + buffer.Offset + buffer.Length);
}

std::unique_ptr<ZAVBuffer> payloadOf(const Bytes& bytes) {
    return ZAVBuffer::FromMetadata(std::string(bytes.begin(), bytes.end()));
}

// Gives 1, 2, 3 and so on, wrapping to 0 after 255, so that a payload copied from the wrong offset
// does not compare equal.
Bytes countingBytes(size_t n) {
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    return bytes;
}

// A 16-byte header with the given fields, as a peer would send it.
Bytes header(uint8_t version, uint8_t type, int64_t timestamp, uint16_t word, int32_t dataLength) {
    Bytes bytes(16);
    ZAVBinary cursor;
    // The cursor starts behind the version and type bytes, which puts the timestamp at 2 to 9, the
    // word at 10 and 11, and the data length at 12 to 15.
    cursor.Reset(bytes.data(), 16, 2);
    bytes[0] = version;
    bytes[1] = type;
    cursor.Write(timestamp);
    cursor.Write(word);
    cursor.Write(dataLength);
    return bytes;
}

// The data length counts only what follows the 16-byte header, so three characters give 3 there
// and 19 for the whole frame.
TEST(ZAVFrameTest, MetadataFrameOfAbcIsWrittenByteForByte) {
    auto payload = ZAVBuffer::FromMetadata("abc");
    ZAVBuffer* raw = payload.get();
    ZAVFrame frame(ZAVFrameType::Metadata, std::move(payload));
    EXPECT_EQ(frame.Data.get(), raw);
    EXPECT_EQ(frame.Version, 1);
    EXPECT_EQ(frame.FrameType(), ZAVFrameType::Metadata);
    EXPECT_EQ(frame.DataLength, 3);
    EXPECT_EQ(frame.Length(), 19);
    const Bytes expected = {0x01, 0x01, 0,    0,    0,    0,    0,    0,    0,   0,
                            0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63};
    EXPECT_EQ(serialise(frame), expected);
}

TEST(ZAVFrameTest, TimestampAndTypeAreReachedThroughTheBase) {
    ZAVFrame frame(ZAVFrameType::Audio, ZAVBuffer::FromMetadata(""));
    ZAVFrameBase& base = frame;
    base.set_Timestamp(-5);
    EXPECT_EQ(frame.Timestamp, -5);
    EXPECT_EQ(base.get_Timestamp(), -5);
    EXPECT_EQ(base.get_FrameType(), ZAVFrameType::Audio);
    const Bytes wire = serialise(frame);
    // As a 64-bit value -5 is FB followed by seven FF bytes, lowest first, so offset 2 holds the
    // low byte and offset 9 the sign.
    EXPECT_EQ(wire[2], 0xFB);
    EXPECT_EQ(wire[9], 0xFF);
}

// The lengths expected for a 100-byte payload. The extended header counts as data: for audio, 24 +
// 100 gives dataLength 124, adding 16 gives length 140, and the payload starts at 16 + 24 = 40.
struct KindCase {
    ZAVFrameType type;
    int32_t dataLength;
    int32_t length;
    int32_t payloadOffset;
};

class ZAVFrameKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(ZAVFrameKindTest, HundredBytePayloadLengthsOffsetsAndRoundTrip) {
    const KindCase& c = GetParam();
    const Bytes payload = countingBytes(100);
    ZAVFrame sent(c.type, payloadOf(payload));
    sent.Timestamp = 0x0102030405060708;
    sent.HeaderWord = 0xBEEF;
    // Both the video and the audio fields are set whatever the kind, so that the zero checks on
    // the receiving side prove the other kind's fields did not travel.
    sent.VideoInt1 = 11, sent.VideoInt2 = 12, sent.VideoInt3 = 13, sent.VideoInt4 = 14;
    sent.VideoInt5 = 15, sent.VideoFloat = 2.5f, sent.VideoFlags = 0x30, sent.VideoInt6 = -16;
    sent.AudioInt1 = 21, sent.AudioInt2 = 22, sent.AudioInt3 = 23, sent.AudioInt4 = 24;
    sent.AudioUInt = 0xFFFFFFF0u, sent.AudioInt5 = -25;
    EXPECT_EQ(sent.DataLength, c.dataLength);
    EXPECT_EQ(sent.Length(), c.length);
    EXPECT_EQ(sent.ExtendedHeaderLength(), c.payloadOffset - 16);

    const Bytes wire = serialise(sent);
    ASSERT_EQ(wire.size(), static_cast<size_t>(c.length));
    EXPECT_EQ(int32At(wire, 12), c.dataLength);
    EXPECT_EQ(wire[10], 0xEF);
    EXPECT_EQ(wire[11], 0xBE);
    EXPECT_EQ(Bytes(wire.begin() + c.payloadOffset, wire.end()), payload);
    if (c.type == ZAVFrameType::Video) {
        // The video fields lie four bytes apart from offset 16, so the fifth integer is at 32, the
        // float at 36, the flags at 40 and the last integer at 44.
        EXPECT_EQ(int32At(wire, 16), 11);
        EXPECT_EQ(int32At(wire, 32), 15);
        EXPECT_EQ(int32At(wire, 36), 0x40200000); // 2.5f
        EXPECT_EQ(int32At(wire, 40), 0x30);
        EXPECT_EQ(int32At(wire, 44), -16);
    } else if (c.type == ZAVFrameType::Audio) {
        EXPECT_EQ(int32At(wire, 16), 21);
        EXPECT_EQ(int32At(wire, 28), 24);
        EXPECT_EQ(static_cast<uint32_t>(int32At(wire, 32)), 0xFFFFFFF0u);
        EXPECT_EQ(int32At(wire, 36), -25);
    }

    // Received after a one-byte tail of something else, as in a receive buffer.
    Bytes stream = {0x99};
    stream.insert(stream.end(), wire.begin(), wire.end());
    // The payload storage starts at 16 bytes, so receiving 100 also makes it grow.
    ZAVFrame received(16, true);
    const int32_t streamLength = static_cast<int32_t>(stream.size());
    ASSERT_TRUE(received.ReadHeaderInternal(stream.data(), streamLength, 1));
    // The extended header begins at 17, one foreign byte plus the 16-byte header. Metadata has
    // none, and the call answers false without that being an error.
    EXPECT_EQ(received.ReadExtendedHeaderInternal(stream.data(), streamLength, 17),
              c.type != ZAVFrameType::Metadata);
    // The count covers only bytes from the frame's start, hence one less than the array length.
    ASSERT_TRUE(received.ReadDataFrom(stream.data(), streamLength, 1, streamLength - 1));
    EXPECT_EQ(received.FrameType(), c.type);
    EXPECT_EQ(received.Timestamp, sent.Timestamp);
    EXPECT_EQ(received.HeaderWord, 0xBEEF);
    EXPECT_EQ(received.DataLength, c.dataLength);
    EXPECT_EQ(received.Length(), c.length);
    EXPECT_EQ(content(*received.Data), payload);
    if (c.type == ZAVFrameType::Video) {
        EXPECT_EQ(received.VideoInt1, 11);
        EXPECT_EQ(received.VideoInt5, 15);
        EXPECT_EQ(received.VideoFloat, 2.5f);
        EXPECT_EQ(received.VideoFlags, 0x30);
        EXPECT_EQ(received.VideoInt6, -16);
        EXPECT_EQ(received.AudioInt1, 0);
    } else if (c.type == ZAVFrameType::Audio) {
        EXPECT_EQ(received.AudioInt4, 24);
        EXPECT_EQ(received.AudioUInt, 0xFFFFFFF0u);
        EXPECT_EQ(received.AudioInt5, -25);
        EXPECT_EQ(received.VideoInt1, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ZAVFrameKindTest,
                         ::testing::Values(KindCase{ZAVFrameType::Metadata, 100, 116, 16},
                                           KindCase{ZAVFrameType::Video, 132, 148, 48},
                                           KindCase{ZAVFrameType::Audio, 124, 140, 40}),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                             switch (info.param.type) {
                             case ZAVFrameType::Video:
                                 return std::string("Video");
                             case ZAVFrameType::Audio:
                                 return std::string("Audio");
                             default:
                                 return std::string("Metadata");
                             }
                         });

// Types are compared as whole values, not as bits: 6 contains both 2 and 4 yet has no extended
// header.
TEST(ZAVFrameTest, ExtendedHeaderLengthDependsOnlyOnKnownKinds) {
    const std::pair<uint8_t, int32_t> cases[] = {{0, 0},  {1, 0}, {2, 32}, {3, 0},
                                                 {4, 24}, {6, 0}, {255, 0}};
    ZAVFrame frame(0, true);
    for (auto [type, length] : cases) {
        frame.Type = type;
        EXPECT_EQ(frame.ExtendedHeaderLength(), length) << int(type);
    }
}

TEST(ZAVFrameTest, PreviewAnnouncesThePreviewLengthAndSetsTheVideoBitOnTheWireOnly) {
    struct Case {
        ZAVFrameType type;
        int32_t flags;
        bool preview;
        int32_t flagsOnWire;
    };
    // Preview adds bit 0x08 to the video flags: 0x21 becomes 0x29, and 0x08 stays as it is. The
    // last column is compared for video only, as the other kinds write no flags.
    const Case cases[] = {
        {ZAVFrameType::Video, 0x21, true, 0x29},  {ZAVFrameType::Video, 0x08, true, 0x08},
        {ZAVFrameType::Video, 0x21, false, 0x21}, {ZAVFrameType::Audio, 0x21, true, 0},
        {ZAVFrameType::Metadata, 0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type) * 1000 + c.flags * 10 + c.preview);
        ZAVFrame frame(c.type, payloadOf(countingBytes(50)));
        frame.VideoFlags = c.flags;
        frame.Preview = c.preview;
        // The preview length includes the extended header, so video announces 32 + 10 = 42 and the
        // frame is 58 bytes long.
        frame.PreviewDataLength = frame.ExtendedHeaderLength() + 10;
        const int32_t announced = c.preview ? frame.PreviewDataLength : frame.DataLength;
        EXPECT_EQ(frame.Length(), 16 + announced);
        const Bytes wire = serialise(frame);
        EXPECT_EQ(int32At(wire, 12), announced);
        if (c.type == ZAVFrameType::Video) {
            EXPECT_EQ(int32At(wire, 40), c.flagsOnWire);
        }
        // Sending must not alter the frame's own flags or full length, or a later full send of the
        // same frame would go out wrong.
        EXPECT_EQ(frame.VideoFlags, c.flags);
        EXPECT_EQ(frame.DataLength, frame.ExtendedHeaderLength() + 50);
    }
}

// The version is stored even when refused, while the type and all later fields keep the values of
// the last accepted header.
TEST(ZAVFrameTest, RefusedVersionKeepsThePreviousFrameFields) {
    ZAVFrame frame(64, true);
    Bytes first = header(1, 2, 77, 5, 40);
    Bytes extended(32, 0x01);
    first.insert(first.end(), extended.begin(), extended.end());
    ASSERT_TRUE(frame.ReadHeaderInternal(first.data(), 48, 0));
    ASSERT_TRUE(frame.ReadExtendedHeaderInternal(first.data(), 48, 16));

    for (uint8_t version : {0, 2, 255}) {
        SCOPED_TRACE(int(version));
        Bytes refused = header(version, 4, 99, 6, 3);
        // Had this extended header been read, VideoInt1 would become 0x7F7F7F7F.
        refused.insert(refused.end(), 32, 0x7F);
        EXPECT_FALSE(frame.ReadHeaderInternal(refused.data(), 48, 0));
        EXPECT_EQ(frame.Version, version);
        EXPECT_EQ(frame.Type, 2);
        EXPECT_EQ(frame.Timestamp, 77);
        EXPECT_EQ(frame.HeaderWord, 5);
        EXPECT_EQ(frame.DataLength, 40);
        // The type is still 2 here, so it is the refused version that stops the extended header
        // from being read.
        EXPECT_FALSE(frame.ReadExtendedHeaderInternal(refused.data(), 48, 16));
        EXPECT_EQ(frame.VideoInt1, 0x01010101);
    }
}

TEST(ZAVFrameTest, HeaderOfAnUnknownTypeIsAcceptedAndMetadataHasNoExtendedHeader) {
    ZAVFrame frame(16, true);
    Bytes bytes = header(1, 3, 1, 0, 0);
    bytes.resize(48);
    // Only the version decides whether a header is accepted; an unknown type passes and counts as
    // having no extended header.
    EXPECT_TRUE(frame.ReadHeaderInternal(bytes.data(), 48, 0));
    EXPECT_EQ(frame.Type, 3);
    EXPECT_EQ(frame.ExtendedHeaderLength(), 0);
    EXPECT_FALSE(frame.ReadExtendedHeaderInternal(bytes.data(), 48, 16));

    bytes[1] = 1;
    EXPECT_TRUE(frame.ReadHeaderInternal(bytes.data(), 48, 0));
    EXPECT_FALSE(frame.ReadExtendedHeaderInternal(bytes.data(), 48, 16));
}

TEST(ZAVFrameTest, HeadersPastTheEndOfTheArrayFail) {
    ZAVFrame frame(16, true);
    // Type byte 1 doubles as a version byte when the header is read one byte late.
    Bytes bytes = header(1, 1, 1, 0, 40);
    EXPECT_THROW(frame.ReadHeaderInternal(bytes.data(), 15, 0), ZAVIndexOutOfRangeException);
    // Starting at 1 leaves 15 of the 16 bytes the header needs.
    EXPECT_THROW(frame.ReadHeaderInternal(bytes.data(), 16, 1), ZAVIndexOutOfRangeException);
    bytes[1] = 2;
    ASSERT_TRUE(frame.ReadHeaderInternal(bytes.data(), 16, 0));
    // 47 - 16 leaves 31 bytes, one short of the video extended header.
    bytes.resize(47);
    EXPECT_THROW(frame.ReadExtendedHeaderInternal(bytes.data(), 47, 16),
                 ZAVIndexOutOfRangeException);

    ZAVFrame sent(ZAVFrameType::Metadata, ZAVBuffer::FromMetadata("abc"));
    Bytes small(15);
    sent.Cursor.Reset(small.data(), 15, 0);
    EXPECT_THROW(sent.WriteHeaderInternal(), ZAVIndexOutOfRangeException);
}

// A pool frame that has read a metadata header announcing dataLength, over a stream buffer
// that holds that header followed by enough payload bytes.
class PendingFrame : public ::testing::Test {
protected:
    void readHeader(uint8_t type, int32_t dataLength, size_t payloadBytes) {
        stream = header(1, type, 0, 0, dataLength);
        const Bytes payload = countingBytes(payloadBytes);
        stream.insert(stream.end(), payload.begin(), payload.end());
        // Only the header's 16 bytes are offered here, and the payload is left for ReadDataFrom.
        ASSERT_TRUE(frame.ReadHeaderInternal(stream.data(), 16, 0));
    }
    int32_t streamLength() const { return static_cast<int32_t>(stream.size()); }

    ZAVFrame frame{64, true};
    Bytes stream;
};

// The frame needs 16 + 10 = 26 bytes. At 25 the call answers false and leaves the offset and
// length of Data alone, so a caller can try again when more has arrived; at 26 it fills Data from
// offset 0.
TEST_F(PendingFrame, DataIsTakenOnlyOnceTheWholeFrameIsPresent) {
    readHeader(1, 10, 10);
    frame.Data->Offset = 3;
    frame.Data->Length = 5;
    EXPECT_FALSE(frame.ReadDataFrom(stream.data(), streamLength(), 0, 25));
    EXPECT_EQ(frame.Data->Offset, 3);
    EXPECT_EQ(frame.Data->Length, 5);

    EXPECT_TRUE(frame.ReadDataFrom(stream.data(), streamLength(), 0, 26));
    EXPECT_EQ(frame.Data->Offset, 0);
    EXPECT_EQ(content(*frame.Data), countingBytes(10));
    EXPECT_EQ(frame.DataLength, 10);
}

TEST_F(PendingFrame, EmptyMetadataPayloadIsAFrame) {
    readHeader(1, 0, 0);
    EXPECT_TRUE(frame.ReadDataFrom(stream.data(), 16, 0, 16));
    EXPECT_EQ(frame.Data->Length, 0);
    EXPECT_EQ(frame.Length(), 16);
}

// Adding the 16-byte header to these lengths passes the 32-bit limit: 2147483632 + 16 is
// 2147483648, one more than INT32_MAX. A sum that wrapped to a negative number would look complete
// at once, so the answer must stay false for every count, with no storage allocated.
TEST_F(PendingFrame, DataLengthsNearTheLargestValueAreNeverComplete) {
    for (int32_t dataLength : {2147483640, 2147483632, INT32_MAX}) {
        SCOPED_TRACE(dataLength);
        readHeader(1, dataLength, 0);
        for (int32_t count : {16, 0x7FFFFFF0, INT32_MAX}) {
            EXPECT_FALSE(frame.ReadDataFrom(stream.data(), streamLength(), 0, count));
        }
        EXPECT_EQ(frame.Data->Length, 0);
        EXPECT_EQ(frame.Data->Capacity(), 64);
    }
}

// Data must at least cover the extended header, 32 bytes for video and 24 for audio; 31 and 23
// would leave a payload of -1. The stale offset and length are cleared before the failure, so the
// old payload cannot be taken for the new one.
TEST_F(PendingFrame, DataLengthBelowTheExtendedHeaderFailsWithDataEmpty) {
    struct Case {
        uint8_t type;
        int32_t dataLength;
    };
    const Case cases[] = {{1, -1}, {1, INT32_MIN}, {2, 0}, {2, 31}, {4, 23}, {4, -24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.dataLength));
        readHeader(c.type, c.dataLength, 40);
        frame.Data->Offset = 2;
        frame.Data->Length = 7;
        EXPECT_THROW(frame.ReadDataFrom(stream.data(), streamLength(), 0, streamLength()),
                     ZAVArgumentException);
        EXPECT_EQ(frame.Data->Offset, 0);
        EXPECT_EQ(frame.Data->Length, 0);
        EXPECT_EQ(frame.Data->Capacity(), 64);
    }
}

// The array holds 20 bytes, but the count claims the 26 that a complete frame needs, so the
// completeness test alone would let the copy run six bytes too far.
TEST_F(PendingFrame, CountBeyondTheArrayFailsInsteadOfReadingPastIt) {
    readHeader(1, 10, 4);
    EXPECT_THROW(frame.ReadDataFrom(stream.data(), streamLength(), 0, 26), ZAVArgumentException);
    EXPECT_EQ(frame.Data->Length, 0);
}

// Storage grows from 64 to exactly 100 and never shrinks. The unchanged pointer shows that later
// payloads reuse it, while Length follows each payload, so the ten-byte one shows no leftovers.
TEST_F(PendingFrame, PayloadStorageGrowsToTheLargestPayloadAndIsKept) {
    readHeader(1, 100, 100);
    ASSERT_TRUE(frame.ReadDataFrom(stream.data(), streamLength(), 0, streamLength()));
    EXPECT_EQ(frame.Data->Capacity(), 100);
    const uint8_t* grown = frame.Data->Buffer();

    readHeader(1, 10, 10);
    ASSERT_TRUE(frame.ReadDataFrom(stream.data(), streamLength(), 0, streamLength()));
    EXPECT_EQ(frame.Data->Capacity(), 100);
    EXPECT_EQ(frame.Data->Buffer(), grown);
    EXPECT_EQ(content(*frame.Data), countingBytes(10));

    readHeader(1, 100, 100);
    ASSERT_TRUE(frame.ReadDataFrom(stream.data(), streamLength(), 0, streamLength()));
    EXPECT_EQ(frame.Data->Buffer(), grown);
    EXPECT_EQ(content(*frame.Data), countingBytes(100));
}

// Three bytes would fit into the 64 available, yet the call fails: receiving needs a resizable
// buffer whatever the size. The exception is caught by hand because its text is checked too.
TEST(ZAVFrameTest, FrameWithFixedPayloadCannotReceive) {
    ZAVFrame frame(64, false);
    Bytes stream = header(1, 1, 0, 0, 3);
    stream.resize(19);
    ASSERT_TRUE(frame.ReadHeaderInternal(stream.data(), 19, 0));
    try {
        frame.ReadDataFrom(stream.data(), 19, 0, 19);
        ADD_FAILURE() << "ReadDataFrom did not fail";
    } catch (const ZAVInvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "This buffer does not support resizing.");
    }
}

TEST(ZAVFrameTest, PoolFrameStartsEmptyAndDisposingItDisposesThePayload) {
    ZAVFrame frame(65536, true);
    EXPECT_EQ(frame.FrameType(), ZAVFrameType::None);
    EXPECT_EQ(frame.Version, 0);
    EXPECT_EQ(frame.DataLength, 0);
    EXPECT_FALSE(frame.Preview);
    EXPECT_EQ(frame.Data->Offset, 0);
    EXPECT_EQ(frame.Data->Length, 0);
    EXPECT_EQ(frame.Data->Capacity(), 65536);
    EXPECT_TRUE(frame.Data->Resizable());
    frame.Dispose();
    // The payload object stays attached after disposal and is only marked as disposed, so it can
    // still be queried.
    EXPECT_TRUE(frame.Data->Disposed());
}

} // namespace
} // namespace zav
