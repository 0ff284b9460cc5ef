// GCC's ThreadSanitizer build warns about the std::atomic_thread_fence in Asio's handler
// completion; the warning is placed in libstdc++'s headers, so it is silenced before any
// include. The hand-offs between threads that matter here go through mutexes.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "ZAVSocket.h"

#include "ZAVEngine.h"
#include "ZAVExceptions.h"
#include "ZAVSendBatch.h"
#include "ZAVSendInbox.h"

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zav {

// ---------------------------------------------------------------------------------------------
// ZAVSocketAsyncEventArgs

void ZAVSocketAsyncEventArgs::SetBuffer(std::shared_ptr<void> keeper, uint8_t* data,
                                        int32_t length) noexcept {
    // A buffer given outright replaces a loan and the own buffer behind it.
    lent_ = false;
    ownKeeper_.reset();
    ownData_ = nullptr;
    ownLength_ = 0;
    keeper_ = std::move(keeper);
    data_ = data;
    length_ = data == nullptr ? 0 : length;
    offset_ = 0;
    count_ = length_;
}

void ZAVSocketAsyncEventArgs::SetBuffer(int32_t offset, int32_t count) noexcept {
    offset_ = offset;
    count_ = count;
}

void ZAVSocketAsyncEventArgs::LendBuffer(std::shared_ptr<const void> keeper, const uint8_t* data,
                                         int32_t length) noexcept {
    if (!lent_) {
        ownKeeper_ = std::move(keeper_);
        ownData_ = data_;
        ownLength_ = length_;
        lent_ = true;
    }
    // Only ever read: the socket layer takes the window's bytes as the source of a write.
    keeper_ = std::const_pointer_cast<void>(std::move(keeper));
    data_ = const_cast<uint8_t*>(data);
    length_ = data == nullptr ? 0 : length;
    offset_ = 0;
    count_ = length_;
}

void ZAVSocketAsyncEventArgs::EndLoan() noexcept {
    if (!lent_) {
        return;
    }
    lent_ = false;
    keeper_ = std::move(ownKeeper_);
    data_ = ownData_;
    length_ = ownLength_;
    ownData_ = nullptr;
    ownLength_ = 0;
    offset_ = 0;
    count_ = length_;
}

void ZAVSocketAsyncEventArgs::ReleaseBuffer() noexcept {
    lent_ = false;
    ownKeeper_.reset();
    ownData_ = nullptr;
    ownLength_ = 0;
    keeper_.reset();
    data_ = nullptr;
    length_ = 0;
    offset_ = 0;
    count_ = 0;
}

void ZAVSocketAsyncEventArgs::SetCompleted(CompletedHandler handler) {
    std::shared_ptr<const CompletedHandler> installed;
    if (handler) {
        installed = std::make_shared<const CompletedHandler>(std::move(handler));
    }
    SetSharedCompleted(std::move(installed));
}

void ZAVSocketAsyncEventArgs::SetSharedCompleted(std::shared_ptr<const CompletedHandler> handler) {
    std::shared_ptr<const CompletedHandler> installed = std::move(handler);
    if (installed && !*installed) {
        installed.reset();
    }
    std::lock_guard<std::recursive_mutex> guard(handlerLock_);
    handler_.swap(installed);
    // The previous handler (installed now holds it) is destroyed after the lock is released, so
    // that whatever it captured is not torn down under the lock.
}

void ZAVSocketAsyncEventArgs::InvokeCompleted() {
    // Keeps this operation alive when the handler drops the owner's last reference to it.
    auto self = weak_from_this().lock();
    std::lock_guard<std::recursive_mutex> guard(handlerLock_);
    const auto handler = handler_;
    if (handler) {
        (*handler)(*this);
    }
}

// ---------------------------------------------------------------------------------------------
// ZAVSocket::Impl

namespace {

constexpr int kIoFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
// A writable socket takes this many queued sends in one sendmsg: as many as a connection's pool
// has operations, so that everything queued between two flushes leaves in one call.
constexpr int kMaxGather = 64;
// A deferred send that finds this many sends queued for a flush that has not run yet writes them
// and itself on the caller's thread, and so do the sends after it until the flush has run: a
// sender that outruns the completion threads (a whole list sent to one connection) is not held
// back by them, and no more than this many operations wait for their completions while the
// socket buffer has room, so a connection's pool of operations stays available.
constexpr std::size_t kInlineFlushAt = 16;
// Inside a batch a socket is written once its queue holds this many sends: three quarters of
// what one gathered call takes (and of a connection's pool of operations), so that a batch of
// a registry wake's relays leaves in one call, and a longer batch never ties up the whole pool
// while its sends wait for the batch to end.
constexpr std::size_t kBatchFlushAt = kMaxGather * 3 / 4;

[[noreturn]] void ThrowSocket(const std::string& what, int code) {
    throw ZAVSocketException(what + ": " + std::strerror(code), code);
}

ZAVEndPoint FromSockaddr(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &storage, sizeof in);
        std::array<uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &in.sin_addr, 4);
        return ZAVEndPoint(ZAVIPAddress::FromIPv4(bytes), ntohs(in.sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &storage, sizeof in6);
        std::array<uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &in6.sin6_addr, 16);
        return ZAVEndPoint(ZAVIPAddress::FromIPv6(bytes, in6.sin6_scope_id), ntohs(in6.sin6_port));
    }
    throw ZAVSocketException("The socket has no IP endpoint", EAFNOSUPPORT);
}

