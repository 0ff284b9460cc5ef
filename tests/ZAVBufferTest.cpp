/*
 * Checks a byte buffer whose public Offset and Length the caller sets freely, so Append has to
 * check the offset itself. Append copies at Offset and moves both fields on, Resize replaces the
 * storage only when more is needed, and Dispose drops it. The fixture gives its tests the same
 * partly filled buffer, and after a refused Append the whole storage is compared as well as the
 * fields, to show that nothing moved.
 */
#include "ZAVBuffer.h"

#include "ZAVExceptions.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace zav {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes content(const ZAVBuffer& buffer) {
    return Bytes(buffer.Buffer() + buffer.Offset, buffer.Buffer() + buffer.Offset + buffer.Length);
}

Bytes storage(const ZAVBuffer& buffer) {
    return Bytes(buffer.Buffer(), buffer.Buffer() + buffer.Capacity());
}

TEST(ZAVBufferTest, NewBufferIsZeroFilledAndWhollyContent) {
    for (int32_t size : {0, 7, 65536}) {
        SCOPED_TRACE(size);
        ZAVBuffer buffer(size, true);
        EXPECT_EQ(buffer.Offset, 0);
        EXPECT_EQ(buffer.Length, size);
        EXPECT_EQ(buffer.Capacity(), size);
        EXPECT_TRUE(buffer.Resizable());
        EXPECT_EQ(storage(buffer), Bytes(static_cast<size_t>(size), 0));
    }
    EXPECT_THROW(ZAVBuffer(-1, true), ZAVArgumentOutOfRangeException);
}

// A resizable 8-byte buffer holding "abcd" at offset 2.
class FilledBuffer : public ::testing::Test {
protected:
    FilledBuffer() : buffer(8, true) {
        // A new buffer counts its whole size as content, hence the Length of 0. Append then leaves
        // Offset at 6 and Length at 4, so Offset is set back to the start of the text.
        buffer.Offset = 2;
        buffer.Length = 0;
        buffer.Append(text, 4, 0, 4);
        buffer.Offset = 2;
    }
    const uint8_t text[4] = {'a', 'b', 'c', 'd'};
    const Bytes before = {0, 0, 'a', 'b', 'c', 'd', 0, 0};
    ZAVBuffer buffer;
};

TEST_F(FilledBuffer, FixedBufferRefusesEveryResize) {
    ZAVBuffer fixed(8, false);
    fixed.Offset = 1;
    fixed.Length = 3;
    // Sizes within the capacity (0, 5, 8) are refused as well, so the refusal does not depend on
    // the size.
    for (int32_t size : {-1, 0, 5, 8, 9, INT32_MAX}) {
        SCOPED_TRACE(size);
        try {
            fixed.Resize(size);
            ADD_FAILURE() << "Resize did not fail";
        } catch (const ZAVInvalidOperationException& e) {
            EXPECT_STREQ(e.what(), "This buffer does not support resizing.");
        }
        EXPECT_EQ(fixed.Capacity(), 8);
        EXPECT_EQ(fixed.Offset, 1);
        EXPECT_EQ(fixed.Length, 3);
    }
}

TEST_F(FilledBuffer, ResizeWithinCapacityKeepsEverything) {
    const uint8_t* storageBefore = buffer.Buffer();
    // A request at or below the capacity does nothing: the storage is not shrunk, and negative
    // sizes raise no error.
    for (int32_t size : {INT32_MIN, -1, 0, 4, 8}) {
        SCOPED_TRACE(size);
        buffer.Resize(size);
        EXPECT_EQ(buffer.Buffer(), storageBefore);
        EXPECT_EQ(buffer.Capacity(), 8);
        EXPECT_EQ(buffer.Offset, 2);
        EXPECT_EQ(buffer.Length, 4);
        EXPECT_EQ(storage(buffer), before);
    }
}

TEST_F(FilledBuffer, ResizePastCapacityGivesEmptyZeroedStorageOfThatSize) {
    for (int32_t size : {9, 100000}) {
        SCOPED_TRACE(size);
        // Growing does not carry the old content over: "abcd" is gone, and so are Offset 2 and
        // Length 4.
        buffer.Resize(size);
        EXPECT_EQ(buffer.Capacity(), size);
        EXPECT_EQ(buffer.Offset, 0);
        EXPECT_EQ(buffer.Length, 0);
        EXPECT_EQ(storage(buffer), Bytes(static_cast<size_t>(size), 0));
    }
}

