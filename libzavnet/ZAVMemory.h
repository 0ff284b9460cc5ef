#pragma once

#include <cstddef>
#include <cstdint>

namespace zav {

/// Zero-filled storage whose pages the operating system commits only when first written.
///
/// A server may hold ten thousand connections, each with about a megabyte of preallocated
/// buffers that a metadata connection hardly touches; blocks of 16 KiB or more are therefore
/// anonymous mappings (zero pages until written), smaller ones come from calloc.
class ZAVZeroedBlock {
public:
    ZAVZeroedBlock() noexcept = default;
    /// Allocates size zero bytes; throws std::bad_alloc when that fails.
    explicit ZAVZeroedBlock(std::size_t size);
    ~ZAVZeroedBlock();

    ZAVZeroedBlock(ZAVZeroedBlock&& other) noexcept;
    ZAVZeroedBlock& operator=(ZAVZeroedBlock&& other) noexcept;
    ZAVZeroedBlock(const ZAVZeroedBlock&) = delete;
    ZAVZeroedBlock& operator=(const ZAVZeroedBlock&) = delete;

    uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    /// Frees the storage; the block is empty afterwards.
    void reset() noexcept;

private:
    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
};

} // namespace zav
