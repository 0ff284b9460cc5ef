#include "ZAVSocketAsyncPool.h"

#include "ZAVLogging.h"
#include "ZAVMemory.h"

#include <algorithm>
#include <mutex>
#include <new>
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

/// What the operations' completions reach. Objects are made on first need, each with the next
/// slot of the buffer block, which is itself made with the first object. The free queue is a
/// ring over a vector that grows as objects are made, so giving back allocates nothing; it grows
/// there only when more objects come back than were made (an object given back twice, which is
/// not checked).
struct ZAVSocketAsyncPool::State {
    mutable std::recursive_mutex PoolLock;
    std::size_t count_ = 0; // set at construction: the most objects the pool makes
    int32_t size_ = 0;      // set at construction: each object's buffer, 0 for none
    // Set at construction: the one handler every object of the pool shares.
    std::shared_ptr<const ZAVSocketAsyncEventArgs::CompletedHandler> handler_;
    // Set before the first send, only read afterwards.
    std::function<void()> returned_;
    bool released_ = false;                        // guarded by PoolLock
    std::shared_ptr<ZAVZeroedBlock> block_;        // guarded by PoolLock
    std::size_t made_ = 0;                         // guarded by PoolLock
    std::vector<ZAVSocketAsyncEventArgsPtr> ring_; // guarded by PoolLock
    std::size_t head_ = 0;                         // guarded by PoolLock
    std::size_t free_ = 0;                         // guarded by PoolLock

    void GrowLocked(std::size_t capacity) {
        std::vector<ZAVSocketAsyncEventArgsPtr> larger(capacity);
        for (std::size_t i = 0; i < free_; ++i) {
            larger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
        }
        ring_ = std::move(larger);
        head_ = 0;
    }

    void PushLocked(ZAVSocketAsyncEventArgsPtr operation) {
        if (free_ == ring_.size()) {
            GrowLocked(ring_.empty() ? 4 : ring_.size() * 2);
        }
        ring_[(head_ + free_) % ring_.size()] = std::move(operation);
        ++free_;
    }

    ZAVSocketAsyncEventArgsPtr PopLocked() {
        auto operation = std::move(ring_[head_]);
        head_ = (head_ + 1) % ring_.size();
        --free_;
        operation->SetBuffer(0, operation->BufferLength());
        return operation;
    }

    /// A free object, or null; mayMake says whether a new one may be made instead.
    ZAVSocketAsyncEventArgsPtr TakeLocked(bool& mayMake) {
        mayMake = false;
        if (released_) {
            return nullptr;
        }
        if (free_ > 0) {
            return PopLocked();
        }
        mayMake = made_ < count_;
        return nullptr;
    }

    /// Gives a newly made object its slot and room in the ring; raises std::bad_alloc with the
    /// pool unchanged.
    void AdoptLocked(ZAVSocketAsyncEventArgs& operation) {
        if (ring_.size() <= made_) {
            GrowLocked(std::min(count_, std::max<std::size_t>(4, ring_.size() * 2)));
        }
        if (size_ > 0) {
            if (!block_) {
                // One block for every buffer: its pages cost nothing until a send writes into
                // them, which matters for the thousands of pools of a busy server that mostly
                // stay idle.
                block_ = std::make_shared<ZAVZeroedBlock>(count_ * static_cast<std::size_t>(size_));
            }
            operation.SetBuffer(block_, block_->data() + made_ * static_cast<std::size_t>(size_),
                                size_);
        }
        ++made_;
    }

    void Return(const ZAVSocketAsyncEventArgsPtr& operation) {
        if (!operation) {
            return;
        }
        // Bytes lent for a send are let go as soon as the send is over, not when the operation
        // is next taken: a shared frame must not outlive its last send by a pool's turn.
        operation->EndLoan();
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
        if (returned_) {
            returned_();
        }
    }
};

ZAVSocketAsyncPool::ZAVSocketAsyncPool(int32_t count, int32_t size)
    : state_(std::make_shared<State>()) {
    state_->count_ = count > 0 ? static_cast<std::size_t>(count) : 0;
    state_->size_ = std::max(size, 0);
    state_->handler_ = std::make_shared<const ZAVSocketAsyncEventArgs::CompletedHandler>(
        [weak = std::weak_ptr<State>(state_)](ZAVSocketAsyncEventArgs& operation) {
            if (auto state = weak.lock()) {
                state->Completed(operation);
            } else {
                LogFailure(operation);
                ReleaseOperation(operation);
            }
        });
}

ZAVSocketAsyncPool::~ZAVSocketAsyncPool() {
    Dispose();
}

ZAVSocketAsyncEventArgsPtr ZAVSocketAsyncPool::GetEventArgs() {
    bool mayMake = false;
    {
        std::lock_guard<std::recursive_mutex> guard(state_->PoolLock);
        if (auto operation = state_->TakeLocked(mayMake)) {
            return operation;
        }
    }
    if (!mayMake) {
        return nullptr;
    }
    // A new object is made outside PoolLock: installing its handler takes its handler lock,
    // which comes before PoolLock. Without the memory for it the pool is simply empty.
    ZAVSocketAsyncEventArgsPtr made;
    try {
        made = std::make_shared<ZAVSocketAsyncEventArgs>();
        made->SetSharedCompleted(state_->handler_);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(state_->PoolLock);
    // An object that came back meanwhile is older than the new one and goes first; the new one
    // is dropped (after the lock, being declared before it) without ever having been seen.
    if (auto operation = state_->TakeLocked(mayMake)) {
        return operation;
    }
    if (!mayMake) {
        return nullptr;
    }
    try {
        state_->AdoptLocked(*made);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return made;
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

void ZAVSocketAsyncPool::SetReturned(std::function<void()> hook) {
    state_->returned_ = std::move(hook);
}

void ZAVSocketAsyncPool::OnCompleted(void*, ZAVSocketAsyncEventArgs& operation) {
    state_->Completed(operation);
}

int32_t ZAVSocketAsyncPool::FreeCount() const {
    std::lock_guard<std::recursive_mutex> guard(state_->PoolLock);
    return state_->released_ ? 0
                             : static_cast<int32_t>(state_->free_ + state_->count_ - state_->made_);
}

std::string ZAVSocketAsyncPool::ErrorMessage(ZAVSocketError error, int32_t transferred) {
    return std::string("Socket Pool Error: ") + ZAVSocketErrorName(error) + "," +
           std::to_string(transferred);
}

void ZAVSocketAsyncPool::DisposeInternal() {
    std::vector<ZAVSocketAsyncEventArgsPtr> freed;
    std::shared_ptr<ZAVZeroedBlock> block;
    {
        std::lock_guard<std::recursive_mutex> guard(state_->PoolLock);
        if (state_->released_) {
            return;
        }
        freed.reserve(state_->free_);
        while (state_->free_ > 0) {
            freed.push_back(state_->PopLocked());
        }
        state_->ring_.clear();
        block = std::move(state_->block_);
        state_->released_ = true;
    }
    // Outside PoolLock for the reason Return gives; the objects are out of reach already.
    for (auto& operation : freed) {
        ReleaseOperation(*operation);
    }
}

} // namespace zav