socklen_t ToSockaddr(const ZAVIPAddress& address, int32_t port, sockaddr_storage& storage) {
    if (port < 0 || port > 65535) {
        throw ZAVArgumentOutOfRangeException("The port must be between 0 and 65535.");
    }
    storage = {};
    if (address.IsIPv4()) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&in.sin_addr, address.Bytes().data(), 4);
        std::memcpy(&storage, &in, sizeof in);
        return sizeof in;
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in6.sin6_addr, address.Bytes().data(), 16);
    in6.sin6_scope_id = address.ScopeId();
    std::memcpy(&storage, &in6, sizeof in6);
    return sizeof in6;
}

/// Closes a descriptor unless it was handed on.
class FdGuard {
public:
    explicit FdGuard(int fd) noexcept : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

/// Repeats a system call that a signal interrupted; gives its result, and errno in code when
/// it failed.
template <typename Call> auto RetryInterrupted(Call call, int& code) {
    for (;;) {
        const auto result = call();
        if (result >= 0) {
            code = 0;
            return result;
        }
        code = errno;
        if (code != EINTR) {
            return result;
        }
    }
}

bool IsWouldBlock(int code) noexcept {
    return code == EAGAIN || code == EWOULDBLOCK;
}

void SetResultFromErrno(ZAVSocketAsyncEventArgs& operation, int code, int32_t transferred) {
    operation.SetResult(ZAVSocketErrorFromErrno(code), code, transferred);
}

void CheckWindow(const ZAVSocketAsyncEventArgsPtr& operation) {
    if (!operation) {
        throw ZAVArgumentException("The operation must not be null.");
    }
    const int32_t offset = operation->Offset();
    const int32_t count = operation->Count();
    if (offset < 0 || count < 0 || offset > operation->BufferLength() - count) {
        throw ZAVArgumentOutOfRangeException("The operation's window lies outside its buffer.");
    }
}

} // namespace

/// One socket's state. Every use of the asio socket and of its descriptor happens under lock_,
/// which also guards the pending operations; completion handlers are always called after lock_
/// was released (they re-enter: post the next receive, send elsewhere, close). Readiness waits
/// hold only a weak reference, so a socket whose owner let go is freed even while it waits.
struct ZAVSocket::Impl : ZAVBatchedWriter, std::enable_shared_from_this<ZAVSocket::Impl> {
    enum class Outcome { Done, WouldBlock };
    enum class ReadKind { None, Receive, Accept };

