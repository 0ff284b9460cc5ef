#pragma once

#include "ZAVBase.h"
#include "ZAVChannel.h"
#include "ZAVEvent.h"
#include "ZAVIPAddress.h"
#include "ZAVMetadata.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zav {

/// What the listener tells its owner (the registry). Calls must not raise.
class IZAVSendOwner {
public:
    virtual ~IZAVSendOwner() = default;
    /// A connection was added (on the accepting thread).
    virtual void Connected(const ZAVEndPointPtr& endPoint) = 0;
    /// A lost connection was removed (on its receive path).
    virtual void Disconnected(const ZAVEndPointPtr& endPoint) = 0;
    /// A listed connection's peer applied its metadata subscription (on its receive path).
    virtual void MetadataSubscribed(const ZAVEndPointPtr& endPoint) = 0;
};

/// The base of the listener: the metadata lock and event through which received metadata
/// reaches Receive, the combined tally with its update rule, and the handler of the channels'
/// Changed event.
class ZAVSendReceiveBase : public ZAVBase {
public:
    ZAVTally Tally() const noexcept;

protected:
    virtual ZAVTally GetTallyInternal() { return {}; }
    virtual void OnRedirectChanged(ZAVChannel*) {}
    virtual void OnDisconnected(ZAVChannel*) {}
    virtual void OnTallyChanged(const ZAVTally&) {}
    virtual void OnMetadataSubscribed(ZAVChannel*) {}

    void Channel_Changed(ZAVChannel* sender, ZAVEventArgs& args);
    void UpdateTally();

    std::mutex MetadataLock;
    ZAVEventPtr MetadataReadyEvent;
    std::atomic<uint64_t> tally_{0}; // preview low, program high
};

using ZAVChannelArray = std::vector<ZAVChannelPtr>;
using ZAVChannelArrayPtr = std::shared_ptr<const ZAVChannelArray>;

/// The listener: a dual-stack TCP listening socket, the accepted metadata channels in order of
/// acceptance, Receive of the next queued record, SendMetadata to every subscribed channel or to
/// one, tally aggregation, and removal of lost connections with the owner told.
///
/// Locks, in this order: a channel's ReceiveLock; ChannelsLock (never held together with the
/// owner's lock or MetadataLock); the owner's lock; MetadataLock; a channel's send or queue
/// lock; a send pool's lock. The channel array is published atomically and read without a lock.
class ZAVSend : public ZAVSendReceiveBase, public std::enable_shared_from_this<ZAVSend> {
public:
    /// Listens on endPoint and accepts before it returns (a waiting connection is accepted, and
    /// the owner told, on this thread). Raises ZAVSocketException when binding or listening fails.
    static std::shared_ptr<ZAVSend> Create(const ZAVEndPoint& endPoint, std::weak_ptr<IZAVSendOwner> owner);
    ~ZAVSend() override;

    /// The next queued record of the first channel (in order of acceptance) that has one; waits
    /// for the shared event at most twice for timeout. False when nothing came or exiting.
    bool Receive(int32_t timeoutMilliseconds, ZAVMetadataPtr& record);
    /// Sends record to every metadata-subscribed channel or, with a target, only to the channel
    /// whose endpoint object is target; the sum of the channels' Send results.
    int32_t SendMetadata(const ZAVMetadata& record, const ZAVEndPointPtr& target = nullptr);

    /// The current channel array (never null before disposal; null after).
    ZAVChannelArrayPtr Channels() const;
    /// Whether a listed channel's endpoint object is endPoint.
    bool IsListed(const ZAVEndPointPtr& endPoint) const;
    /// ClaimListDelivery() of the listed channel whose endpoint object is endPoint.
    bool ClaimListDelivery(const ZAVEndPointPtr& endPoint) const;
    /// The bound endpoint of the listening socket (its port when bound to 0).
    ZAVEndPoint LocalEndPoint() const;

    struct Impl;

protected:
    void DisposeInternal() override;
    ZAVTally GetTallyInternal() override;
    void OnDisconnected(ZAVChannel* channel) override;
    void OnTallyChanged(const ZAVTally& tally) override;
    void OnMetadataSubscribed(ZAVChannel* channel) override;

private:
    ZAVSend();
    std::unique_ptr<Impl> impl_;
};

} // namespace zav
