#pragma once

#include "ZAVBase.h"
#include "ZAVBuffer.h"
#include "ZAVConstants.h"
#include "ZAVEncodedFrame.h"
#include "ZAVEvent.h"
#include "ZAVFrame.h"
#include "ZAVFramePool.h"
#include "ZAVIPAddress.h"
#include "ZAVListStream.h"
#include "ZAVMemory.h"
#include "ZAVMetadata.h"
#include "ZAVSendBacklog.h"
#include "ZAVSocket.h"
#include "ZAVSocketAsyncPool.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zav {

/// The argument of a channel's Changed event.
struct ZAVEventArgs {
    static constexpr int32_t TallyChanged = 1;
    static constexpr int32_t Disconnected = 2;
    static constexpr int32_t RedirectChanged = 3;
    /// The peer's metadata subscription was applied (raised once, when the bit is first set).
    static constexpr int32_t MetadataSubscribed = 4;

    int32_t Kind = 0;
};

class ZAVChannel;
using ZAVChannelPtr = std::shared_ptr<ZAVChannel>;

/// One accepted TCP connection: cuts the received byte stream into frames, applies the
/// connection commands, queues the other metadata texts (at most 60), and sends frames through
/// pooled operations. Send never waits: a metadata frame that finds no free operation waits in
/// the connection's send backlog, in order, until one comes back; a peer that lets the backlog
/// pass its bound is ended as a slow consumer (logged, socket closed, lost like any other).
///
/// Built with std::make_shared; StartReceive() starts the receive loop. Receive completions
/// hold the channel alive for the length of a turn and reach it through a weak reference, so a
/// completion after disposal or destruction reaches nothing.
///
/// Flow control: no text is ever dropped. When the metadata queue holds 60 texts the receive
/// path stops where it is in the receive buffer, keeps the bytes it has not cut yet and posts
/// no further receive, so TCP holds the peer back. Taking texts out of the queue until it is
/// down to half clears the pause and hands the resume to an engine thread, which cuts the kept
/// bytes (commands among them apply in stream order) and only then posts the next receive. The
/// one state is paused_, under the queue's lock: set by the receive path when it stops, cleared
/// by the one ReceiveMetadata that schedules the resume, so exactly one resume follows each
/// pause and a receive is never posted twice.
///
/// A paused channel does not read its socket, so a peer that closes or resets meanwhile is
/// noticed once reading resumes, after its queued texts; the registry takes a text per turn of
/// its channels, so that is a matter of milliseconds while it runs. Disposal while paused has
/// nothing pending to cancel; a resume that comes late finds the channel exiting (or gone: it
/// holds only a weak reference) and does nothing.
///
/// Locks (taken only in this order): ReceiveLock (re-entrant; held for a whole receive turn,
/// also while Changed is raised), then the lock of the metadata queue or the frame queue, or
/// SendLock then the send pool's lock. Changed handlers run under ReceiveLock. ReceiveMetadata
/// runs on the owner's thread holding the owner's locks (its registry lock or metadata lock),
/// which come after ReceiveLock: so it never takes ReceiveLock, and posts the resume instead.
///   receiveLock_  guards socket_ (writes), receiveArgs_, receiveBuffer_, carryBuffer_,
///                 framePool_, pendingFrame_, changeArgs_ and the turn as a whole.
///   socketLock_   (leaf) guards reads and writes of the socket_ pointer itself, so that Send
///                 can take the current socket without ReceiveLock.
///   sendLock_     guards sending, backlog_, sendEnding_ and wakeLinked_; sendPool_ and
///                 metadataPool_ are released under it being passed first (disposal), the pools
///                 carry their own lock. It is also taken by the drain of the backlog, which a
///                 returned operation posts to an engine thread (never run inline: the return may
///                 happen inside a send that holds sendLock_ already, or under an operation's
///                 handler lock, which comes after it).
///   framesLock_   guards readyFrames_.        metadataLock_ guards readyMetadata_ and paused_.
///   handlersLock_ (leaf) guards the swap of handlers_.   infoLock_ (leaf) guards senderInfo_
///                 and redirectAddress_.
/// The flag-like fields (subscriptions_, preview_, quality_, tally_) are atomics written only
/// by the receive path.
class ZAVChannel : public ZAVBase, public std::enable_shared_from_this<ZAVChannel> {
public:
    /// sender is the raising channel.
    using ChangedEventHandler = std::function<void(ZAVChannel* sender, ZAVEventArgs& args)>;
    /// Handlers are told apart by the identity of this shared object.
    using ChangedEventHandlerPtr = std::shared_ptr<const ChangedEventHandler>;

    /// Takes ownership of the connected socket. The events may be null; the channel only sets
    /// them. Raises when the endpoint cannot be read or an option cannot be set.
    ZAVChannel(ZAVSocketPtr socket, ZAVFrameType frameType, ZAVEventPtr frameReadyEvent,
               ZAVEventPtr metadataReadyEvent, bool smallPools);
    ~ZAVChannel() override;

    void add_Changed(const ChangedEventHandlerPtr& handler);
    void remove_Changed(const ChangedEventHandlerPtr& handler);

