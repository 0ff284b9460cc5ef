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

// Sockets written per share when the writes of one batch are shared with the completion threads.
// A write of a connection's batched relays costs a few microseconds, most of them the loopback
// or network stack's work; a batch that reaches hundreds of connections would keep its thread
// busy for milliseconds with them, while the completion threads stand idle. Fewer than two
// shares' worth are written on the batch's own thread, which hands nothing over.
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

void ZAVSendBatch::Add(std::shared_ptr<ZAVBatchedWriter> writer) {
    writers_.push_back(std::move(writer));
}

void ZAVSendBatch::Flush() noexcept {
    // Swapped out first: a socket written here may be listed again by a send its completions
    // start, and is then written by the next flush.
    std::vector<std::shared_ptr<ZAVBatchedWriter>> writers;
    writers.swap(writers_);
    std::size_t own = 0; // the first socket this thread writes itself
    const std::size_t threads = ZAVEngine::Instance().ThreadCount();
    const std::size_t shares = std::min(threads + 1, writers.size() / WritersPerShare);
    if (shares >= 2) {
        // Each share is a list of its own: the completion thread and this one never touch the
        // same vector. A share that cannot be handed over is written here with the rest.
        const std::size_t per = (writers.size() + shares - 1) / shares;
        for (std::size_t begin = 0; begin + per < writers.size(); begin += per) {
            try {
                auto share = std::make_shared<std::vector<std::shared_ptr<ZAVBatchedWriter>>>(
                    writers.begin() + static_cast<std::ptrdiff_t>(begin),
                    writers.begin() + static_cast<std::ptrdiff_t>(begin + per));
                asio::post(*ZAVEngine::Instance().Context(),
                           [share] { WriteAll(*share, 0, share->size()); });
                own = begin + per;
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
