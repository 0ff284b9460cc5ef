#pragma once

#include "ZAVBase.h"
#include "ZAVChannel.h"
#include "ZAVChannelArray.h"
#include "ZAVEvent.h"
#include "ZAVIPAddress.h"
#include "ZAVMetadata.h"

#include <atomic>
#include <cstdint>
#include <functional>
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
///
/// MetadataLock is held while Receive scans the channels, for the whole of SendMetadata and
/// while kept relays go out; it is never held while Receive waits on MetadataReadyEvent. tally_ is one 64-bit value, read
/// and written without a lock.
class ZAVSendReceiveBase : public ZAVBase {
public:
    /// The combined tally of the channels.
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

/// Points where a test steps in to reproduce an order of events that timing alone cannot.
struct ZAVSendHooks {
    /// On the constructing thread, once the socket listens and before the first accept.
    std::function<void(const ZAVEndPoint& localEndPoint)> Listening;
    /// On the accepting thread, after the "AddConnection: " line and before AddChannel.
    std::function<void(ZAVChannel& channel)> BeforeAddChannel;
    /// On the accepting thread, for every accept that failed at once, before the pause.
    std::function<void(ZAVSocketError error)> AcceptFailedAtOnce;
};

using ZAVChannelArrayPtr = std::shared_ptr<const ZAVChannelArray>;

/// The listener: a dual-stack TCP listening socket, the accepted metadata channels in order of
/// acceptance, Receive of the next queued record, SendMetadata to every subscribed channel or to
/// one, tally aggregation, and removal of lost connections with the owner told.
///
/// Locks, in this order: a channel's ReceiveLock; ChannelsLock (never held together with the
/// owner's lock or MetadataLock); the owner's lock; MetadataLock; a channel's send or queue
/// lock; a send pool's lock. The channel array is replaced under ChannelsLock and published
/// through a leaf lock that guards only the pointer and the index by endpoint, so readers never
/// wait for a replacement to be built; an accept extends the array without copying it. The
/// listening socket, the accept operation and the event pointer sit behind another leaf lock;
/// the owner reference behind a third. No leaf lock is held while anything else is called.
///
/// Receive takes a channel's record under MetadataLock, after that channel's ReceiveLock in the
/// order above: so a channel resumes its paused receive path on an engine thread, never inline.
class ZAVSend : public ZAVSendReceiveBase, public std::enable_shared_from_this<ZAVSend> {
public:
    /// Listens on endPoint and accepts before it returns (a waiting connection is accepted, and
    /// the owner told, on this thread). Raises ZAVSocketException when binding or listening fails.
    static std::shared_ptr<ZAVSend> Create(const ZAVEndPoint& endPoint,
                                           std::weak_ptr<IZAVSendOwner> owner);
    /// The same, with test hooks.
    static std::shared_ptr<ZAVSend> Create(const ZAVEndPoint& endPoint,
                                           std::weak_ptr<IZAVSendOwner> owner, ZAVSendHooks hooks);
    ~ZAVSend() override;

    /// The next queued record, the channels taken in turn from one past the channel served last
    /// (only channels the owner has been told of); waits for the shared event at most twice for
    /// timeout. False when nothing came or exiting.
    bool Receive(int32_t timeoutMilliseconds, ZAVMetadataPtr& record);
    /// Sends record to every metadata-subscribed channel or, with a target, only to the channel
    /// whose endpoint object is target; the sum of the channels' Send results.
    int32_t SendMetadata(const ZAVMetadata& record, const ZAVEndPointPtr& target = nullptr);
    /// Relays a change of the owner's list, encoded once, to every channel whose list the owner
    /// has claimed (ClaimListDelivery): a connection sees changes from the moment its list was
    /// taken, never before, so it gets the list and then every later change exactly once. The
    /// owner calls this and its list delivery under one lock of its own. The sum of the
    /// channels' Send results; inside a batch (ZAVSendBatch) on the calling thread, the relay
    /// is kept behind that batch's others and the frame's length is returned: they reach the
    /// connections claimed before each was made together at SendKeptRelays, or earlier, ahead
    /// of any other send to a claimed connection.
    int32_t SendMetadata(const ZAVEncodedFramePtr& frame);
    /// Lets the relays kept by a batch go to the connections claimed when they were made, each
    /// connection taking all of them at once. The batch's thread calls this before the batch
    /// closes.
    void SendKeptRelays() noexcept;
    /// Queues snapshot as the whole list for the listed channel whose endpoint object is
    /// endPoint, behind what it already has to send; false when there is no such channel or it
    /// is ending.
    bool SendList(const ZAVEndPointPtr& endPoint, ZAVFrameSnapshotPtr snapshot) const;

    /// The current channel array (never null before disposal; null after).
    ZAVChannelArrayPtr Channels() const;
    /// Whether a listed channel's endpoint object is endPoint.
    bool IsListed(const ZAVEndPointPtr& endPoint) const;
    /// ClaimListDelivery() of the listed channel whose endpoint object is endPoint; the relays
    /// kept by then do not reach it.
    bool ClaimListDelivery(const ZAVEndPointPtr& endPoint);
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

    class CallScope;
    void BeginAccept(bool raiseFirstPost);
    void OnAccept(ZAVSocketAsyncEventArgs& operation);
    bool AcceptInternal(ZAVSocketAsyncEventArgs& operation);
    void PauseAfterFailedAccept(ZAVSocketError error);
    void AddChannel(const ZAVChannelPtr& channel);
    bool RemoveChannel(ZAVChannel* channel, bool disposeUnderLock);
    void RemoveLostInternal(ZAVChannel* channel, bool disposeUnderLock);
    void PublishChannels(ZAVChannelArrayPtr channels, const ZAVChannelPtr& added,
                         const ZAVChannel* removed);
    bool ReceiveInternal(ZAVMetadataPtr& record);
    int32_t SendEncodedInternal(const ZAVEncodedFramePtr& frame, const ZAVEndPointPtr& target,
                                bool claimedOnly);
    void ReleaseKeptLocked() noexcept;
    ZAVChannelPtr FindListed(const ZAVEndPointPtr& endPoint) const;
    std::shared_ptr<IZAVSendOwner> LockOwner() const;

    std::unique_ptr<Impl> impl_;
};

} // namespace zav
