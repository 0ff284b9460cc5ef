#pragma once

#include "ZAVSocket.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace zav {

/// The sends a batch started on one socket, queued without the socket's own lock.
///
/// A batch's sockets are written on the completion threads, and a write holds the socket's lock
/// for the whole system call, which on loopback includes the receiving side's work. The thread
/// that opens the batches (the registry's) relays the next texts meanwhile; were its sends to
/// wait for that lock, it would sleep behind every write and be woken after it, and the threads
/// would take turns instead of working side by side. So a send started inside a batch is only
/// put here, under a lock that is held for a few instructions; whoever next holds the socket's
/// lock (the batch's write at the latest) moves what is here to the back of the socket's queue
/// before it looks at that queue, so sends stay in the order they were started.
///
/// The inbox also records whether an open batch lists the socket: a socket with sends here
/// always has a batch that will write it. Lock order: the socket's lock, then this one, which
/// is a leaf. Internal to the socket layer.
class ZAVSendInbox {
public:
    enum class Outcome {
        Queued, ///< queued; the batch that lists the socket writes it
        Closed, ///< the socket is closed: nothing was queued
        Full,   ///< the bound was reached: nothing was queued, the caller writes under the lock
    };

    /// Queues a send unless the socket is closed or the inbox and the operations the socket
    /// already holds (held) reach bound. list(), which may raise before anything is queued, is
    /// called first when no batch lists the socket yet.
    template <class Lister>
    Outcome Put(const ZAVSocketAsyncEventArgsPtr& operation, std::size_t held, std::size_t bound,
                Lister&& list) {
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_) {
            return Outcome::Closed;
        }
        if (sends_.size() + held + 1 >= bound) {
            return Outcome::Full;
        }
        // Room first, so that a socket is never listed for a send that was not queued; grown
        // by doubling, as the inbox keeps its room from one batch to the next.
        if (sends_.size() == sends_.capacity()) {
            sends_.reserve(std::max<std::size_t>(8, sends_.capacity() * 2));
        }
        ListLocked(list);
        sends_.push_back(operation);
        return Outcome::Queued;
    }

    /// Lists the socket with the open batch unless it is listed already (list() may raise, and
    /// the socket then stays unlisted).
    template <class Lister> void List(Lister&& list) {
        std::lock_guard<std::mutex> guard(lock_);
        ListLocked(list);
    }

    /// Hands every queued send, oldest first, to take; with endListing the batch that listed
    /// the socket is done with it. Called under the socket's lock. When take raises, the sends
    /// it took are gone from here and the rest stay, in their order.
    template <class Take> void TakeAll(bool endListing, Take&& take) {
        std::lock_guard<std::mutex> guard(lock_);
        if (endListing) {
            listed_ = false;
        }
        std::size_t taken = 0;
        try {
            for (; taken < sends_.size(); ++taken) {
                take(sends_[taken]);
            }
        } catch (...) {
            sends_.erase(sends_.begin(), sends_.begin() + static_cast<std::ptrdiff_t>(taken));
            throw;
        }
        sends_.clear();
    }

    /// Refuses every later send and gives the queued ones.
    std::vector<ZAVSocketAsyncEventArgsPtr> Close() noexcept {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
        listed_ = false;
        return std::exchange(sends_, {});
    }

private:
    template <class Lister> void ListLocked(Lister& list) {
        if (!listed_) {
            list();
            listed_ = true;
        }
    }

    std::mutex lock_;
    std::vector<ZAVSocketAsyncEventArgsPtr> sends_; // guarded by lock_
    bool listed_ = false;                           // guarded by lock_
    bool closed_ = false;                           // guarded by lock_
};

} // namespace zav