    struct PendingSend {
        ZAVSocketAsyncEventArgsPtr operation;
        int32_t sent = 0;
    };

    Impl(std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket, int fd)
        : context_(std::move(context)), socket_(std::move(socket)), fd_(fd) {}

    ~Impl() override { Close(); }

    // Declared first so that it is destroyed last: the asio socket needs its io_context.
    std::shared_ptr<asio::io_context> context_;

    mutable std::mutex lock_;
    asio::ip::tcp::socket socket_;             // guarded by lock_
    int fd_;                                   // guarded by lock_; -1 once closed
    ReadKind readKind_ = ReadKind::None;       // guarded by lock_
    ZAVSocketAsyncEventArgsPtr readOperation_; // guarded by lock_: the pending receive or accept
    std::deque<PendingSend> sends_;            // guarded by lock_: front is being written
    bool deferredSends_ = false;               // guarded by lock_
    bool flushPosted_ = false;                 // guarded by lock_: a flush waits to run
    bool writeWaiting_ = false;                // guarded by lock_: a wait for writability is armed
    // Sends started inside a batch, not yet moved to sends_ (see ZAVSendInbox); it also records
    // whether an open batch will write this socket.
    ZAVSendInbox inbox_;
    // What sends_ and finished_ held when lock_ was last let go: the operations this socket
    // keeps, read without lock_ to bound the inbox.
    std::atomic<std::size_t> heldHint_{0};
    // Guarded by lock_: sends written on a sender's thread whose completions the posted flush
    // runs (or Close posts).
    std::vector<ZAVSocketAsyncEventArgsPtr> finished_;
    std::atomic<bool> closed_{false}; // written under lock_
    std::atomic<bool> broken_{false}; // set when an operation met a connection error

    void NoteHeldLocked() noexcept {
        heldHint_.store(sends_.size() + finished_.size(), std::memory_order_relaxed);
    }

    /// Moves the inbox's sends behind those queued here; every holder of lock_ does this before
    /// it looks at sends_, so they keep the order they were started in.
    void TakeInboxLocked(bool endListing) {
        inbox_.TakeAll(endListing, [this](const ZAVSocketAsyncEventArgsPtr& operation) {
            sends_.push_back(PendingSend{operation, 0});
        });
    }

    // --- operations tried under lock_ ---

