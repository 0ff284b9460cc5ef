#pragma once

#include "ZAVBase.h"
#include "ZAVSocket.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zav {

/// At most a fixed number of asynchronous send operations, each with a buffer of its own, so that
/// a connection sends without waiting. An operation is made the first time none is free and
/// fewer than the number exist, and is kept from then on: an idle connection's pools cost next
/// to nothing, a busy one allocates only while it first fills its pools. The oldest free
/// operation goes out first. The buffers of one pool are one block, made with the first
/// operation, whose pages the system commits only when written. With no free operation (and
/// none that may still be made) the caller drops its frame. The pool's lock is re-entrant: a send
/// that completes at once gives its operation back inside SendAsync. An operation that comes back
/// after the pool was released is released on its return.
///
/// Threading: PoolLock (re-entrant, in the shared State) guards the free queue, the start of
/// every send and the release; it comes after the channel's send lock and an operation's
/// handler lock (a completion runs under the latter and gives its object back), and before the
/// logging lock and the socket's own lock. Detaching an object's handler therefore happens
/// outside PoolLock. The completion handler of every operation holds only a weak
/// reference to the State: an operation that comes back after the pool is gone releases itself.
/// A pool built with a size of 0 or less gives operations without a buffer; Resize gives them
/// one. An operation whose send fails to start goes back to the pool before the failure leaves
/// SendAsync, so none is ever lost.
class ZAVSocketAsyncPool : public ZAVBase {
public:
    /// Up to count operations with buffers of size bytes (none when size is 0 or less).
    ZAVSocketAsyncPool(int32_t count, int32_t size);
    ~ZAVSocketAsyncPool() override;

    /// A free operation with its window over its whole buffer, or null.
    ZAVSocketAsyncEventArgsPtr GetEventArgs();
    /// Makes the operation's buffer at least size bytes (content not kept).
    static void Resize(const ZAVSocketAsyncEventArgsPtr& operation, int32_t size);
    /// Starts sending the operation's window on socket; without a socket the operation goes back
    /// at once. A send that completes at once has given its operation back when this returns.
    void SendAsync(const ZAVSocketPtr& socket, const ZAVSocketAsyncEventArgsPtr& operation);
    /// Gives an operation back.
    void ReturnEventArgs(const ZAVSocketAsyncEventArgsPtr& operation);
    /// Called each time a send's operation has come back to the pool, so that an owner with
    /// frames waiting for an operation learns that one is free. It runs on the completion's
    /// thread, or inside SendAsync (under PoolLock) for a send that completed at once, so it must
    /// only take note and hand any work on. Set before the pool's first send.
    void SetReturned(std::function<void()> hook);
    /// The completion of one send: logs an error, then gives the operation back.
    void OnCompleted(void* sender, ZAVSocketAsyncEventArgs& operation);

    /// Operations GetEventArgs can give now: the free ones and those not made yet (for tests and
    /// diagnostics).
    int32_t FreeCount() const;

    /// The message OnCompleted logs for a failed send: "Socket Pool Error: " + error name + ","
    /// + bytes transferred.
    static std::string ErrorMessage(ZAVSocketError error, int32_t transferred);

    struct State;

protected:
    void DisposeInternal() override;

private:
    std::shared_ptr<State> state_;
};

} // namespace zav
