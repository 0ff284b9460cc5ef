// Posting the drain of the send backlog instantiates Asio's handler completion, whose
// std::atomic_thread_fence GCC's ThreadSanitizer build warns about from inside libstdc++'s
// headers; the warning is silenced before any include. The hand-off to the drain goes through
// the send lock.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "ZAVChannel.h"

#include "ZAVEngine.h"
#include "ZAVExceptions.h"
#include "ZAVLogging.h"
#include "ZAVText.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace zav {

namespace {

// Both values share one 64-bit word, so a reader never sees the preview of one tally with the
// program of another. {1, 1} packs to 0x0000000100000001. The casts through uint32_t keep a
// negative Preview from spreading its sign into the upper half.
uint64_t PackTally(const ZAVTally& t) noexcept {
    return static_cast<uint64_t>(static_cast<uint32_t>(t.Preview)) |
           (static_cast<uint64_t>(static_cast<uint32_t>(t.Program)) << 32);
}

bool StartsWith(const std::string& text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

constexpr const char* SendSource = "ZAVChannel.Send";

} // namespace

struct ZAVChannel::SendWake {
    // Set by the sender, under its send lock, before it looks for a free operation and finds
    // none; a return that follows reads it set. Cleared once the backlog is empty.
    std::atomic<bool> wanted{false};
    // One drain posted at a time; the drain clears it before it starts.
    std::atomic<bool> posted{false};
    std::shared_ptr<asio::io_context> engine;
    std::mutex lock; // leaf: guards channel
    std::weak_ptr<ZAVChannel> channel;

    void Returned() {
        if (!wanted.load(std::memory_order_seq_cst)) {
            return;
        }
        Post();
    }

