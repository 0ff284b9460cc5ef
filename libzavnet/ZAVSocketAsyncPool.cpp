#include "ZAVSocketAsyncPool.h"

#include "ZAVLogging.h"
#include "ZAVMemory.h"

#include <mutex>
#include <utility>
#include <vector>

namespace zav {

namespace {

constexpr const char* kSource = "ZAVSocketAsyncPool";

/// Drops what the pool gave an operation, so that nothing of the pool is reached through it.
void ReleaseOperation(ZAVSocketAsyncEventArgs& operation) {
    operation.SetSharedCompleted(nullptr);
    operation.ReleaseBuffer();
    operation.UserToken.reset();
}

void LogFailure(const ZAVSocketAsyncEventArgs& operation) {
    if (operation.SocketError() != ZAVSocketError::Success) {
        ZAVLogging::Write(
            ZAVSocketAsyncPool::ErrorMessage(operation.SocketError(), operation.BytesTransferred()),
            kSource);
    }
}

} // namespace

/// What the operations' completions reach. The free queue is a ring over a vector made at
/// construction, so taking and giving back allocate nothing; it grows only when more objects
/// come back than it holds (an object given back twice, which is not checked).
struct ZAVSocketAsyncPool::State {
    mutable std::recursive_mutex PoolLock;
    bool released_ = false;                        // guarded by PoolLock
    std::vector<ZAVSocketAsyncEventArgsPtr> ring_; // guarded by PoolLock
    std::size_t head_ = 0;                         // guarded by PoolLock
    std::size_t size_ = 0;                         // guarded by PoolLock

    void PushLocked(ZAVSocketAsyncEventArgsPtr operation) {
        if (size_ == ring_.size()) {
            std::vector<ZAVSocketAsyncEventArgsPtr> larger(ring_.empty() ? 4 : ring_.size() * 2);
            for (std::size_t i = 0; i < size_; ++i) {
                larger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
            }
            ring_ = std::move(larger);
            head_ = 0;
        }
        ring_[(head_ + size_) % ring_.size()] = std::move(operation);
        ++size_;
    }

    ZAVSocketAsyncEventArgsPtr PopLocked() {
        auto operation = std::move(ring_[head_]);
        head_ = (head_ + 1) % ring_.size();
        --size_;
        return operation;
    }

    void Return(const ZAVSocketAsyncEventArgsPtr& operation) {
        if (!operation) {
            return;
        }
        {
            std::lock_guard<std::recursive_mutex> guard(PoolLock);
            if (!released_) {
                PushLocked(operation);
                return;
            }
        }
        // Detaching takes the operation's handler lock, which a running completion holds while
        // it waits for PoolLock: it is done outside PoolLock. A released pool never hands the
        // object out again, so nothing else can reach it meanwhile.
        ReleaseOperation(*operation);
    }

    void Completed(ZAVSocketAsyncEventArgs& operation) {
        LogFailure(operation);
        Return(operation.shared_from_this());
    }
};

ZAVSocketAsyncPool::ZAVSocketAsyncPool(int32_t count, int32_t size)
    : state_(std::make_shared<State>()) {
    const std::size_t objects = count > 0 ? static_cast<std::size_t>(count) : 0;
    state_->ring_.resize(objects);
    if (objects == 0) {
        return;
    }
    // One block for every buffer: its pages cost nothing until a send writes into them, which
    // matters for the thousands of pools of a busy server that mostly stay idle.
    std::shared_ptr<ZAVZeroedBlock> block;
    if (size > 0) {
        block = std::make_shared<ZAVZeroedBlock>(objects * static_cast<std::size_t>(size));
    }
    auto handler = std::make_shared<const ZAVSocketAsyncEventArgs::CompletedHandler>(
        [weak = std::weak_ptr<State>(state_)](ZAVSocketAsyncEventArgs& operation) {
            if (auto state = weak.lock()) {
                state->Completed(operation);
            } else {
                LogFailure(operation);
                ReleaseOperation(operation);
            }
        });
    for (std::size_t i = 0; i < objects; ++i) {
        auto operation = std::make_shared<ZAVSocketAsyncEventArgs>();
        if (block) {
            operation->SetBuffer(block, block->data() + i * static_cast<std::size_t>(size), size);
        }
        operation->SetSharedCompleted(handler);
        state_->PushLocked(std::move(operation));
    }
}

ZAVSocketAsyncPool::~ZAVSocketAsyncPool() {
    Dispose();
}

ZAVSocketAsyncEventArgsPtr ZAVSocketAsyncPool::GetEventArgs() {
    std::lock_guard<std::recursive_mutex> guard(state_->PoolLock);
    if (state_->released_ || state_->size_ == 0) {
        return nullptr;
    }
    auto operation = state_->PopLocked();
    operation->SetBuffer(0, operation->BufferLength());
    return operation;
}

void ZAVSocketAsyncPool::Resize(const ZAVSocketAsyncEventArgsPtr& operation, int32_t size) {
    if (!operation || operation->BufferLength() >= size) {
        return;
    }
    // Past its slot in the pool's block the buffer gets storage of its own, kept from then on.
    auto storage = std::make_shared<ZAVZeroedBlock>(static_cast<std::size_t>(size));
    uint8_t* data = storage->data();
    operation->SetBuffer(std::move(storage), data, size);
}

void ZAVSocketAsyncPool::SendAsync(const ZAVSocketPtr& socket,
                                   const ZAVSocketAsyncEventArgsPtr& operation) {
    if (!operation) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(state_->PoolLock);
    if (!socket) {
        state_->Return(operation);
        return;
    }
    bool pending;
    try {
        pending = socket->SendAsync(operation);
    } catch (...) {
        state_->Return(operation);
        throw;
    }
    if (!pending) {
        OnCompleted(this, *operation);
    }
}

void ZAVSocketAsyncPool::ReturnEventArgs(const ZAVSocketAsyncEventArgsPtr& operation) {
    state_->Return(operation);
}

void ZAVSocketAsyncPool::OnCompleted(void*, ZAVSocketAsyncEventArgs& operation) {
    state_->Completed(operation);
}

int32_t ZAVSocketAsyncPool::FreeCount() const {
    std::lock_guard<std::recursive_mutex> guard(state_->PoolLock);
    return state_->released_ ? 0 : static_cast<int32_t>(state_->size_);
}

std::string ZAVSocketAsyncPool::ErrorMessage(ZAVSocketError error, int32_t transferred) {
    return std::string("Socket Pool Error: ") + ZAVSocketErrorName(error) + "," +
           std::to_string(transferred);
}

void ZAVSocketAsyncPool::DisposeInternal() {
    std::vector<ZAVSocketAsyncEventArgsPtr> freed;
    {
        std::lock_guard<std::recursive_mutex> guard(state_->PoolLock);
        if (state_->released_) {
            return;
        }
        freed.reserve(state_->size_);
        while (state_->size_ > 0) {
            freed.push_back(state_->PopLocked());
        }
        state_->ring_.clear();
        state_->released_ = true;
    }
    // Outside PoolLock for the reason Return gives; the objects are out of reach already.
    for (auto& operation : freed) {
        ReleaseOperation(*operation);
    }
}

} // namespace zav
