// The accept retry timer instantiates Asio's handler completion, whose
// std::atomic_thread_fence GCC's ThreadSanitizer build warns about from inside libstdc++'s
// headers; the warning is silenced before any include. The timer's hand-off to the accepting
// code goes through the accept lock.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "ZAVSend.h"

#include "ZAVConstants.h"
#include "ZAVEngine.h"
#include "ZAVExceptions.h"
#include "ZAVKeptRelays.h"
#include "ZAVLogging.h"
#include "ZAVSendBatch.h"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

namespace zav {

namespace {

constexpr const char* AcceptSource = "ZAVSend.BeginAccept";
constexpr const char* PostSource = "ZAVSend.OnAccept";
constexpr const char* RemoveSource = "ZAVSend.RemoveChannel";

// While accepts fail at once (no free file descriptor, typically) the listening socket stays
// readable, so without a pause the loop would spin a core until a descriptor frees up. The
// pause is a timer on the engine: no thread is held while it runs.
constexpr auto FailedAcceptPause = std::chrono::milliseconds(50);

// How often disposal sets the event again while it waits for calls to leave: one set wakes one
// waiter, and a Receive may have started waiting after the previous set.
constexpr auto DisposeWakeInterval = std::chrono::milliseconds(10);

} // namespace

struct ZAVSend::Impl {
    // Written by Create before the first accept is posted, only read afterwards.
    ZAVSendHooks hooks;
    ZAVEndPoint localEndPoint;
    ZAVChannel::ChangedEventHandlerPtr changedHandler;
    const bool smallSendPools = true;

    // Leaf lock: guards listenSocket, acceptArgs, retryTimer and the pointer
    // MetadataReadyEvent (which disposal clears while an accept may still be building a
    // channel).
    std::mutex acceptLock;
    ZAVSocketPtr listenSocket;
    ZAVSocketAsyncEventArgsPtr acceptArgs;
    // The engine's context outlives the timer that waits on it.
    std::shared_ptr<asio::io_context> engine;
    std::unique_ptr<asio::steady_timer> retryTimer;

    // ChannelsLock: taken to replace the array, and by RemoveChannel while it disposes the
    // removed channel on that channel's own receive path.
    std::mutex channelsLock;
    // Leaf lock: guards only the pointer channels and the index byEndPoint, so that readers
    // copy the pointer, or find one channel, without waiting for a replacement that is being
    // built. The two change together, so the index always lists what the array holds.
    mutable std::mutex publishLock;
    ZAVChannelArrayPtr channels;
    // The listed channels by their endpoint object: the registry asks after one connection for
    // every connection that arrives, which a walk of the array would make cost N each.
    std::unordered_map<const ZAVEndPoint*, ZAVChannelPtr> byEndPoint;

    // Records queued by all channels together: with thousands of idle connections, Receive
    // would otherwise lock and ask every channel at each of its turns.
    std::shared_ptr<std::atomic<int64_t>> queuedRecords = std::make_shared<std::atomic<int64_t>>(0);
    // Under MetadataLock: where in the array the next scan of ReceiveInternal begins, one past
    // the channel it took a record from last. An array replaced meanwhile shifts it by at most
    // the channels added or removed before it, which costs a turn, never a record.
    std::size_t nextScan = 0;
    // Under MetadataLock: the relays a batch has started and not yet let go (see
    // ZAVKeptRelays for why, and for when they go).
    ZAVKeptRelays keptRelays;
    // The claims of a connection's list made so far; each claim's order is its number.
    std::atomic<uint64_t> claims{0};

    // Leaf lock: guards owner. The owner is locked for each call and called without it.
    mutable std::mutex ownerLock;
    std::weak_ptr<IZAVSendOwner> owner;