    /// Posts one drain to the engine, unless one is posted already.
    void Post() {
        if (posted.exchange(true)) {
            return;
        }
        std::weak_ptr<ZAVChannel> target;
        {
            std::lock_guard<std::mutex> guard(lock);
            target = channel;
        }
        try {
            ZAVEngine::PostTo(*engine, [target] {
                if (auto owner = target.lock()) {
                    owner->DrainPostedInternal();
                }
            });
        } catch (...) {
            posted.store(false);
            throw;
        }
    }
};

ZAVChannel::ZAVChannel(ZAVSocketPtr socket, ZAVFrameType frameType, ZAVEventPtr frameReadyEvent,
                       ZAVEventPtr metadataReadyEvent, bool smallPools)
    : frameType_(frameType) {
    if (!socket) {
        throw ZAVArgumentException("A channel needs a connected socket.");
    }
    socket_ = std::move(socket);
    remoteEndPoint_ = std::make_shared<const ZAVEndPoint>(socket_->RemoteEndPoint());

    socket_->SetNoDelay(true);
    // The registry thread relays to every subscriber in turn: queueing here and writing on the
    // engine's threads keeps a system call (and the reader it wakes) off that thread per frame.
    socket_->SetDeferredSends(true);
    socket_->SetSendBufferSize(ZAVConstants::SocketSendBufferSize);
    socket_->SetReceiveBufferSize(frameType == ZAVFrameType::Metadata
                                      ? ZAVConstants::MetadataSocketReceiveBufferSize
                                      : ZAVConstants::SocketReceiveBufferSize);
    // Without these a peer that vanishes (power loss, cable pulled) keeps its connection listed
    // for as long as the operating system's defaults allow, which is hours.
    socket_->SetKeepAlive(ZAVConstants::KeepAliveIdleSeconds,
                          ZAVConstants::KeepAliveIntervalSeconds,
                          ZAVConstants::KeepAliveProbeCount);
    socket_->SetUserTimeout(ZAVConstants::TcpUserTimeoutMilliseconds);

    carryBuffer_ = std::make_unique<ZAVBuffer>(ZAVConstants::VideoFrameSize, true);

    int32_t frameCount = 1;
    int32_t frameSize = ZAVConstants::FrameSize;
    receiveBufferSize_ = ZAVConstants::ReceiveBufferSize;
    if (frameType == ZAVFrameType::Video) {
        frameCount = ZAVConstants::VideoFramePoolCount;
        frameSize = ZAVConstants::VideoFrameSize;
        receiveBufferSize_ = ZAVConstants::MaxFrameLength;
    } else if (frameType == ZAVFrameType::Audio) {
        frameCount = ZAVConstants::AudioFramePoolCount;
    }
    // The receive buffer is mostly never written on a metadata connection; zero pages cost
    // nothing until touched. The operation keeps it alive while a receive into it is pending.
    receiveBuffer_ = std::make_shared<ZAVZeroedBlock>(static_cast<std::size_t>(receiveBufferSize_));
    receiveArgs_ = std::make_shared<ZAVSocketAsyncEventArgs>();
    receiveArgs_->SetBuffer(receiveBuffer_, receiveBuffer_->data(), receiveBufferSize_);
    // The weak reference only exists once make_shared has returned; StartReceive fills it in
    // before anything is posted.
    receiveLink_ = std::make_shared<ReceiveLink>();
    receiveArgs_->SetCompleted([link = receiveLink_](ZAVSocketAsyncEventArgs& completed) {
        std::shared_ptr<ZAVChannel> channel;
        {
            std::lock_guard<std::mutex> lock(link->lock);
            channel = link->channel.lock();
        }
        if (channel) {
            channel->Receive_Completed(completed);
        }
    });

    if (smallPools) {
        sendPool_ = std::make_unique<ZAVSocketAsyncPool>(ZAVConstants::SmallPoolCount,
                                                         ZAVConstants::SmallPoolBufferSize);
    } else {
        sendPool_ = std::make_unique<ZAVSocketAsyncPool>(ZAVConstants::SendPoolCount,
                                                         ZAVConstants::FrameSize);
    }
    metadataPool_ = std::make_unique<ZAVSocketAsyncPool>(ZAVConstants::SmallPoolCount,
                                                         ZAVConstants::SmallPoolBufferSize);
    sendWake_ = std::make_shared<SendWake>();
    sendWake_->engine = ZAVEngine::Instance().Context();
    metadataPool_->SetReturned([wake = sendWake_] { wake->Returned(); });

    framePool_ = std::make_unique<ZAVFramePool>(frameCount, frameSize, true);
    frameReadyEvent_ = std::move(frameReadyEvent);
    metadataReadyEvent_ = std::move(metadataReadyEvent);
    handlers_ = std::make_shared<const HandlerList>();
}

ZAVChannel::~ZAVChannel() {
    // An owner that drops a channel without disposing it still must not leave the connection
    // open; a pending receive then completes into a handler whose weak reference is expired.
    ZAVSocketPtr socket;
    {
        // The socket is moved out under the lock and closed after it, so socketLock_ is not held
        // during Close.
        std::lock_guard<std::mutex> lock(socketLock_);
        socket = std::move(socket_);
    }
    if (socket) {
        socket->Close();
    }
}

void ZAVChannel::add_Changed(const ChangedEventHandlerPtr& handler) {
    if (!handler) {
        return;
    }
    // The list is copied and replaced, never changed in place, because a raise may be walking the
    // old one. A handler added twice is called twice.
    std::lock_guard<std::mutex> lock(handlersLock_);
    auto next = std::make_shared<HandlerList>(*handlers_);
    next->push_back(handler);
    handlers_ = std::move(next);
}

void ZAVChannel::remove_Changed(const ChangedEventHandlerPtr& handler) {
    if (!handler) {
        return;
    }
    std::lock_guard<std::mutex> lock(handlersLock_);
    // Searching from the back removes the latest of several equal entries.
    auto found = std::find(handlers_->rbegin(), handlers_->rend(), handler);
    if (found == handlers_->rend()) {
        return;
    }
    auto next = std::make_shared<HandlerList>(*handlers_);
    // Turns the reverse position into a forward index: removing A from A, B, A finds the last
    // entry at distance 3 from the end of the search, which gives index 2.
    next->erase(next->begin() + (std::distance(found, handlers_->rend()) - 1));
    handlers_ = std::move(next);
}

void ZAVChannel::RaiseChangedInternal(int32_t kind) {
    // The one args object is reused by later raises, so a handler must read Kind during the call
    // and not keep the reference.
    changeArgs_.Kind = kind;
    std::shared_ptr<const HandlerList> handlers;
    {
        // Only the pointer is copied under the lock. A handler removed after this point can still
        // be called once more from the snapshot.
        std::lock_guard<std::mutex> lock(handlersLock_);
        handlers = handlers_;
    }
    // The args object is the channel's own and outlives the raise even when a handler disposes
    // the channel; the list is a snapshot, so handlers may (un)subscribe while it runs.
    for (const auto& handler : *handlers) {
        (*handler)(this, changeArgs_);
    }
}

ZAVSocketPtr ZAVChannel::CurrentSocketInternal() const {
    // The caller's copy keeps the socket object alive even if the channel lets go of it meanwhile;
    // the result may be null.
    std::lock_guard<std::mutex> lock(socketLock_);
    return socket_;
}

int32_t ZAVChannel::Send(ZAVFrame& frame) {
    std::lock_guard<std::mutex> lock(sendLock_);
    if (Exiting() || sendEnding_) {
        return 0;
    }
    ZAVSocketAsyncPool* pool = nullptr;
    ZAVSocketAsyncEventArgsPtr operation;
    try {
        const ZAVFrameType type = frame.FrameType();
        const bool metadata = type == ZAVFrameType::Metadata;
        const int32_t typeBits = static_cast<int32_t>(type);
        if (!metadata && (Subscriptions() & typeBits) != typeBits) {
            return 0;
        }
        // Preview mode shortens media frames to their preview part; a metadata text cut to a
        // bare header would reach the peer as no text at all, so metadata always goes whole.
        frame.Preview = metadata ? false : Preview();
        const int32_t length = frame.Length();
        if (length > ZAVConstants::MaxFrameLength) {
            return 0;
        }
        pool = metadata ? metadataPool_.get() : sendPool_.get();
        if (pool == nullptr) {
            return 0;
        }
        // A metadata frame never overtakes one that waits; a media frame that finds no
        // operation is refused, as a late picture or sound is worth nothing to its peer.
        if (!metadata || backlog_.Empty()) {
            operation = pool->GetEventArgs();
        }
        if (!operation) {
            if (!metadata) {
                return 0;
            }
            return SendEncodedLocked(ZAVEncodedFrame::FromFrame(frame));
        }
        ZAVSocketAsyncPool::Resize(operation, length);

        const int32_t headerLength = ZAVFrame::HeaderLength + frame.ExtendedHeaderLength();
        frame.Cursor.Reset(operation->Buffer(), operation->BufferLength(), 0);
        frame.WriteHeaderInternal();
        frame.WriteExtendedHeaderInternal();
        const int32_t payloadLength = length - headerLength;
        if (payloadLength < 0 ||
            (payloadLength > 0 && (!frame.Data || frame.Data->Length < payloadLength))) {
            throw ZAVArgumentException("The frame's data length does not match its payload.");
        }
        if (payloadLength > 0) {
            std::memcpy(operation->Buffer() + headerLength,
                        frame.Data->Buffer() + frame.Data->Offset,
                        static_cast<std::size_t>(payloadLength));
        }
        operation->SetBuffer(0, length);

        ZAVSocketAsyncEventArgsPtr started = std::move(operation);
        pool->SendAsync(CurrentSocketInternal(), started);
        return length;
    } catch (const std::exception& e) {
        ZAVLogging::Write(DescribeException(e), SendSource);
        // The pool only takes an operation back from a send that ran; one whose send never
        // started would otherwise be lost to the pool for good.
        if (operation && pool != nullptr) {
            pool->ReturnEventArgs(operation);
        }
        return 0;
    }
}

int32_t ZAVChannel::Send(const ZAVEncodedFramePtr& frame) {
    return Send(std::span<const ZAVEncodedFramePtr>(&frame, 1));
}

int32_t ZAVChannel::Send(std::span<const ZAVEncodedFramePtr> frames) {
    std::lock_guard<std::mutex> lock(sendLock_);
    int64_t total = 0;
    try {
        for (const ZAVEncodedFramePtr& frame : frames) {
            if (Exiting() || sendEnding_) {
                break;
            }
            // Media frames are refused; so is a frame longer than a peer may take.
            if (!frame || frame->FrameType() != ZAVFrameType::Metadata ||
                frame->Length() > ZAVConstants::MaxFrameLength) {
                continue;
            }
            total += SendEncodedLocked(frame);
        }
    } catch (const std::exception& e) {
        // A frame may be lost: the peer is told by the end of the connection instead.
        ZAVLogging::Write(DescribeException(e), SendSource);
        CloseForSendLocked();
        return 0;
    }
    return static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()));
}