    Outcome TryReceiveLocked(ZAVSocketAsyncEventArgs& operation) {
        if (operation.Count() == 0) {
            // recv with no room returns 0 at once, which reads as an orderly close; a receive
            // that has no room waits for readability instead and then reports the socket's
            // pending error, if any, with no bytes.
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, 0);
            if (ready <= 0) {
                return Outcome::WouldBlock;
            }
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
            if (error != 0) {
                broken_.store(true, std::memory_order_release);
            }
            SetResultFromErrno(operation, error, 0);
            return Outcome::Done;
        }
        int code = 0;
        const ssize_t n = RetryInterrupted(
            [&] {
                return ::recv(fd_, operation.Buffer() + operation.Offset(),
                              static_cast<size_t>(operation.Count()), kIoFlags);
            },
            code);
        if (n >= 0) {
            operation.SetResult(ZAVSocketError::Success, 0, static_cast<int32_t>(n));
            return Outcome::Done;
        }
        if (IsWouldBlock(code)) {
            return Outcome::WouldBlock;
        }
        broken_.store(true, std::memory_order_release);
        SetResultFromErrno(operation, code, 0);
        return Outcome::Done;
    }

    Outcome TryAcceptLocked(ZAVSocketAsyncEventArgs& operation) {
        int code = 0;
        const auto accepted = RetryInterrupted(
            [&] { return ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }, code);
        if (accepted >= 0) {
            operation.AcceptSocket = AdoptNonBlocking(static_cast<int>(accepted), code);
        } else if (IsWouldBlock(code)) {
            return Outcome::WouldBlock;
        }
        // EMFILE, ENFILE, ECONNABORTED and the like leave the listener itself usable.
        SetResultFromErrno(operation, code, 0);
        return Outcome::Done;
    }

    /// Writes queued sends, several at a time, until the queue is empty, the socket would
    /// block, or the connection fails (then every queued send fails with that error). Sends
    /// that finished are appended to done in their order.
    Outcome FlushSendsLocked(std::vector<ZAVSocketAsyncEventArgsPtr>& done) {
        const Outcome outcome = WriteSendsLocked(done);
        NoteHeldLocked();
        return outcome;
    }

    Outcome WriteSendsLocked(std::vector<ZAVSocketAsyncEventArgsPtr>& done) {
        iovec vectors[kMaxGather];
        while (!sends_.empty()) {
            int used = 0;
            for (auto it = sends_.begin(); it != sends_.end() && used < kMaxGather; ++it) {
                auto& op = *it->operation;
                vectors[used].iov_base = op.Buffer() + op.Offset() + it->sent;
                vectors[used].iov_len = static_cast<size_t>(op.Count() - it->sent);
                ++used;
            }
            msghdr message{};
            message.msg_iov = vectors;
            message.msg_iovlen = static_cast<size_t>(used);
            int code = 0;
            ssize_t written =
                RetryInterrupted([&] { return ::sendmsg(fd_, &message, kIoFlags); }, code);
            if (written < 0) {
                if (IsWouldBlock(code)) {
                    return Outcome::WouldBlock;
                }
                broken_.store(true, std::memory_order_release);
                for (auto& pending : sends_) {
                    SetResultFromErrno(*pending.operation, code, pending.sent);
                    done.push_back(std::move(pending.operation));
                }
                sends_.clear();
                return Outcome::Done;
            }
            while (!sends_.empty()) {
                auto& front = sends_.front();
                const int32_t remaining = front.operation->Count() - front.sent;
                if (written < remaining) {
                    front.sent += static_cast<int32_t>(written);
                    break;
                }
                written -= remaining;
                front.operation->SetResult(ZAVSocketError::Success, 0, front.operation->Count());
                done.push_back(std::move(front.operation));
                sends_.pop_front();
            }
        }
        return Outcome::Done;
    }

    void ArmReadLocked() {
        socket_.async_wait(asio::socket_base::wait_read,
                           [weak = weak_from_this()](const asio::error_code&) {
                               if (auto self = weak.lock()) {
                                   self->OnReadable();
                               }
                           });
    }

    void ArmWriteLocked() {
        socket_.async_wait(asio::socket_base::wait_write,
                           [weak = weak_from_this()](const asio::error_code&) {
                               if (auto self = weak.lock()) {
                                   self->Flush(true);
                               }
                           });
        writeWaiting_ = true;
    }

    // --- readiness, on a completion thread ---

    // The wait's own error is not looked at: a close cancels it and leaves nothing pending, and
    // any other outcome is settled by retrying the call, which reports the socket's real state.
    void OnReadable() {
        ZAVSocketAsyncEventArgsPtr operation;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (closed_.load(std::memory_order_relaxed) || !readOperation_) {
                return;
            }
            const Outcome outcome = readKind_ == ReadKind::Accept
                                        ? TryAcceptLocked(*readOperation_)
                                        : TryReceiveLocked(*readOperation_);
            if (outcome == Outcome::WouldBlock) {
                ArmReadLocked();
                return;
            }
            operation = std::move(readOperation_);
            readKind_ = ReadKind::None;
        }
        operation->InvokeCompleted();
    }

    /// Posts a flush of the queued sends to a completion thread. The flush holds a weak reference
    /// like the readiness waits: a socket that is freed first has aborted its sends already.
    void PostFlushLocked() {
        asio::post(*context_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->Flush(false);
            }
        });
        flushPosted_ = true;
    }

    /// After a wait for writability (fromWait) or as the posted flush of deferred sends: writes
    /// what is queued and, when the socket buffer is full, leaves the rest to one wait for
    /// writability; then completes the sends that finished, also those a sender wrote.
    void Flush(bool fromWait) {
        std::vector<ZAVSocketAsyncEventArgsPtr> done;
        {
            std::lock_guard<std::mutex> guard(lock_);
            (fromWait ? writeWaiting_ : flushPosted_) = false;
            if (closed_.load(std::memory_order_relaxed)) {
                return;
            }
            done.swap(finished_);
            try {
                TakeInboxLocked(false);
            } catch (...) {
                // What stays in the inbox is written by the batch that lists it, or by the
                // next holder of lock_.
            }
            if (FlushSendsLocked(done) == Outcome::WouldBlock && !writeWaiting_) {
                ArmWriteLocked();
            }
        }
        for (auto& operation : done) {
            operation->InvokeCompleted();
        }
    }

    // --- starting operations ---

    bool StartRead(const ZAVSocketAsyncEventArgsPtr& operation, ReadKind kind) {
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_.load(std::memory_order_relaxed)) {
            operation->SetResult(ZAVSocketError::OperationAborted, 0, 0);
            return false;
        }
        if (readOperation_) {
            throw ZAVInvalidOperationException(
                kind == ReadKind::Accept ? "An accept is already pending on this socket."
                                         : "A receive is already pending on this socket.");
        }
        const Outcome outcome =
            kind == ReadKind::Accept ? TryAcceptLocked(*operation) : TryReceiveLocked(*operation);
        if (outcome == Outcome::Done) {
            return false;
        }
        readOperation_ = operation;
        readKind_ = kind;
        ArmReadLocked();
        return true;
    }

    bool StartSend(const ZAVSocketAsyncEventArgsPtr& operation) {
        ZAVSendBatch* batch = ZAVSendBatch::Current();
        if (batch != nullptr) {
            switch (inbox_.Put(operation, heldHint_.load(std::memory_order_relaxed),
                               kBatchFlushAt, [&] { batch->Add(shared_from_this()); })) {
            case ZAVSendInbox::Outcome::Queued:
                return true;
            case ZAVSendInbox::Outcome::Closed:
                operation->SetResult(ZAVSocketError::OperationAborted, 0, 0);
                return false;
            case ZAVSendInbox::Outcome::Full:
                break; // written below, under lock_, with what the inbox holds
            }
        }
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_.load(std::memory_order_relaxed)) {
            operation->SetResult(ZAVSocketError::OperationAborted, 0, 0);
            return false;
        }
        TakeInboxLocked(false);
        if (batch != nullptr) {
            return StartBatchedLocked(*batch, operation);
        }
        if (deferredSends_) {
            return StartDeferredLocked(operation);
        }
        if (!sends_.empty()) {
            // Behind a send that is still being written: bytes of two sends never interleave.
            sends_.push_back(PendingSend{operation, 0});
            return true;
        }
        int32_t sent = 0;
        const int32_t count = operation->Count();
        while (sent < count) {
            const ssize_t n = ::send(fd_, operation->Buffer() + operation->Offset() + sent,
                                     static_cast<size_t>(count - sent), kIoFlags);
            if (n >= 0) {
                sent += static_cast<int32_t>(n);
                continue;
            }
            const int code = errno;
            if (code == EINTR) {
                continue;
            }
            if (IsWouldBlock(code)) {
                sends_.push_back(PendingSend{operation, sent});
                ArmWriteLocked();
                return true;
            }
            broken_.store(true, std::memory_order_release);
            SetResultFromErrno(*operation, code, sent);
            return false;
        }
        operation->SetResult(ZAVSocketError::Success, 0, count);
        return false;
    }

    /// A queued send always has someone to write it: a posted flush, a wait for writability, or
    /// a flush that holds lock_ and ends with the queue empty or such a wait armed.
    bool StartDeferredLocked(const ZAVSocketAsyncEventArgsPtr& operation) {
        if (writeWaiting_) {
            // The socket buffer is full; the send waits with the others.
            sends_.push_back(PendingSend{operation, 0});
            return true;
        }
        const bool lagging =
            flushPosted_ && (sends_.size() + 1 >= kInlineFlushAt || !finished_.empty());
        if (!lagging) {
            sends_.push_back(PendingSend{operation, 0});
            if (!flushPosted_) {
                try {
                    PostFlushLocked();
                } catch (...) {
                    sends_.pop_back();
                    throw;
                }
            }
            return true;
        }
        // The posted flush has not run yet: this sender writes the queue and its own send, and
        // leaves only the completions of the queued ones to the flush. Room for all of them is
        // made first, so that nothing written is lost to a failed allocation.
        finished_.reserve(finished_.size() + sends_.size() + 1);
        sends_.push_back(PendingSend{operation, 0});
        if (FlushSendsLocked(finished_) == Outcome::WouldBlock) {
            ArmWriteLocked();
            return true;
        }
        // Written (or failed) at once: the caller completes it, as an immediate send.
        finished_.pop_back();
        NoteHeldLocked();
        return false;
    }

    /// A send started inside a batch: queued, and written when the batch ends (or at once when
    /// the queue reaches its bound, the caller's send then completing at once). A queued send's writer is then the batch that lists the
    /// socket, as well as any posted flush or wait for writability.
    bool StartBatchedLocked(ZAVSendBatch& batch, const ZAVSocketAsyncEventArgsPtr& operation) {
        if (writeWaiting_) {
            // The socket buffer is full; the send waits with the others.
            sends_.push_back(PendingSend{operation, 0});
            return true;
        }
        inbox_.List([&] { batch.Add(shared_from_this()); });
        sends_.push_back(PendingSend{operation, 0});
        // Written sends whose completions have not run yet count too: together they are the
        // operations this socket holds, and the bound is what keeps its pool from running dry.
        if (sends_.size() + finished_.size() < kBatchFlushAt) {
            return true;
        }
        // Room for all of them first, so that nothing written is lost to a failed allocation.
        finished_.reserve(finished_.size() + sends_.size());
        if (FlushSendsLocked(finished_) == Outcome::WouldBlock) {
            // The wait's flush completes the ones written here too.
            ArmWriteLocked();
            return true;
        }
        // Written (or failed) at once: the caller completes its own send. The others go back to
        // their owner now rather than at the end of the batch: a batch that sends a whole list
        // to one connection would otherwise hold every operation of its pool.
        finished_.pop_back();
        NoteHeldLocked();
        if (!finished_.empty() && !flushPosted_) {
            try {
                PostFlushLocked();
            } catch (...) {
                // The end of the batch completes them instead.
            }
        }
        return false;
    }

    /// The end of a batch that listed this socket, on the batch's thread.
    void FlushBatch() noexcept override {
        std::vector<ZAVSocketAsyncEventArgsPtr> done;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (closed_.load(std::memory_order_relaxed)) {
                return;
            }
            try {
                done.swap(finished_);
                TakeInboxLocked(true);
                done.reserve(done.size() + sends_.size());
                if (!writeWaiting_ && FlushSendsLocked(done) == Outcome::WouldBlock) {
                    ArmWriteLocked();
                }
            } catch (...) {
                // Without room to complete them here the sends go to a wait for writability,
                // which writes and completes them on a completion thread (and takes what
                // stayed in the inbox).
                if (!writeWaiting_) {
                    try {
                        ArmWriteLocked();
                    } catch (...) {
                    }
                }
            }
        }
        for (auto& operation : done) {
            operation->InvokeCompleted();
        }
    }

    void Close() noexcept {
        std::vector<std::pair<ZAVSocketAsyncEventArgsPtr, int32_t>> aborted;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (closed_.load(std::memory_order_relaxed)) {
                return;
            }
            closed_.store(true, std::memory_order_release);
            // Closed first and whatever happens below: no batch queues on this socket again.
            std::vector<ZAVSocketAsyncEventArgsPtr> inboxed = inbox_.Close();
            try {
                if (readOperation_) {
                    aborted.emplace_back(std::move(readOperation_), 0);
                }
                for (auto& pending : sends_) {
                    aborted.emplace_back(std::move(pending.operation), pending.sent);
                }
                for (auto& operation : inboxed) {
                    aborted.emplace_back(std::move(operation), 0);
                }
                // Written in full already: completed with their own result.
                for (auto& operation : finished_) {
                    aborted.emplace_back(std::move(operation), -1);
                }
            } catch (const std::bad_alloc&) {
                // Without room to list them the operations are dropped uncompleted; their
                // buffers stay valid because nothing writes into them any more.
            }
            readOperation_.reset();
            readKind_ = ReadKind::None;
            sends_.clear();
            finished_.clear();
            NoteHeldLocked();
            asio::error_code ignored;
            socket_.close(ignored); // cancels the readiness waits
            fd_ = -1;
        }
        for (auto& [operation, transferred] : aborted) {
            if (transferred >= 0) {
                operation->SetResult(ZAVSocketError::OperationAborted, 0, transferred);
            }
            try {
                asio::post(*context_,
                           [operation = std::move(operation)] { operation->InvokeCompleted(); });
            } catch (const std::bad_alloc&) {
            }
        }
    }

    // --- helpers ---

    int FdLocked(const char* what) const {
        if (fd_ < 0) {
            ThrowSocket(what, EBADF);
        }
        return fd_;
    }

    void SetOption(int level, int name, const void* value, socklen_t length, const char* what) {
        std::lock_guard<std::mutex> guard(lock_);
        if (::setsockopt(FdLocked(what), level, name, value, length) != 0) {
            ThrowSocket(what, errno);
        }
    }

    void SetIntOption(int level, int name, int value, const char* what) {
        SetOption(level, name, &value, sizeof value, what);
    }

    ZAVEndPoint EndPoint(bool remote) const {
        const char* what =
            remote ? "Reading the remote endpoint failed" : "Reading the local endpoint failed";
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        std::lock_guard<std::mutex> guard(lock_);
        const int fd = FdLocked(what);
        const int rc = remote ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length)
                              : ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
        if (rc != 0) {
            ThrowSocket(what, errno);
        }
        return FromSockaddr(storage);
    }

    /// Wraps a non-blocking descriptor; on failure closes it, sets code and gives null.
    static ZAVSocketPtr AdoptNonBlocking(int fd, int& code);

    static ZAVSocketPtr AdoptOrThrow(int fd) {
        int code = 0;
        auto socket = AdoptNonBlocking(fd, code);
        if (!socket) {
            ThrowSocket("Registering the socket with the engine failed", code);
        }
        return socket;
    }
};

