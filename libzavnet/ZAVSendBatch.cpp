// GCC's ThreadSanitizer build warns about the std::atomic_thread_fence in Asio's handler
// completion; the warning is placed in libstdc++'s headers, so it is silenced before any
// include. The hand-offs between threads that matter here go through the sockets' mutexes.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "ZAVSendBatch.h"

#include "ZAVEngine.h"

#include <asio/post.hpp>

#include <algorithm>
#include <utility>

namespace zav {

namespace {

thread_local ZAVSendBatch* currentBatch = nullptr;

// Sockets written per share when the writes of a batch are handed to the completion threads.
// A write of a connection's batched relays costs a few microseconds, most of them the loopback
// or network stack's work. The thread that opens batches (the registry's) has the texts of the
// next wake to read while the completion threads stand idle, so from two sockets on it hands
// them over: the sockets go out in shares, one per completion thread at most, and this thread
// only posts them, unless it said it is idle (SetIdle), when it writes one share itself. A batch
// that lists a single socket writes it here, where the hand-off would cost more than the write.
constexpr std::size_t WritersPerShare = 32;

void WriteAll(const std::vector<std::shared_ptr<ZAVBatchedWriter>>& writers, std::size_t begin,
              std::size_t end) noexcept {
    for (std::size_t i = begin; i < end; ++i) {
        writers[i]->FlushBatch();
    }
}

} // namespace

ZAVSendBatch::ZAVSendBatch() : outer_(currentBatch) {
    if (outer_ == nullptr) {
        currentBatch = this;
    }
}

ZAVSendBatch::~ZAVSendBatch() {
    if (outer_ == nullptr) {
        // Closed before the writes: a completion that runs below and starts a send of its own
        // writes or queues it as outside any batch, instead of listing it with one that is over.
        currentBatch = nullptr;
        Flush();
    }
}

ZAVSendBatch* ZAVSendBatch::Current() noexcept {
    return currentBatch;
}

void ZAVSendBatch::SetIdle() noexcept {
    idle_ = true;
}

void ZAVSendBatch::Add(std::shared_ptr<ZAVBatchedWriter> writer) {
    writers_.push_back(std::move(writer));
}

void ZAVSendBatch::Flush() noexcept {
    // Swapped out first: a socket written here may be listed again by a send its completions
    // start, and is then written by the next flush.
    std::vector<std::shared_ptr<ZAVBatchedWriter>> writers;
    writers.swap(writers_);
    std::size_t own = 0; // the first socket this thread writes itself
    if (writers.size() >= 2) {
        // A thread with nothing else to do takes a share of its own, but only beside others:
        // a lone share goes to a completion thread all the same, so that a thread that relays
        // a steady stream to a few connections is back to reading at once.
        const std::size_t threads = std::max<std::size_t>(1, ZAVEngine::Instance().ThreadCount());
        const std::size_t wanted = (writers.size() + WritersPerShare - 1) / WritersPerShare;
        const bool shareHere = idle_ && wanted >= 2;
        const std::size_t shares = std::min(threads + (shareHere ? 1 : 0), wanted);
        // Each share is a list of its own: the completion thread and this one never touch the
        // same vector. A share that cannot be handed over is written here with the rest.
        const std::size_t per = (writers.size() + shares - 1) / shares;
        const std::size_t posted = shareHere ? writers.size() - per : writers.size();
        for (std::size_t begin = 0; begin < posted; begin += per) {
            const std::size_t end = std::min(posted, begin + per);
            try {
                auto share = std::make_shared<std::vector<std::shared_ptr<ZAVBatchedWriter>>>(
                    writers.begin() + static_cast<std::ptrdiff_t>(begin),
                    writers.begin() + static_cast<std::ptrdiff_t>(end));
                asio::post(*ZAVEngine::Instance().Context(),
                           [share] { WriteAll(*share, 0, share->size()); });
                own = end;
            } catch (...) {
                break;
            }
        }
    }
    WriteAll(writers, own, writers.size());
    // The list's room is kept for the next round of the same batch.
    writers.clear();
    if (writers_.empty()) {
        writers_.swap(writers);
    }
}

} // namespace zav