bool ZAVChannel::SendList(ZAVFrameSnapshotPtr snapshot) {
    std::lock_guard<std::mutex> lock(sendLock_);
    if (Exiting() || sendEnding_) {
        return false;
    }
    try {
        backlog_.PushList(std::make_unique<ZAVListStream>(std::move(snapshot)));
        // Streamed by a completion thread: the caller (for a newcomer, the thread that accepts
        // connections) only hands the list over, instead of writing a whole registry into the
        // socket before it can accept the next connection.
        LinkWakeLocked();
        sendWake_->Post();
        return true;
    } catch (const std::exception& e) {
        // A list that cannot be queued is a list the peer would miss in silence.
        ZAVLogging::Write(DescribeException(e), SendSource);
        CloseForSendLocked();
        return false;
    }
}

bool ZAVChannel::EndedAsSlowConsumer() {
    std::lock_guard<std::mutex> lock(sendLock_);
    return sendEnding_;
}

int32_t ZAVChannel::SendEncodedLocked(const ZAVEncodedFramePtr& frame) {
    if (backlog_.Empty() && StartEncodedLocked(frame)) {
        return frame->Length();
    }
    if (!backlog_.Push(frame)) {
        EndSlowConsumerLocked();
        return 0;
    }
    DrainBacklogLocked();
    return frame->Length();
}