ZAVSocketPtr ZAVSocket::Impl::AdoptNonBlocking(int fd, int& code) {
    FdGuard guard(fd);
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    const bool ipv4 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0 &&
                      storage.ss_family == AF_INET;
    const auto& context = ZAVEngine::Instance().Context();
    asio::ip::tcp::socket socket(*context);
    asio::error_code ec;
    socket.assign(ipv4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd, ec);
    if (ec) {
        code = ec.value();
        return nullptr;
    }
    guard.release();
    code = 0;
    return ZAVSocketPtr(new ZAVSocket(std::make_unique<Impl>(context, std::move(socket), fd)));
}

// ---------------------------------------------------------------------------------------------
// ZAVSocket

ZAVSocket::ZAVSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ZAVSocket::~ZAVSocket() {
    impl_->Close();
}

ZAVSocketPtr ZAVSocket::Listen(const ZAVEndPoint& endPoint, int backlog) {
    sockaddr_storage storage{};
    const socklen_t length = ToSockaddr(endPoint.Address().MapToIPv6(), endPoint.Port(), storage);
    FdGuard fd(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (fd.get() < 0) {
        ThrowSocket("Creating the listening socket failed", errno);
    }
    const int off = 0;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        ThrowSocket("Turning the IPv6-only option off failed", errno);
    }
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        ThrowSocket("Setting address reuse failed", errno);
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        ThrowSocket("Binding the listening socket failed", errno);
    }
    if (::listen(fd.get(), backlog) != 0) {
        ThrowSocket("Listening failed", errno);
    }
    return Impl::AdoptOrThrow(fd.release());
}