    /// Bytes handed to the socket or queued for it (the frame's whole length); 0 when the
    /// connection is ending (or has just been ended as a slow consumer), for a media frame that
    /// is not subscribed or finds no free operation, a frame that is too long, or a failure.
    int32_t Send(ZAVFrame& frame);
    int32_t Send(const ZAVMetadata& record);
    /// Sends a metadata frame encoded once for many receivers (media frames are refused); the
    /// frame's length when sent or queued, 0 when the connection is ending or was just ended.
    int32_t Send(const ZAVEncodedFramePtr& frame);
    /// Sends several such frames in order, under one hold of the send lock; the sum of their
    /// lengths, as far as they were sent or queued.
    int32_t Send(std::span<const ZAVEncodedFramePtr> frames);
    /// Queues the whole list behind what this connection already has to send; an engine thread
    /// writes it as the socket drains, and it does not count against the backlog's bound. False
    /// when ending.
    bool SendList(ZAVFrameSnapshotPtr snapshot);
    /// True once the connection was ended for letting its send backlog pass the bound.
    bool EndedAsSlowConsumer();

    bool IsMetadata() const noexcept;
    int32_t ReadyMetadataCount() const;
    /// The oldest queued record, or null when exiting or empty. Taking the record that brings a
    /// full queue down to half resumes a paused receive path on an engine thread.
    ZAVMetadataPtr ReceiveMetadata();
    void UpdateTally(const ZAVTally& tally);
    /// True when the frame is metadata and was consumed (applied or queued). The receive path
    /// never offers a text to a full queue; a caller that does anyway has it dropped.
    bool ProcessMetadata(ZAVFrame& frame);

    /// Starts the receive loop over the whole receive buffer; receives that complete at once
    /// are handled on this thread before it returns.
    void StartReceive();
    void CloseSocket();

    /// The peer's endpoint, one shared object for the channel's whole life.
    const ZAVEndPointPtr& RemoteEndPoint() const noexcept { return remoteEndPoint_; }
    /// True once CloseSocket() has closed the socket.
    bool SocketClosed() const noexcept { return socketClosed_.load(std::memory_order_seq_cst); }

    /// The owner's once-only claim to deliver something on the peer's metadata subscription:
    /// true for the first caller while IsMetadata() holds, false afterwards and before. order
    /// (never 0) places the claim among the owner's others: it is kept as ClaimOrder().
    bool ClaimListDelivery(uint64_t order = 1) noexcept;
    /// True once the list has been claimed: from that moment on the owner's relays of changes
    /// reach this connection, behind the list.
    bool ListClaimed() const noexcept { return ClaimOrder() != 0; }
    /// The order given to the claim that succeeded, 0 before.
    uint64_t ClaimOrder() const noexcept { return claimOrder_.load(std::memory_order_acquire); }

    /// A counter, shared by the owner's channels, that this channel keeps at the number of
    /// records it has queued: the owner skips scanning its channels while it reads 0. Set once,
    /// before StartReceive.
    void SetQueuedCounter(std::shared_ptr<std::atomic<int64_t>> counter) noexcept {
        queuedCounter_ = std::move(counter);
    }

    /// The owner's mark that it has announced this connection (its Connected has run): only
    /// then does it take the connection's texts, or report its loss, so that nothing about a
    /// connection comes before the connection itself.
    void MarkAnnounced() noexcept { announced_.store(true, std::memory_order_seq_cst); }
    bool Announced() const noexcept { return announced_.load(std::memory_order_seq_cst); }

    ZAVTally Tally() const noexcept;
    int32_t Subscriptions() const noexcept {
        return subscriptions_.load(std::memory_order_acquire);
    }
    bool Preview() const noexcept { return preview_.load(std::memory_order_acquire); }
    ZAVQuality Quality() const noexcept {
        return static_cast<ZAVQuality>(quality_.load(std::memory_order_acquire));
    }
    std::optional<ZAVSenderInfo> SenderInfo() const;
    std::optional<std::string> RedirectAddress() const;
    /// Video and audio frames waiting in the ready queue.
    int32_t ReadyFrameCount() const;
    /// Capacity of the work buffer through which kept bytes move to the front (diagnostics).
    int32_t CarryCapacity() const;

protected:
    void DisposeInternal() override;

private:
    using HandlerList = std::vector<ChangedEventHandlerPtr>;