bool ZAVChannel::StartEncodedLocked(const ZAVEncodedFramePtr& frame) {
    ZAVSocketAsyncPool* pool = metadataPool_.get();
    ZAVSocketAsyncEventArgsPtr operation = pool ? pool->GetEventArgs() : nullptr;
    if (!operation) {
        return false;
    }
    StartOnLocked(*pool, operation, frame);
    return true;
}

void ZAVChannel::StartOnLocked(ZAVSocketAsyncPool& pool,
                               const ZAVSocketAsyncEventArgsPtr& operation,
                               const ZAVEncodedFramePtr& frame) {
    // An encoded frame never changes, and one relay's frame goes to every connection: it is
    // sent from where it is, and the operation keeps it until its send is over.
    operation->LendBuffer(frame, frame->Data(), frame->Length());
    pool.SendAsync(CurrentSocketInternal(), operation);
}

void ZAVChannel::LinkWakeLocked() {
    if (!wakeLinked_) {
        std::lock_guard<std::mutex> guard(sendWake_->lock);
        sendWake_->channel = weak_from_this();
        wakeLinked_ = true;
    }
}

void ZAVChannel::DrainBacklogLocked() {
    LinkWakeLocked();
    ZAVSocketAsyncPool* pool = metadataPool_.get();
    while (pool != nullptr && !backlog_.Empty()) {
        // Said before the operation is looked for: an operation that comes back after the look
        // found none then sees it and posts the next drain.
        sendWake_->wanted.store(true, std::memory_order_seq_cst);
        ZAVSocketAsyncEventArgsPtr operation = pool->GetEventArgs();
        if (!operation) {
            return;
        }
        ZAVEncodedFramePtr frame = backlog_.Pop();
        if (!frame) {
            pool->ReturnEventArgs(operation);
            break;
        }
        StartOnLocked(*pool, operation, frame);
    }
    sendWake_->wanted.store(false, std::memory_order_seq_cst);
}

void ZAVChannel::DrainPostedInternal() {
    sendWake_->posted.store(false, std::memory_order_seq_cst);
    std::lock_guard<std::mutex> lock(sendLock_);
    if (Exiting() || sendEnding_) {
        return;
    }
    try {
        DrainBacklogLocked();
    } catch (const std::exception& e) {
        // What waits would otherwise never be sent: the peer is told by the end of the
        // connection instead, and gets the registry again when it reconnects.
        ZAVLogging::Write(DescribeException(e), SendSource);
        CloseForSendLocked();
    }
}

void ZAVChannel::EndSlowConsumerLocked() {
    if (sendEnding_) {
        return;
    }
    ZAVLogging::Write("Slow Consumer: " + remoteEndPoint_->ToString() + ", more than " +
                          std::to_string(backlog_.Bound()) +
                          " bytes waiting to be sent; connection closed",
                      SendSource);
    CloseForSendLocked();
}

void ZAVChannel::CloseForSendLocked() {
    if (sendEnding_) {
        return;
    }
    sendEnding_ = true;
    sendWake_->wanted.store(false, std::memory_order_seq_cst);
    backlog_.Clear();
    // Only the socket is closed here (sendLock_ may sit under the registry's locks, which the
    // receive lock comes before): the pending receive then completes as aborted, and the
    // receive path reports the loss as for any other, so the owner withdraws what the
    // connection announced.
    if (auto socket = CurrentSocketInternal()) {
        socket->Close();
    }
    socketClosed_.store(true, std::memory_order_release);
}