ZAVSocketPtr ZAVSocket::Connect(const ZAVEndPoint& endPoint) {
    sockaddr_storage storage{};
    const socklen_t length = ToSockaddr(endPoint.Address(), endPoint.Port(), storage);
    FdGuard fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (fd.get() < 0) {
        ThrowSocket("Creating the socket failed", errno);
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        ThrowSocket("Connecting failed", errno);
    }
    return Adopt(fd.release());
}

ZAVSocketPtr ZAVSocket::Adopt(int fd) {
    if (fd < 0) {
        ThrowSocket("Adopting a socket failed", EBADF);
    }
    FdGuard guard(fd);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        ThrowSocket("Making the socket non-blocking failed", errno);
    }
    return Impl::AdoptOrThrow(guard.release());
}

bool ZAVSocket::AcceptAsync(const ZAVSocketAsyncEventArgsPtr& operation) {
    if (!operation) {
        throw ZAVArgumentException("The operation must not be null.");
    }
    operation->AcceptSocket.reset();
    return impl_->StartRead(operation, Impl::ReadKind::Accept);
}

bool ZAVSocket::ReceiveAsync(const ZAVSocketAsyncEventArgsPtr& operation) {
    CheckWindow(operation);
    return impl_->StartRead(operation, Impl::ReadKind::Receive);
}

