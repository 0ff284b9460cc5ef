#pragma once

#include "ZAVIPAddress.h"
#include "ZAVSocketError.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace zav {

class ZAVSocket;
using ZAVSocketPtr = std::shared_ptr<ZAVSocket>;

/// One asynchronous socket operation (accept, receive or send): a buffer with a window (offset
/// and count), the result of the last operation (error and bytes transferred), the accepted
/// socket of an accept, and the completion handler that the socket layer calls on one of its
/// completion threads when an operation that did not complete at once has completed.
///
/// An operation is used by one owner at a time: whoever started it leaves it alone until its
/// completion has run. While an operation is pending the socket layer holds a reference to it,
/// and the buffer stays valid (through its keeper) until the completion has run, also after the
/// socket was closed or the owner dropped its reference.
class ZAVSocketAsyncEventArgs : public std::enable_shared_from_this<ZAVSocketAsyncEventArgs> {
public:
    using CompletedHandler = std::function<void(ZAVSocketAsyncEventArgs&)>;

    ZAVSocketAsyncEventArgs() = default;
    ZAVSocketAsyncEventArgs(const ZAVSocketAsyncEventArgs&) = delete;
    ZAVSocketAsyncEventArgs& operator=(const ZAVSocketAsyncEventArgs&) = delete;

    /// Gives the operation a buffer of length bytes at data, kept alive by keeper, with the
    /// window over the whole of it.
    void SetBuffer(std::shared_ptr<void> keeper, uint8_t* data, int32_t length) noexcept;
    /// Moves the window; the buffer stays.
    void SetBuffer(int32_t offset, int32_t count) noexcept;
    /// Drops the buffer (and the reference to its keeper).
    void ReleaseBuffer() noexcept;
    /// Sends the length bytes at data, which keeper keeps alive and nobody changes, in place of
    /// the operation's own buffer until EndLoan, the window over all of them: a frame that many
    /// connections send is read from one place instead of being copied once for each of them.
    /// Nothing may write into Buffer() meanwhile.
    void LendBuffer(std::shared_ptr<const void> keeper, const uint8_t* data,
                    int32_t length) noexcept;
    /// Gives the operation its own buffer back, the window over the whole of it; does nothing
    /// when no bytes were lent.
    void EndLoan() noexcept;

    uint8_t* Buffer() const noexcept { return data_; }
    int32_t BufferLength() const noexcept { return length_; }
    int32_t Offset() const noexcept { return offset_; }
    int32_t Count() const noexcept { return count_; }

    ZAVSocketError SocketError() const noexcept { return error_; }
    /// The operating system's code behind SocketError (0 for success and OperationAborted).
    int ErrorCode() const noexcept { return code_; }
    int32_t BytesTransferred() const noexcept { return transferred_; }

    /// The socket an accept produced; the caller takes it out (and clears it before reuse).
    ZAVSocketPtr AcceptSocket;

    /// Installs or (with an empty handler) detaches the completion handler; safe against a
    /// completion running on another thread: a detached handler is not called afterwards.
    void SetCompleted(CompletedHandler handler);
    /// The same with a handler object that several operations share (a pool installs one for
    /// all of its operations); null detaches.
    void SetSharedCompleted(std::shared_ptr<const CompletedHandler> handler);

    /// Anything the owner wants to keep with the operation.
    std::shared_ptr<void> UserToken;

    // Used by the socket layer.
    void SetResult(ZAVSocketError error, int code, int32_t transferred) noexcept {
        error_ = error;
        code_ = code;
        transferred_ = transferred;
    }
    void InvokeCompleted();

private:
    std::shared_ptr<void> keeper_;
    uint8_t* data_ = nullptr;
    int32_t length_ = 0;
    // The operation's own buffer while lent bytes stand in for it.
    bool lent_ = false;
    std::shared_ptr<void> ownKeeper_;
    uint8_t* ownData_ = nullptr;
    int32_t ownLength_ = 0;
    int32_t offset_ = 0;
    int32_t count_ = 0;
    ZAVSocketError error_ = ZAVSocketError::Success;
    int code_ = 0;
    int32_t transferred_ = 0;
    // Re-entrant and held while the handler runs: a handler may detach itself (a pool that was
    // released drops the operation from inside its completion), and a detach on another thread
    // waits for a running handler, so that nothing of the owner is reached after the detach.
    std::recursive_mutex handlerLock_;
    // Shared so that a handler that detaches or replaces itself keeps running on a live copy,
    // without copying the function (and allocating) on every completion.
    std::shared_ptr<const CompletedHandler> handler_; // guarded by handlerLock_
};