int32_t ZAVChannel::Send(const ZAVMetadata& record) {
    // The frame may end with this call, since Send copies the payload into the operation's own
    // buffer.
    ZAVFrame frame(ZAVFrameType::Metadata, ZAVBuffer::FromMetadata(record.XML));
    frame.Timestamp = record.Timestamp;
    return Send(frame);
}

bool ZAVChannel::IsMetadata() const noexcept {
    return (Subscriptions() & static_cast<int32_t>(ZAVFrameType::Metadata)) != 0;
}

int32_t ZAVChannel::ReadyMetadataCount() const {
    std::lock_guard<std::mutex> lock(metadataLock_);
    return static_cast<int32_t>(readyMetadata_.size());
}

ZAVMetadataPtr ZAVChannel::ReceiveMetadata() {
    ZAVMetadataPtr record;
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(metadataLock_);
        if (Exiting() || readyMetadata_.empty()) {
            return nullptr;
        }
        record = std::move(readyMetadata_.front());
        readyMetadata_.pop_front();
        if (queuedCounter_) {
            queuedCounter_->fetch_sub(1, std::memory_order_acq_rel);
        }
        // Resuming at half rather than at the first free place lets one resume cut many
        // frames, instead of one engine hand-off for every text taken from a flooding peer.
        if (paused_ && readyMetadata_.size() <=
                           static_cast<std::size_t>(ZAVConstants::MaxQueuedMetadata / 2)) {
            paused_ = false;
            resume = true;
        }
    }
    if (resume) {
        PostResumeInternal();
    }
    return record;
}

int32_t ZAVChannel::ReadyFrameCount() const {
    std::lock_guard<std::mutex> lock(framesLock_);
    return static_cast<int32_t>(readyFrames_.size());
}

ZAVTally ZAVChannel::Tally() const noexcept {
    // A single load yields both halves: the low 32 bits are Preview, the high 32 bits Program.
    const uint64_t packed = tally_.load(std::memory_order_acquire);
    return ZAVTally{static_cast<int32_t>(static_cast<uint32_t>(packed)),
                    static_cast<int32_t>(static_cast<uint32_t>(packed >> 32))};
}

std::optional<ZAVSenderInfo> ZAVChannel::SenderInfo() const {
    std::lock_guard<std::mutex> lock(infoLock_);
    return senderInfo_;
}

std::optional<std::string> ZAVChannel::RedirectAddress() const {
    std::lock_guard<std::mutex> lock(infoLock_);
    return redirectAddress_;
}

bool ZAVChannel::ClaimListDelivery(uint64_t order) noexcept {
    if (!IsMetadata() || order == 0) {
        return false;
    }
    uint64_t unclaimed = 0;
    return claimOrder_.compare_exchange_strong(unclaimed, order, std::memory_order_acq_rel);
}

void ZAVChannel::UpdateTally(const ZAVTally& tally) {
    if (Tally() == tally) {
        return;
    }
    // Stored before the event, so a handler that calls Tally() sees the new value. A repeated
    // command stops at the test above and raises nothing.
    tally_.store(PackTally(tally), std::memory_order_release);
    RaiseChangedInternal(ZAVEventArgs::TallyChanged);
}

void ZAVChannel::QueueMetadataInternal(const std::string& text, int64_t timestamp) {
    std::lock_guard<std::mutex> lock(metadataLock_);
    // The receive path pauses on a full queue before it cuts another frame, so only a caller
    // from outside it can find the queue full; the bound holds the memory all the same.
    if (readyMetadata_.size() < static_cast<std::size_t>(ZAVConstants::MaxQueuedMetadata)) {
        readyMetadata_.push_back(std::make_shared<ZAVMetadata>(timestamp, text, remoteEndPoint_));
        if (queuedCounter_) {
            queuedCounter_->fetch_add(1, std::memory_order_release);
        }
    }
    // Set also when the text was dropped: the reader drains what is there.
    if (metadataReadyEvent_) {
        metadataReadyEvent_->Set();
    }
}

bool ZAVChannel::PauseIfFullInternal() {
    std::lock_guard<std::mutex> lock(metadataLock_);
    if (readyMetadata_.size() < static_cast<std::size_t>(ZAVConstants::MaxQueuedMetadata)) {
        return false;
    }
    // Decided under the queue's lock, so the ReceiveMetadata that makes room either sees the
    // flag and schedules the resume, or took its text before the queue was full.
    paused_ = true;
    return true;
}