bool ZAVSocket::SendAsync(const ZAVSocketAsyncEventArgsPtr& operation) {
    CheckWindow(operation);
    return impl_->StartSend(operation);
}

void ZAVSocket::Close() noexcept {
    impl_->Close();
}

bool ZAVSocket::IsClosed() const noexcept {
    return impl_->closed_.load(std::memory_order_acquire);
}

bool ZAVSocket::Connected() const noexcept {
    return !impl_->closed_.load(std::memory_order_acquire) &&
           !impl_->broken_.load(std::memory_order_acquire);
}

ZAVEndPoint ZAVSocket::RemoteEndPoint() const {
    return impl_->EndPoint(true);
}

ZAVEndPoint ZAVSocket::LocalEndPoint() const {
    return impl_->EndPoint(false);
}

void ZAVSocket::SetNoDelay(bool on) {
    impl_->SetIntOption(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "Setting no-delay failed");
}

void ZAVSocket::SetSendBufferSize(int bytes) {
    impl_->SetIntOption(SOL_SOCKET, SO_SNDBUF, bytes, "Setting the send buffer size failed");
}

void ZAVSocket::SetReceiveBufferSize(int bytes) {
    impl_->SetIntOption(SOL_SOCKET, SO_RCVBUF, bytes, "Setting the receive buffer size failed");
}

void ZAVSocket::SetKeepAlive(int idleSeconds, int intervalSeconds, int probeCount) {
    impl_->SetIntOption(SOL_SOCKET, SO_KEEPALIVE, 1, "Turning keepalive on failed");
    impl_->SetIntOption(IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds,
                        "Setting the keepalive idle failed");
    impl_->SetIntOption(IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds,
                        "Setting the keepalive interval failed");
    impl_->SetIntOption(IPPROTO_TCP, TCP_KEEPCNT, probeCount, "Setting the keepalive count failed");
}

void ZAVSocket::SetUserTimeout(int milliseconds) {
    impl_->SetIntOption(IPPROTO_TCP, TCP_USER_TIMEOUT, milliseconds,
                        "Setting the user timeout failed");
}

void ZAVSocket::SetLingerReset() {
    const linger value{1, 0};
    impl_->SetOption(SOL_SOCKET, SO_LINGER, &value, sizeof value, "Setting linger failed");
}

void ZAVSocket::SetDeferredSends(bool on) noexcept {
    std::lock_guard<std::mutex> guard(impl_->lock_);
    impl_->deferredSends_ = on;
}

} // namespace zav
