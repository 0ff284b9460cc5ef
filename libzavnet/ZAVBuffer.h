#pragma once

#include "ZAVBase.h"
#include "ZAVMemory.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace zav {

/// A byte buffer that owns its storage and marks its content by Offset and Length; fixed or
/// resizable. Storage only grows, and growing discards the content (every user refills it).
class ZAVBuffer : public ZAVBase {
public:
    /// size zero bytes; Offset 0, Length and Capacity size.
    ZAVBuffer(int32_t size, bool resizable);

    uint8_t* Buffer() const noexcept { return storage_.data(); }
    int32_t Offset = 0;
    int32_t Length = 0;
    int32_t Capacity() const noexcept { return capacity_; }
    bool Resizable() const noexcept { return resizable_; }

    /// Makes room for at least size bytes; raises "This buffer does not support resizing." on a
    /// fixed buffer.
    void Resize(int32_t size);

    /// Copies count bytes of source from sourceOffset to the storage at Offset, then moves Offset
    /// and Length on. sourceLength is the length of the source array.
    void Append(const uint8_t* source, int32_t sourceLength, int32_t sourceOffset, int32_t count);

    /// A fixed buffer holding exactly the UTF-8 bytes of text.
    static std::unique_ptr<ZAVBuffer> FromMetadata(std::string_view text);

protected:
    void DisposeInternal() override;

private:
    ZAVZeroedBlock storage_;
    int32_t capacity_ = 0;
    bool resizable_ = false;
};

} // namespace zav
