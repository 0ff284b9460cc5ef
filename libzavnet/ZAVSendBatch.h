#pragma once

#include <memory>
#include <vector>

namespace zav {

/// A socket whose queued sends a batch writes when it closes. Internal to the socket layer.
class ZAVBatchedWriter {
public:
    virtual ~ZAVBatchedWriter() = default;
    /// Writes what is queued (or leaves it to a wait for writability) and completes the sends
    /// that finished, on the calling thread. Never raises.
    virtual void FlushBatch() noexcept = 0;
};

/// A scope on one thread inside which sends are gathered instead of written one by one.
///
/// One relay goes to every subscribed connection; a thread that relays many texts in a row
/// would otherwise pay one system call (and wake one reader) per text and connection, or hand
/// each send to a completion thread. While a batch is open on a thread, a send that this thread
/// starts on a socket with nothing waiting for writability only queues there, and the socket
/// is listed with the batch. When the batch closes, each listed socket is written once, with
/// everything it queued in one gathered call. A socket whose queue reaches its
/// bound is written at once, so a long batch never holds more of a connection's send operations
/// than that. Sends stay in the order they were started.
///
/// Batches nest: an inner one adds to the outer one, which writes at its own end. Only the
/// opening thread touches a batch, so it has no lock; the sockets it lists keep their own.
class ZAVSendBatch {
public:
    ZAVSendBatch();
    /// Writes every listed socket.
    ~ZAVSendBatch();
    ZAVSendBatch(const ZAVSendBatch&) = delete;
    ZAVSendBatch& operator=(const ZAVSendBatch&) = delete;

    /// The batch open on this thread, or null.
    static ZAVSendBatch* Current() noexcept;
    /// Lists a socket to be written at the end; the socket lists itself once per batch. Raises
    /// only std::bad_alloc, before anything is listed.
    void Add(std::shared_ptr<ZAVBatchedWriter> writer);
    /// Says that this thread has nothing else waiting: when the batch ends over many sockets,
    /// it writes one share of them itself instead of handing every share over.
    void SetIdle() noexcept;
    /// Writes every socket listed so far and empties the list; the batch stays open.
    void Flush() noexcept;

private:
    ZAVSendBatch* outer_;
    bool idle_ = false;
    std::vector<std::shared_ptr<ZAVBatchedWriter>> writers_;
};

} // namespace zav
