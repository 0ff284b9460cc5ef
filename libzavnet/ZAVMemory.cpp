/*
 * Picks one of two zero-filling allocators by size and records the choice in mapped_, since a
 * mapping must go back through munmap with its length and a heap block through free. Destruction,
 * move assignment and explicit release share reset(), so the three fields change together. A size
 * of zero allocates nothing and leaves a null pointer.
 */
#include "ZAVMemory.h"

#include <cstdlib>
#include <new>
#include <sys/mman.h>
#include <utility>

namespace zav {

namespace {
constexpr std::size_t kMapThreshold = 16 * 1024;
}

ZAVZeroedBlock::ZAVZeroedBlock(std::size_t size) : size_(size) {
    if (size == 0) {
        return;
    }
    if (size >= kMapThreshold) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            throw std::bad_alloc();
        }
        data_ = static_cast<uint8_t*>(p);
        mapped_ = true;
    } else {
        data_ = static_cast<uint8_t*>(std::calloc(size, 1));
        if (data_ == nullptr) {
            throw std::bad_alloc();
        }
    }
}

ZAVZeroedBlock::~ZAVZeroedBlock() { reset(); }

// The source ends up null, zero and unmapped, so its destructor frees nothing.
ZAVZeroedBlock::ZAVZeroedBlock(ZAVZeroedBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

ZAVZeroedBlock& ZAVZeroedBlock::operator=(ZAVZeroedBlock&& other) noexcept {
    // Without this test, self-assignment would free the block it is about to keep.
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

void ZAVZeroedBlock::reset() noexcept {
    if (data_ != nullptr) {
        if (mapped_) {
            ::munmap(data_, size_);
        } else {
            std::free(data_);
        }
    }
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
}

} // namespace zav