TEST_F(FilledBuffer, AppendCopiesAtTheOffsetAndMovesOffsetAndLengthOn) {
    const uint8_t source[] = {'x', 'y', 'z'};
    // Length grows by the count alone, from 4 to 6, while Offset goes from 6 to 8, the end of the
    // storage.
    buffer.Offset = 6;
    buffer.Append(source, 3, 1, 2);
    EXPECT_EQ(buffer.Offset, 8);
    EXPECT_EQ(buffer.Length, 6);
    EXPECT_EQ(storage(buffer), (Bytes{0, 0, 'a', 'b', 'c', 'd', 'y', 'z'}));

    // Both ranges are empty and start exactly at their ends (3 of 3, 8 of 8), which is allowed.
    buffer.Append(source, 3, 3, 0);
    EXPECT_EQ(buffer.Offset, 8);
    EXPECT_EQ(buffer.Length, 6);
}

TEST_F(FilledBuffer, AppendOfABadRangeFailsBeforeCopying) {
    const uint8_t source[4] = {'w', 'w', 'w', 'w'};
    struct Case {
        std::string name;
        int32_t offset;
        int32_t sourceOffset;
        int32_t count;
    };
    // INT32_MAX + 2 wraps to a negative number in 32 bits and would pass a plain sum check. Source
    // offset 5 of 4 is refused even with a count of 0.
    const Case cases[] = {
        {"negative source offset", 0, -1, 1},
        {"negative count", 0, 0, -1},
        {"past the source end", 0, 1, 4},
        {"source offset past the end", 0, 5, 0},
        {"source offset wrapping", 0, INT32_MAX, 2},
        {"past the storage end", 6, 0, 3},
        {"negative storage offset", -1, 0, 1},
        {"storage offset wrapping", INT32_MAX, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buffer.Offset = c.offset;
        buffer.Length = 4;
        EXPECT_THROW(buffer.Append(source, 4, c.sourceOffset, c.count), ZAVArgumentException);
        EXPECT_EQ(buffer.Offset, c.offset);
        EXPECT_EQ(buffer.Length, 4);
        EXPECT_EQ(storage(buffer), before);
    }
}

TEST(ZAVBufferTest, FromMetadataHoldsExactlyTheTextBytesAndIsFixed) {
    struct Case {
        std::string text;
        Bytes bytes;
    };
    // Sizes are counted in bytes: the one accented letter takes two. The last text is built with
    // its length, as a bare literal would end at the zero byte.
    const Case cases[] = {
        {"", {}},
        {"\xC3\xA9", {0xC3, 0xA9}},
        {"<a/>", {'<', 'a', '/', '>'}},
        {std::string("a\0b", 3), {'a', 0, 'b'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto buffer = ZAVBuffer::FromMetadata(c.text);
        EXPECT_FALSE(buffer->Resizable());
        EXPECT_EQ(buffer->Offset, 0);
        EXPECT_EQ(buffer->Length, static_cast<int32_t>(c.bytes.size()));
        EXPECT_EQ(buffer->Capacity(), static_cast<int32_t>(c.bytes.size()));
        EXPECT_EQ(content(*buffer), c.bytes);
        EXPECT_THROW(buffer->Resize(0), ZAVInvalidOperationException);
    }
}

TEST(ZAVBufferTest, DisposedBufferHasNoStorageToWriteInto) {
    ZAVBuffer buffer(32, true);
    buffer.Offset = 0;
    buffer.Length = 0;
    buffer.Dispose();
    EXPECT_TRUE(buffer.Disposed());
    EXPECT_EQ(buffer.Buffer(), nullptr);
    EXPECT_EQ(buffer.Capacity(), 32);
    const uint8_t source[1] = {1};
    // One byte at offset 0 would fit in the 32 that Capacity still reports, so the refusal comes
    // from the missing storage.
    EXPECT_THROW(buffer.Append(source, 1, 0, 1), ZAVArgumentException);
}

} // namespace
} // namespace zav