using ZAVSocketAsyncEventArgsPtr = std::shared_ptr<ZAVSocketAsyncEventArgs>;

/// A TCP socket with asynchronous operations over the process-wide event engine (Asio with a
/// small fixed pool of completion threads, started on first use and joined at exit).
///
/// AcceptAsync, ReceiveAsync and SendAsync try the operation at once without blocking. They give
/// false when it completed at once (success or failure): the result is in the operation and the
/// caller handles it on its own thread; the completion handler is not called. They give true
/// when the operation is pending: the layer waits for readiness and later calls the operation's
/// completion handler on a completion thread.
///
/// Sends leave in the order they were started, each whole: a send started while an earlier one
/// is pending queues behind it. With deferred sends on (SetDeferredSends) a send queues and is
/// pending, and one flush on a completion thread writes everything queued by then, gathered into
/// as few system calls as the socket buffer allows. A sender that queues many before the flush
/// has run writes them and its own send itself, in one call, and its sends complete at once
/// until the flush has run. A send started on a thread inside a ZAVSendBatch queues instead (in
/// either mode) and is written when the batch ends, with the rest the batch queued on the same
/// socket. A
/// receive with a count of 0 completes only once the socket is readable (success, 0 bytes) or
/// broken (the error). Close() aborts pending operations: each completes once, with
/// OperationAborted. Every member may be called from any thread; calls on one socket are serialised
/// inside.
///
/// Threading: one mutex per socket guards the native socket and its pending operations (one
/// receive or accept, the queue of sends); it is the innermost lock of the system and is never
/// held while a completion handler runs, so handlers may start operations on this or any other
/// socket, or close it. A pending operation's handler runs on an engine thread after the wait
/// for readiness; an aborted one runs there too, posted by Close(). At most one receive or
/// accept may be pending per socket (a second raises ZAVInvalidOperationException); any number
/// of sends may be queued. Queued sends always have a write coming: a posted flush, a wait for
/// writability, or a flush that holds the mutex.
class ZAVSocket : public std::enable_shared_from_this<ZAVSocket> {
public:
    /// A listening IPv6 stream socket with the IPv6-only option off (IPv4 peers arrive
    /// IPv4-mapped), address reuse on, bound to endPoint and listening with backlog.
    /// Raises ZAVSocketException when creating, binding or listening fails.
    static ZAVSocketPtr Listen(const ZAVEndPoint& endPoint, int backlog);
    /// A connected client socket (blocking connect); raises ZAVSocketException.
    static ZAVSocketPtr Connect(const ZAVEndPoint& endPoint);
    /// Adopts a connected stream socket descriptor; the socket owns it from then on.
    static ZAVSocketPtr Adopt(int fd);

    ~ZAVSocket();
    ZAVSocket(const ZAVSocket&) = delete;
    ZAVSocket& operator=(const ZAVSocket&) = delete;

    bool AcceptAsync(const ZAVSocketAsyncEventArgsPtr& operation);
    bool ReceiveAsync(const ZAVSocketAsyncEventArgsPtr& operation);
    bool SendAsync(const ZAVSocketAsyncEventArgsPtr& operation);

    /// Closes the socket; idempotent. Pending operations complete with OperationAborted.
    void Close() noexcept;
    bool IsClosed() const noexcept;
    /// False once closed, or once an operation found the connection broken.
    bool Connected() const noexcept;

    /// Raise ZAVSocketException when the socket has no such endpoint.
    ZAVEndPoint RemoteEndPoint() const;
    ZAVEndPoint LocalEndPoint() const;

    void SetNoDelay(bool on);
    void SetSendBufferSize(int bytes);
    void SetReceiveBufferSize(int bytes);
    /// TCP keepalive with idle time, probe interval and probe count.
    void SetKeepAlive(int idleSeconds, int intervalSeconds, int probeCount);
    /// TCP_USER_TIMEOUT: how long sent data may stay unacknowledged before the connection fails.
    void SetUserTimeout(int milliseconds);
    /// SO_LINGER with a zero time, so that Close() resets the connection (tests, fault clients).
    void SetLingerReset();
    /// When on, SendAsync mostly only queues (and gives true) and the writing moves to a
    /// completion thread, where sends queued in the meantime leave together. Off by default. A
    /// sender that starts many small sends from one thread to many sockets pays a copy and a queue
    /// push per send instead of a system call that may wake the reader before it returns.
    void SetDeferredSends(bool on) noexcept;

    struct Impl;

private:
    explicit ZAVSocket(std::unique_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

} // namespace zav