    // Leaf lock: guards calls, the number of Receive and SendMetadata under way, which disposal
    // waits to fall to 0 before it goes on.
    std::mutex callsLock;
    std::condition_variable callsLeft;
    int32_t calls = 0;
};

/// Counts one Receive or SendMetadata as under way, unless disposal has begun. Entering tests
/// the exiting flag under the same lock under which disposal reads the count, so a call either
/// sees the flag or is waited for.
class ZAVSend::CallScope {
public:
    explicit CallScope(ZAVSend& send) : impl_(*send.impl_) {
        std::lock_guard<std::mutex> lock(impl_.callsLock);
        if (send.Exiting()) {
            return;
        }
        ++impl_.calls;
        entered_ = true;
    }
    ~CallScope() {
        if (!entered_) {
            return;
        }
        std::lock_guard<std::mutex> lock(impl_.callsLock);
        if (--impl_.calls == 0) {
            impl_.callsLeft.notify_all();
        }
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    bool Entered() const noexcept { return entered_; }

private:
    Impl& impl_;
    bool entered_ = false;
};

ZAVSend::ZAVSend() : impl_(std::make_unique<Impl>()) {}

ZAVSend::~ZAVSend() {
    // The owner disposes before it lets go; this only covers a listener dropped without that.
    try {
        Dispose();
    } catch (...) {
    }
}

std::shared_ptr<ZAVSend> ZAVSend::Create(const ZAVEndPoint& endPoint,
                                         std::weak_ptr<IZAVSendOwner> owner) {
    return Create(endPoint, std::move(owner), ZAVSendHooks{});
}

std::shared_ptr<ZAVSend> ZAVSend::Create(const ZAVEndPoint& endPoint,
                                         std::weak_ptr<IZAVSendOwner> owner, ZAVSendHooks hooks) {
    std::shared_ptr<ZAVSend> self(new ZAVSend());
    Impl& im = *self->impl_;
    im.hooks = std::move(hooks);
    im.channels = std::make_shared<const ZAVChannelArray>();
    im.owner = std::move(owner);
    self->MetadataReadyEvent = std::make_shared<ZAVEvent>(ZAVEvent::Reset::Auto);

    // Completions reach the listener through a weak reference: one that arrives after the
    // listener is gone reaches nothing.
    std::weak_ptr<ZAVSend> weak = self;
    im.changedHandler = std::make_shared<const ZAVChannel::ChangedEventHandler>(
        [weak](ZAVChannel* sender, ZAVEventArgs& args) {
            if (auto send = weak.lock()) {
                send->Channel_Changed(sender, args);
            }
        });
    im.acceptArgs = std::make_shared<ZAVSocketAsyncEventArgs>();
    im.acceptArgs->SetCompleted([weak](ZAVSocketAsyncEventArgs& operation) {
        if (auto send = weak.lock()) {
            send->OnAccept(operation);
        }
    });

    try {
        try {
            im.listenSocket = ZAVSocket::Listen(endPoint, ZAVConstants::ListenBacklog);
        } catch (const ZAVSocketException& e) {
            // Say which endpoint could not be had: the host prints this text as it is.
            throw ZAVSocketException("Cannot listen on " + endPoint.ToString() + ": " + e.what(),
                                     e.Code);
        }
        im.localEndPoint = im.listenSocket->LocalEndPoint();
        // The pause timer is made now: it is needed when the process has run out of
        // descriptors, which is no time to set up anything new.
        im.engine = ZAVEngine::Instance().Context();
        im.retryTimer = std::make_unique<asio::steady_timer>(*im.engine);
        if (im.hooks.Listening) {
            im.hooks.Listening(im.localEndPoint);
        }
        self->BeginAccept(true);
    } catch (...) {
        self->Dispose();
        throw;
    }
    return self;
}

void ZAVSend::BeginAccept(bool raiseFirstPost) {
    bool raise = raiseFirstPost;
    try {
        // Accepts that complete at once are handled here, one turn after another, never as
        // calls nested inside the previous handler.
        for (;;) {
            ZAVSocketPtr socket;
            ZAVSocketAsyncEventArgsPtr operation;
            {
                std::lock_guard<std::mutex> lock(impl_->acceptLock);
                socket = impl_->listenSocket;
                operation = impl_->acceptArgs;
            }
            if (!socket || !operation) {
                return;
            }
            operation->AcceptSocket.reset();
            const bool pending = socket->AcceptAsync(operation);
            raise = false;
            if (pending) {
                return;
            }
            const bool accepted = AcceptInternal(*operation);
            if (Exiting()) {
                return;
            }
            if (!accepted) {
                // The next post comes from the timer, still one accept at a time.
                PauseAfterFailedAccept(operation->SocketError());
                return;
            }
        }
    } catch (const std::exception& e) {
        if (raise) {
            throw;
        }
        ZAVLogging::Write(DescribeException(e), PostSource);
    }
}

void ZAVSend::OnAccept(ZAVSocketAsyncEventArgs& operation) {
    try {
        AcceptInternal(operation);
        if (Exiting()) {
            return;
        }
        BeginAccept(false);
    } catch (const std::exception& e) {
        ZAVLogging::Write(DescribeException(e), PostSource);
    }
}

bool ZAVSend::AcceptInternal(ZAVSocketAsyncEventArgs& operation) {
    if (operation.SocketError() != ZAVSocketError::Success) {
        return false;
    }
    ZAVSocketPtr socket = std::move(operation.AcceptSocket);
    operation.AcceptSocket.reset();
    ZAVChannelPtr channel;
    try {
        if (!socket) {
            throw ZAVInvalidOperationException("The accept completed without a socket.");
        }
        ZAVEventPtr metadataReady;
        {
            std::lock_guard<std::mutex> lock(impl_->acceptLock);
            metadataReady = MetadataReadyEvent;
        }
        channel = std::make_shared<ZAVChannel>(socket, ZAVFrameType::Metadata, nullptr,
                                               metadataReady, impl_->smallSendPools);
        channel->SetQueuedCounter(impl_->queuedRecords);
        channel->StartReceive();
        // The tally from before this connection; every connection gets it as its first frame.
        channel->Send(*ZAVMetadata::FromTally(Tally()));
        // A loss that the receive path has already found is never added.
        if (channel->SocketClosed()) {
            throw ZAVInvalidOperationException("The connection " +
                                               channel->RemoteEndPoint()->ToString() +
                                               " was lost before it was added.");
        }
        ZAVLogging::Write("AddConnection: " + channel->RemoteEndPoint()->ToString(), AcceptSource);
        if (impl_->hooks.BeforeAddChannel) {
            impl_->hooks.BeforeAddChannel(*channel);
        }
        AddChannel(channel);
    } catch (const std::exception& e) {
        ZAVLogging::Write(DescribeException(e), AcceptSource);
        // A failure while releasing leaves this handler for the caller's, which stops
        // accepting.
        if (channel) {
            channel->remove_Changed(impl_->changedHandler);
            channel->Dispose();
        } else if (socket) {
            socket->Close();
        }
    }
    return true;
}

void ZAVSend::PauseAfterFailedAccept(ZAVSocketError error) {
    if (impl_->hooks.AcceptFailedAtOnce) {
        impl_->hooks.AcceptFailedAtOnce(error);
    }
    std::lock_guard<std::mutex> lock(impl_->acceptLock);
    if (!impl_->listenSocket) {
        return;
    }
    if (!impl_->retryTimer) {
        return;
    }
    impl_->retryTimer->expires_after(FailedAcceptPause);
    std::weak_ptr<ZAVSend> weak = weak_from_this();
    impl_->retryTimer->async_wait([weak](const std::error_code& cancelled) {
        if (cancelled) {
            return;
        }
        if (auto send = weak.lock()) {
            if (!send->Exiting()) {
                send->BeginAccept(false);
            }
        }
    });
}

void ZAVSend::PublishChannels(ZAVChannelArrayPtr channels, const ZAVChannelPtr& added,
                              const ZAVChannel* removed) {
    ZAVChannelArrayPtr previous;
    ZAVChannelPtr dropped;
    {
        std::lock_guard<std::mutex> lock(impl_->publishLock);
        previous = std::move(impl_->channels);
        impl_->channels = std::move(channels);
        if (!impl_->channels) {
            impl_->byEndPoint.clear();
        }
        if (added) {
            impl_->byEndPoint.emplace(added->RemoteEndPoint().get(), added);
        }
        if (removed) {
            auto found = impl_->byEndPoint.find(removed->RemoteEndPoint().get());
            if (found != impl_->byEndPoint.end()) {
                dropped = std::move(found->second);
                impl_->byEndPoint.erase(found);
            }
        }
    }
    // The old array, and a removed channel's last references, are let go outside the lock.
}

ZAVChannelArrayPtr ZAVSend::Channels() const {
    std::lock_guard<std::mutex> lock(impl_->publishLock);
    return impl_->channels;
}

void ZAVSend::AddChannel(const ZAVChannelPtr& channel) {
    {
        std::lock_guard<std::mutex> lock(impl_->channelsLock);
        ZAVChannelArrayPtr current = Channels();
        if (!current) {
            throw ZAVInvalidOperationException("The listener has been disposed.");
        }
        PublishChannels(std::make_shared<const ZAVChannelArray>(current->Append(channel)), channel,
                        nullptr);
    }
    channel->add_Changed(impl_->changedHandler);
    // A tally the peer sent before the subscription above reached no handler, so it is taken
    // into account here. A connection that has sent none cannot change the combined tally,
    // and sparing it the walk of every channel keeps an accept's cost the same at any size.
    const ZAVTally added = channel->Tally();
    if (added.Program == 1 || added.Preview == 1) {
        UpdateTally();
    }
    if (auto owner = LockOwner()) {
        owner->Connected(channel->RemoteEndPoint());
    }
    // Only from here on are the connection's texts taken and its loss reported, so the owner
    // hears of its entries and of its end only after it has announced the connection.
    channel->MarkAnnounced();
    // Texts the connection sent before this were signalled to scans that passed it over;
    // signal again so that they are taken now rather than after a whole timeout.
    if (channel->ReadyMetadataCount() > 0) {
        std::lock_guard<std::mutex> lock(impl_->acceptLock);
        if (MetadataReadyEvent) {
            MetadataReadyEvent->Set();
        }
    }
    // A loss that the receive path reported before the mark above (or before the subscription)
    // was left to this thread; only the closed socket tells of it. The receive path closes the
    // socket before it reads the mark, and this thread sets the mark before it reads the
    // socket, so at least one of the two removes the channel; the second finds nothing.
    if (channel->SocketClosed()) {
        RemoveLostInternal(channel.get(), false);
    }
}

bool ZAVSend::RemoveChannel(ZAVChannel* channel, bool disposeUnderLock) {
    if (channel == nullptr) {
        return false;
    }
    ZAVChannelPtr removed;
    {
        std::lock_guard<std::mutex> lock(impl_->channelsLock);
        ZAVChannelArrayPtr current = Channels();
        if (!current) {
            throw ZAVInvalidOperationException("The listener has been disposed.");
        }
        auto found = std::find_if(current->begin(), current->end(),
                                  [channel](const ZAVChannelPtr& c) { return c.get() == channel; });
        if (found == current->end()) {
            return false;
        }
        removed = *found;
        PublishChannels(std::make_shared<const ZAVChannelArray>(current->Without(channel)), nullptr,
                        channel);
        removed->remove_Changed(impl_->changedHandler);
        if (disposeUnderLock) {
            // On the channel's own receive path, which already holds its receive lock.
            removed->Dispose();
            ZAVLogging::Write("RemoveConnection", RemoveSource);
            return true;
        }
    }
    // On any other thread the channel's receive path may hold its receive lock and wait for
    // ChannelsLock (it is reporting the same loss), while disposal waits for that receive
    // lock: so the disposal runs after ChannelsLock is released.
    removed->Dispose();
    ZAVLogging::Write("RemoveConnection", RemoveSource);
    return true;
}

void ZAVSend::RemoveLostInternal(ZAVChannel* channel, bool disposeUnderLock) {
    if (!RemoveChannel(channel, disposeUnderLock)) {
        return;
    }
    if (auto owner = LockOwner()) {
        owner->Disconnected(channel->RemoteEndPoint());
    }
    UpdateTally();
}

void ZAVSend::OnDisconnected(ZAVChannel* channel) {
    // Before the owner has announced the connection, its end would come before its beginning;
    // the accepting thread removes it once Connected has run (AddChannel).
    if (channel == nullptr || !channel->Announced()) {
        return;
    }
    RemoveLostInternal(channel, true);
}

void ZAVSend::OnMetadataSubscribed(ZAVChannel* channel) {
    if (channel == nullptr || !IsListed(channel->RemoteEndPoint())) {
        return;
    }
    if (auto owner = LockOwner()) {
        owner->MetadataSubscribed(channel->RemoteEndPoint());
    }
}

ZAVTally ZAVSend::GetTallyInternal() {
    ZAVTally result;
    ZAVChannelArrayPtr channels = Channels();
    if (!channels) {
        return result;
    }
    for (const auto& channel : *channels) {
        const ZAVTally t = channel->Tally();
        if (t.Program == 1) {
            result.Program = 1;
        }
        if (t.Preview == 1) {
            result.Preview = 1;
        }
    }
    return result;
}

void ZAVSend::OnTallyChanged(const ZAVTally& tally) {
    SendMetadata(*ZAVMetadata::FromTally(tally));
}

bool ZAVSend::Receive(int32_t timeoutMilliseconds, ZAVMetadataPtr& record) {
    CallScope scope(*this);
    if (!scope.Entered()) {
        return false;
    }
    ZAVEventPtr metadataReady = MetadataReadyEvent;
    {
        std::lock_guard<std::mutex> lock(MetadataLock);
        if (Exiting()) {
            return false;
        }
        if (ReceiveInternal(record)) {
            return true;
        }
    }
    // The wait runs without MetadataLock: relays, tally broadcasts and the registry's delivery
    // to a new connection would otherwise wait for it, once for every record they send.
    for (int wake = 0; wake < 2; ++wake) {
        if (timeoutMilliseconds < 0) {
            metadataReady->Wait();
        } else if (!metadataReady->WaitFor(std::chrono::milliseconds(timeoutMilliseconds))) {
            return false;
        }
        std::lock_guard<std::mutex> lock(MetadataLock);
        if (Exiting()) {
            return false;
        }
        if (ReceiveInternal(record)) {
            return true;
        }
    }
    return false;
}

bool ZAVSend::ReceiveInternal(ZAVMetadataPtr& record) {
    // A channel counts its record before it signals the event, so a record that this misses
    // wakes the wait that follows.
    if (impl_->queuedRecords->load(std::memory_order_acquire) <= 0) {
        return false;
    }
    ZAVChannelArrayPtr channels = Channels();
    if (!channels || channels->empty()) {
        return false;
    }
    // In turn, from one past the channel served last: a peer that floods gets one record per
    // turn of the others, never the whole of the registry's attention.
    const std::size_t count = channels->size();
    const std::size_t first = impl_->nextScan % count;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = (first + i) % count;
        const auto& channel = (*channels)[at];
        if (channel->Announced() && channel->ReadyMetadataCount() > 0) {
            impl_->nextScan = at + 1;
            // Null only when the channel's disposal has begun meanwhile; the caller tests it.
            record = channel->ReceiveMetadata();
            return true;
        }
    }
    return false;
}

int32_t ZAVSend::SendMetadata(const ZAVMetadata& record, const ZAVEndPointPtr& target) {
    // Encoded once for all the channels it reaches.
    return SendEncodedInternal(ZAVEncodedFrame::FromMetadata(record), target, false);
}

int32_t ZAVSend::SendMetadata(const ZAVEncodedFramePtr& frame) {
    return SendEncodedInternal(frame, nullptr, true);
}

int32_t ZAVSend::SendEncodedInternal(const ZAVEncodedFramePtr& frame, const ZAVEndPointPtr& target,
                                     bool claimedOnly) {
    CallScope scope(*this);
    if (!scope.Entered()) {
        return 0;
    }
    // Held for the whole pass, so two relays never interleave: every connection gets them in
    // one order.
    std::lock_guard<std::mutex> lock(MetadataLock);
    if (Exiting()) {
        return 0;
    }
    // A relay started inside a batch waits for the batch's other relays, and they all leave in
    // one pass; anything else that may reach a claimed connection first lets go of what is
    // kept, so nothing overtakes it.
    const ZAVSendBatch* batch = ZAVSendBatch::Current();
    if (frame && !target && claimedOnly && batch != nullptr) {
        if (!impl_->keptRelays.Empty() && impl_->keptRelays.Batch() != batch) {
            ReleaseKeptLocked();
        }
        try {
            impl_->keptRelays.Keep(frame, impl_->claims.load(std::memory_order_acquire), batch);
            return frame->Length();
        } catch (const std::bad_alloc&) {
            // Not kept: sent at once below, behind what is kept.
        }
    }
    if (target) {
        // The target is one connection's own endpoint object; an equal address and port of
        // another object is no match. Found by the index: the whole list a newcomer is sent
        // goes through here once per entry.
        ZAVChannelPtr channel = FindListed(target);
        if (!channel || !channel->IsMetadata() || (claimedOnly && !channel->ListClaimed())) {
            return 0;
        }
        // No kept relay reaches a connection before its claim (a newcomer's greeting).
        if (channel->ListClaimed()) {
            ReleaseKeptLocked();
        }
        return channel->Send(frame);
    }
    ReleaseKeptLocked();
    ZAVChannelArrayPtr channels = Channels();
    if (!channels) {
        return 0;
    }
    int64_t total = 0;
    for (const auto& channel : *channels) {
        if (!channel->IsMetadata() || (claimedOnly && !channel->ListClaimed())) {
            continue;
        }
        total += channel->Send(frame);
    }
    return static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()));
}