void ZAVChannel::ApplyQualityInternal(const std::string& text) {
    auto document = ZAVMetadataUtils::TryParse(text);
    if (!document) {
        return;
    }
    auto root = document->Root();
    if (!root) {
        return;
    }
    auto value = root->Attribute("Quality");
    if (!value) {
        return;
    }
    static constexpr struct {
        std::string_view name;
        ZAVQuality value;
    } names[] = {{"Default", ZAVQuality::Default},
                 {"Low", ZAVQuality::Low},
                 {"Medium", ZAVQuality::Medium},
                 {"High", ZAVQuality::High}};
    // The match is exact, so "low" is not "Low". An unknown name, like a text that does not parse,
    // leaves the quality as it was.
    for (const auto& entry : names) {
        if (*value == entry.name) {
            quality_.store(static_cast<int32_t>(entry.value), std::memory_order_release);
            return;
        }
    }
}

// False means the frame is not metadata and remains the caller's to handle; any metadata frame
// gives true, whether or not its text was a known command.
bool ZAVChannel::ProcessMetadata(ZAVFrame& frame) {
    if (frame.FrameType() != ZAVFrameType::Metadata) {
        return false;
    }
    std::string text;
    if (frame.Data && frame.Data->Length > 0) {
        text = ZAVText::DecodeUtf8(frame.Data->Buffer() + frame.Data->Offset,
                                   static_cast<std::size_t>(frame.Data->Length));
    }

    // Adds the bit in one atomic step and returns the mask from before, which tells a first
    // subscription from a repeated one.
    const auto subscribe = [this](ZAVFrameType type) {
        return subscriptions_.fetch_or(static_cast<int32_t>(type), std::memory_order_acq_rel);
    };
    // Commands are compared as whole texts: one with an extra blank is no command and, unless a
    // prefix below matches, is queued as ordinary metadata.
    if (text == ZAVCommands::SubscribeVideo) {
        subscribe(ZAVFrameType::Video);
    } else if (text == ZAVCommands::SubscribeAudio) {
        subscribe(ZAVFrameType::Audio);
    } else if (text == ZAVCommands::SubscribeMetadata) {
        const int32_t before = subscribe(ZAVFrameType::Metadata);
        // Only the first metadata subscription raises the event; video and audio subscriptions
        // raise none.
        if ((before & static_cast<int32_t>(ZAVFrameType::Metadata)) == 0) {
            RaiseChangedInternal(ZAVEventArgs::MetadataSubscribed);
        }
    } else if (text == ZAVCommands::TallyPreviewProgram) {
        UpdateTally(ZAVTally{1, 1});
    } else if (text == ZAVCommands::TallyProgram) {
        UpdateTally(ZAVTally{0, 1});
    } else if (text == ZAVCommands::TallyPreview) {
        UpdateTally(ZAVTally{1, 0});
    } else if (text == ZAVCommands::TallyNone) {
        UpdateTally(ZAVTally{0, 0});
    } else if (text == ZAVCommands::PreviewOn) {
        preview_.store(true, std::memory_order_release);
    } else if (text == ZAVCommands::PreviewOff) {
        preview_.store(false, std::memory_order_release);
    } else if (StartsWith(text, ZAVCommands::QualityPrefix)) {
        ApplyQualityInternal(text);
    } else if (StartsWith(text, ZAVCommands::InfoPrefix)) {
        // Parsed before the lock is taken, which then covers only the replacement. The text is
        // queued as well, so the reader of the metadata still receives it.
        auto info = ZAVSenderInfo::FromXML(text);
        {
            std::lock_guard<std::mutex> lock(infoLock_);
            senderInfo_ = std::move(info);
        }
        QueueMetadataInternal(text, frame.Timestamp);
    } else if (StartsWith(text, ZAVCommands::RedirectPrefix)) {
        auto address = ZAVRedirect::FromXML(text);
        {
            std::lock_guard<std::mutex> lock(infoLock_);
            redirectAddress_ = std::move(address);
        }
        // Raised after infoLock_ is released: a handler that calls RedirectAddress() takes the
        // same lock, which a thread cannot take twice. Unlike the sender info, this text is not
        // queued.
        RaiseChangedInternal(ZAVEventArgs::RedirectChanged);
    } else {
        QueueMetadataInternal(text, frame.Timestamp);
    }
    return true;
}

} // namespace zav