    /// Posts the operation's window. True when the receive completed at once: the caller then
    /// runs its turn next, on its own thread, outside this call.
    bool StartReceive(const ZAVSocketAsyncEventArgsPtr& operation);
    /// The completion of a receive that was pending, on a completion thread.
    void Receive_Completed(ZAVSocketAsyncEventArgs& operation);
    /// Runs turns one after another for as long as the receives they post complete at once;
    /// the first turn of a resume cuts the kept bytes instead of a completed receive's.
    void RunTurnsInternal(ZAVSocketAsyncEventArgsPtr operation, bool resumed = false);
    /// One turn for one completed receive (or one resume); true when the receive it posted
    /// completed at once.
    bool ReceiveTurnInternal(const ZAVSocketAsyncEventArgsPtr& operation, bool resumed,
                             bool& disconnectRaised);
    enum class CutResult { Whole, Paused, Ended };
    /// Cuts the frames in [start, available). Whole: the unfinished tail has moved to the front
    /// and available is its length. Paused: the queue filled; start and available now bound the
    /// bytes not cut yet, left where they are. Ended: the turn must end at once (a protocol
    /// failure ended the connection, or a Changed handler disposed the channel); nothing of the
    /// channel is touched afterwards.
    CutResult CutFramesInternal(int32_t& start, int32_t& available);
    /// On the receive path after a text was queued: pauses when the queue is full.
    bool PauseIfFullInternal();
    /// Hands the resume of a paused receive path to an engine thread.
    void PostResumeInternal();
    void ResumeReceiveInternal();
    /// Closes the socket and raises Changed with kind 2; the caller touches nothing afterwards.
    void DisconnectInternal(bool& disconnectRaised);
    void RaiseChangedInternal(int32_t kind);
    void QueueMetadataInternal(const std::string& text, int64_t timestamp);
    void ApplyQualityInternal(const std::string& text);
    ZAVSocketPtr CurrentSocketInternal() const;
    /// Sends or queues an encoded metadata frame; 0 when ending. Under sendLock_.
    int32_t SendEncodedLocked(const ZAVEncodedFramePtr& frame);
    /// Starts the frame on a free operation; false, with nothing sent, when none is free.
    bool StartEncodedLocked(const ZAVEncodedFramePtr& frame);
    /// Sends what waits in the backlog for as long as operations are free.
    void DrainBacklogLocked();
    /// Lets a returned operation or a posted drain reach this channel.
    void LinkWakeLocked();
    /// The drain that a returned operation posted, on an engine thread.
    void DrainPostedInternal();
    /// Sends the frame's own bytes on the operation (see ZAVSocketAsyncEventArgs::LendBuffer).
    void StartOnLocked(ZAVSocketAsyncPool& pool, const ZAVSocketAsyncEventArgsPtr& operation,
                       const ZAVEncodedFramePtr& frame);
    /// Logs the slow consumer, then closes as below.
    void EndSlowConsumerLocked();
    /// Ends sending for good and closes the socket; the receive path then reports the loss.
    void CloseForSendLocked();

    const ZAVFrameType frameType_;
    ZAVEndPointPtr remoteEndPoint_;

    mutable std::recursive_mutex receiveLock_;
    mutable std::mutex socketLock_;
    ZAVSocketPtr socket_;
    ZAVSocketAsyncEventArgsPtr receiveArgs_;
    std::shared_ptr<ZAVZeroedBlock> receiveBuffer_;
    int32_t receiveBufferSize_ = 0;
    /// What the receive operation's handler reaches the channel through. Detaching clears it
    /// under its own leaf lock, so disposal never waits on the operation's handler lock (which a
    /// completion holds while its turn waits for ReceiveLock).
    struct ReceiveLink {
        std::mutex lock;
        std::weak_ptr<ZAVChannel> channel; // guarded by lock
    };
    std::shared_ptr<ReceiveLink> receiveLink_;
    std::unique_ptr<ZAVBuffer> carryBuffer_;
    std::unique_ptr<ZAVFramePool> framePool_;
    ZAVFramePtr pendingFrame_;
    ZAVEventArgs changeArgs_;

    std::mutex sendLock_;
    std::unique_ptr<ZAVSocketAsyncPool> sendPool_;
    std::unique_ptr<ZAVSocketAsyncPool> metadataPool_;
    ZAVSendBacklog backlog_{ZAVConstants::SendBacklogBound};
    bool sendEnding_ = false;
    bool wakeLinked_ = false;
    /// What a returned metadata operation reaches: whether a drain is wanted or already posted,
    /// and the channel (by a weak reference, behind a leaf lock) to post it for.
    struct SendWake;
    std::shared_ptr<SendWake> sendWake_;

    mutable std::mutex framesLock_;
    std::deque<ZAVFramePtr> readyFrames_;
    ZAVEventPtr frameReadyEvent_;

    mutable std::mutex metadataLock_;
    std::deque<ZAVMetadataPtr> readyMetadata_;
    // Set when the receive path stopped on a full queue, with no receive posted.
    bool paused_ = false;
    ZAVEventPtr metadataReadyEvent_;

    mutable std::mutex handlersLock_;
    std::shared_ptr<const HandlerList> handlers_;

    mutable std::mutex infoLock_;
    std::optional<ZAVSenderInfo> senderInfo_;
    std::optional<std::string> redirectAddress_;

    std::atomic<bool> socketClosed_{false};
    std::atomic<int32_t> subscriptions_{0};
    std::atomic<bool> preview_{false};
    std::atomic<int32_t> quality_{0};
    std::atomic<uint64_t> tally_{0}; // preview in the low half, program in the high half
    std::atomic<uint64_t> claimOrder_{0};
    std::atomic<bool> announced_{false};
    // Written before the receive path starts, read only afterwards; changed under metadataLock_.
    std::shared_ptr<std::atomic<int64_t>> queuedCounter_;
};

} // namespace zav