void ZAVSend::ReleaseKeptLocked() noexcept {
    if (impl_->keptRelays.Empty()) {
        return;
    }
    // Each connection's Send catches its own failures (it ends that connection).
    const ZAVKeptRelays& kept = impl_->keptRelays;
    if (ZAVChannelArrayPtr channels = Channels()) {
        for (const auto& channel : *channels) {
            const uint64_t claimOrder = channel->ClaimOrder();
            if (claimOrder == 0 || !channel->IsMetadata()) {
                continue;
            }
            const auto frames = kept.For(claimOrder);
            if (!frames.empty()) {
                channel->Send(frames);
            }
        }
    }
    impl_->keptRelays.Clear();
}

void ZAVSend::SendKeptRelays() noexcept {
    CallScope scope(*this);
    if (!scope.Entered()) {
        return;
    }
    std::lock_guard<std::mutex> lock(MetadataLock);
    if (Exiting()) {
        return;
    }
    ReleaseKeptLocked();
}

bool ZAVSend::SendList(const ZAVEndPointPtr& endPoint, ZAVFrameSnapshotPtr snapshot) const {
    ZAVChannelPtr channel = FindListed(endPoint);
    return channel && channel->SendList(std::move(snapshot));
}

ZAVChannelPtr ZAVSend::FindListed(const ZAVEndPointPtr& endPoint) const {
    if (!endPoint) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(impl_->publishLock);
    auto found = impl_->byEndPoint.find(endPoint.get());
    return found == impl_->byEndPoint.end() ? nullptr : found->second;
}

