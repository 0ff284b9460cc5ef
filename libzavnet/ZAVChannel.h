#pragma once

#include "ZAVBase.h"
#include "ZAVBuffer.h"
#include "ZAVConstants.h"
#include "ZAVEvent.h"
#include "ZAVFrame.h"
#include "ZAVFramePool.h"
#include "ZAVIPAddress.h"
#include "ZAVMetadata.h"
#include "ZAVSocket.h"
#include "ZAVSocketAsyncPool.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
/// pooled operations, refusing (0) instead of waiting.
///
/// Built with std::make_shared; StartReceive() starts the receive loop. Receive completions
/// hold the channel alive for the length of a turn and reach it through a weak reference, so a
/// completion after disposal or destruction reaches nothing.
///
/// Locks (taken only in this order): ReceiveLock (re-entrant; held for a whole receive turn,
/// also while Changed is raised), then the lock of the metadata queue or the frame queue, or
/// SendLock then the send pool's lock. Changed handlers run under ReceiveLock.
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

    /// Bytes handed to the socket (the frame's whole length), or 0 when refused or failed.
    int32_t Send(ZAVFrame& frame);
    int32_t Send(const ZAVMetadata& record);

    bool IsMetadata() const noexcept;
    int32_t ReadyMetadataCount() const;
    /// The oldest queued record, or null when exiting or empty.
    ZAVMetadataPtr ReceiveMetadata();
    void UpdateTally(const ZAVTally& tally);
    /// True when the frame is metadata and was consumed (applied, queued or dropped).
    bool ProcessMetadata(ZAVFrame& frame);

    /// Starts the receive loop over the whole receive buffer; receives that complete at once
    /// are handled on this thread before it returns.
    void StartReceive();
    void CloseSocket();

    /// The peer's endpoint, one shared object for the channel's whole life.
    const ZAVEndPointPtr& RemoteEndPoint() const noexcept { return remoteEndPoint_; }
    /// True once CloseSocket() has closed the socket.
    bool SocketClosed() const noexcept { return socketClosed_.load(std::memory_order_acquire); }

    /// The owner's once-only claim to deliver something on the peer's metadata subscription:
    /// true for the first caller while IsMetadata() holds, false afterwards and before.
    bool ClaimListDelivery() noexcept;

    ZAVTally Tally() const noexcept;
    int32_t Subscriptions() const noexcept { return subscriptions_.load(std::memory_order_acquire); }
    bool Preview() const noexcept { return preview_.load(std::memory_order_acquire); }
    ZAVQuality Quality() const noexcept { return static_cast<ZAVQuality>(quality_.load(std::memory_order_acquire)); }
    std::optional<ZAVSenderInfo> SenderInfo() const;
    std::optional<std::string> RedirectAddress() const;
    /// Video and audio frames waiting in the ready queue.
    int32_t ReadyFrameCount() const;

protected:
    void DisposeInternal() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    ZAVEndPointPtr remoteEndPoint_;
    std::atomic<bool> socketClosed_{false};
    std::atomic<int32_t> subscriptions_{0};
    std::atomic<bool> preview_{false};
    std::atomic<int32_t> quality_{0};
    std::atomic<uint64_t> tally_{0}; // preview in the low half, program in the high half
    std::atomic<bool> listClaimed_{false};
};

} // namespace zav
