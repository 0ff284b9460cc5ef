#include "ZAVBuffer.h"

#include "ZAVExceptions.h"

#include <cstring>

namespace zav {

namespace {

ZAVZeroedBlock allocate(int32_t size) {
    if (size < 0) {
        throw ZAVArgumentOutOfRangeException("A buffer cannot have a negative size.");
    }
    return ZAVZeroedBlock(static_cast<std::size_t>(size));
}

} // namespace

ZAVBuffer::ZAVBuffer(int32_t size, bool resizable)
    : Length(size), storage_(allocate(size)), capacity_(size), resizable_(resizable) {}

void ZAVBuffer::Resize(int32_t size) {
    if (!resizable_) {
        throw ZAVInvalidOperationException("This buffer does not support resizing.");
    }
    if (size <= capacity_) {
        return;
    }
    // Every user refills the buffer right after growing it, so the old content is dropped
    // rather than copied. The new block is built first: a failed allocation changes nothing.
    storage_ = ZAVZeroedBlock(static_cast<std::size_t>(size));
    capacity_ = size;
    Offset = 0;
    Length = 0;
}

void ZAVBuffer::Append(const uint8_t* source, int32_t sourceLength, int32_t sourceOffset,
                       int32_t count) {
    if (sourceOffset < 0 || count < 0) {
        throw ZAVArgumentException("Offset and count must not be negative.");
    }
    // Sums in 64 bits: an offset near the largest 32-bit value must not wrap into range. The
    // storage bound is the block itself, which is empty once the buffer is disposed.
    if (static_cast<int64_t>(sourceOffset) + count > sourceLength || Offset < 0 ||
        static_cast<int64_t>(Offset) + count > static_cast<int64_t>(storage_.size())) {
        throw ZAVArgumentException("Offset and count describe a range past the end of the source "
                                   "or of the buffer.");
    }
    if (count > 0) {
        std::memcpy(storage_.data() + Offset, source + sourceOffset,
                    static_cast<std::size_t>(count));
    }
    Offset += count;
    Length += count;
}

std::unique_ptr<ZAVBuffer> ZAVBuffer::FromMetadata(std::string_view text) {
    // Texts in this system are held as UTF-8 already; the bytes go out as they are, without a
    // byte-order mark or a terminating zero.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw ZAVArgumentOutOfRangeException("A text that long does not fit in a buffer.");
    }
    auto buffer = std::make_unique<ZAVBuffer>(static_cast<int32_t>(text.size()), false);
    if (!text.empty()) {
        std::memcpy(buffer->Buffer(), text.data(), text.size());
    }
    return buffer;
}

void ZAVBuffer::DisposeInternal() {
    storage_.reset();
}

} // namespace zav