bool ZAVSend::IsListed(const ZAVEndPointPtr& endPoint) const {
    return FindListed(endPoint) != nullptr;
}

bool ZAVSend::ClaimListDelivery(const ZAVEndPointPtr& endPoint) {
    ZAVChannelPtr channel = FindListed(endPoint);
    if (!channel) {
        return false;
    }
    // Numbered, so that the relays kept before this claim pass this connection by when they go.
    const uint64_t order = impl_->claims.fetch_add(1, std::memory_order_acq_rel) + 1;
    return channel->ClaimListDelivery(order);
}

ZAVEndPoint ZAVSend::LocalEndPoint() const {
    return impl_->localEndPoint;
}

std::shared_ptr<IZAVSendOwner> ZAVSend::LockOwner() const {
    std::lock_guard<std::mutex> lock(impl_->ownerLock);
    return impl_->owner.lock();
}

void ZAVSend::DisposeInternal() {
    Impl& im = *impl_;

    // Wake a waiting Receive, then wait until every Receive and SendMetadata under way has
    // left; later ones see the exiting flag and return at once. The event is only dropped at
    // the end, after the last waiter has gone.
    ZAVEventPtr metadataReady;
    {
        std::lock_guard<std::mutex> lock(im.acceptLock);
        metadataReady = MetadataReadyEvent;
    }
    if (metadataReady) {
        metadataReady->Set();
    }
    {
        std::unique_lock<std::mutex> lock(im.callsLock);
        while (im.calls > 0) {
            if (im.callsLeft.wait_for(lock, DisposeWakeInterval) == std::cv_status::timeout &&
                metadataReady) {
                metadataReady->Set();
            }
        }
    }
    {
        // What a batch still keeps would reach only connections that are closing now.
        std::lock_guard<std::mutex> lock(MetadataLock);
        im.keptRelays.Clear();
    }

    // No Connected or Disconnected starts after this.
    {
        std::lock_guard<std::mutex> lock(im.ownerLock);
        im.owner.reset();
    }

    ZAVSocketPtr listenSocket;
    ZAVSocketAsyncEventArgsPtr acceptArgs;
    {
        std::lock_guard<std::mutex> lock(im.acceptLock);
        listenSocket = std::move(im.listenSocket);
        acceptArgs = std::move(im.acceptArgs);
        // A pause between failed accepts ends without a further post.
        if (im.retryTimer) {
            im.retryTimer->cancel();
        }
    }
    if (listenSocket) {
        listenSocket->Close();
    }
    // An accept still pending completes into nothing.
    if (acceptArgs) {
        acceptArgs->SetCompleted({});
    }

    ZAVChannelArrayPtr channels;
    {
        std::lock_guard<std::mutex> lock(im.channelsLock);
        channels = Channels();
        PublishChannels(nullptr, nullptr, nullptr);
    }
    // Without any lock of the listener: a channel's receive path that is reporting a loss holds
    // its receive lock and may be waiting for ChannelsLock, and disposing the channel waits for
    // that receive lock.
    if (channels) {
        for (const auto& channel : *channels) {
            channel->remove_Changed(im.changedHandler);
            channel->Dispose();
        }
    }

    std::lock_guard<std::mutex> lock(im.acceptLock);
    MetadataReadyEvent.reset();
}

} // namespace zav
