#pragma once

#include "ZAVBase.h"
#include "ZAVSocket.h"

#include <cstdint>
#include <memory>

namespace zav {

/// A fixed number of preallocated asynchronous send operations, each with a buffer of its own,
/// so that a connection sends without allocating and without waiting. The buffers of one pool
/// are one block whose pages the system commits only when written. With no free operation the
/// caller drops its frame. The pool's lock is re-entrant: a send that completes at once gives
/// its operation back inside SendAsync. An operation that comes back after the pool was released
/// is released on its return.
class ZAVSocketAsyncPool : public ZAVBase {
public:
    /// count operations with buffers of size bytes (none when size is 0 or less).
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
    /// The completion of one send: logs an error, then gives the operation back.
    void OnCompleted(void* sender, ZAVSocketAsyncEventArgs& operation);

    /// Free operations now (for tests and diagnostics).
    int32_t FreeCount() const;

    struct State;

protected:
    void DisposeInternal() override;

private:
    std::shared_ptr<State> state_;
};

} // namespace zav
