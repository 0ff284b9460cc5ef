#include "ZAVChannel.h"

#include "ZAVEngine.h"
#include "ZAVExceptions.h"
#include "ZAVLogging.h"

#include <cstring>
#include <string>

namespace zav {

namespace {

/// The type byte read as a set of frame-type flags: "None", the bit names joined by ", ", or
/// the decimal value when a bit above Audio is set.
std::string FrameTypeName(uint8_t type) {
    if (type == 0) {
        return "None";
    }
    if ((type & ~0x07) != 0) {
        return std::to_string(type);
    }
    static constexpr struct {
        uint8_t bit;
        const char* name;
    } bits[] = {{1, "Metadata"}, {2, "Video"}, {4, "Audio"}};
    std::string name;
    for (const auto& entry : bits) {
        if ((type & entry.bit) != 0) {
            if (!name.empty()) {
                name += ", ";
            }
            name += entry.name;
        }
    }
    return name;
}

bool IsSupportedType(uint8_t type) noexcept {
    return type == static_cast<uint8_t>(ZAVFrameType::Metadata) ||
           type == static_cast<uint8_t>(ZAVFrameType::Video) ||
           type == static_cast<uint8_t>(ZAVFrameType::Audio);
}

} // namespace

void ZAVChannel::StartReceive() {
    auto self = shared_from_this();
    ZAVSocketAsyncEventArgsPtr operation;
    bool completedAtOnce = false;
    {
        std::lock_guard<std::recursive_mutex> lock(receiveLock_);
        if (!receiveArgs_) {
            return;
        }
        operation = receiveArgs_;
        {
            std::lock_guard<std::mutex> linkLock(receiveLink_->lock);
            receiveLink_->channel = self;
        }
        operation->SetBuffer(0, receiveBufferSize_);
        completedAtOnce = StartReceive(operation);
    }
    if (completedAtOnce) {
        RunTurnsInternal(std::move(operation));
    }
}

bool ZAVChannel::StartReceive(const ZAVSocketAsyncEventArgsPtr& operation) {
    std::lock_guard<std::recursive_mutex> lock(receiveLock_);
    if (Exiting() || !socket_) {
        return false;
    }
    // A socket that already knows its connection is broken is posted to all the same: the
    // receive completes with the error and the connection ends as lost instead of staying
    // listed and unread.
    return !socket_->ReceiveAsync(operation);
}

void ZAVChannel::Receive_Completed(ZAVSocketAsyncEventArgs& operation) {
    RunTurnsInternal(operation.shared_from_this());
}

void ZAVChannel::PostResumeInternal() {
    ZAVEngine::Instance().Post([weak = weak_from_this()] {
        if (auto channel = weak.lock()) {
            channel->ResumeReceiveInternal();
        }
    });
}

void ZAVChannel::ResumeReceiveInternal() {
    ZAVSocketAsyncEventArgsPtr operation;
    {
        std::lock_guard<std::recursive_mutex> lock(receiveLock_);
        operation = receiveArgs_;
    }
    if (operation) {
        RunTurnsInternal(std::move(operation), true);
    }
}

void ZAVChannel::RunTurnsInternal(ZAVSocketAsyncEventArgsPtr operation, bool resumed) {
    // The turn may end with this channel disposed and dropped by its owner; it lives on until
    // the last turn of this loop has released ReceiveLock.
    auto self = shared_from_this();
    bool again = true;
    while (again) {
        bool disconnectRaised = false;
        try {
            again = ReceiveTurnInternal(operation, resumed, disconnectRaised);
            resumed = false;
        } catch (const std::exception& e) {
            again = false;
            ZAVLogging::Write(DescribeException(e), "ZAVChannel.Receive");
            if (!disconnectRaised) {
                // Nothing reads this connection any more: end it as lost so that the owner
                // takes it out, instead of leaving it listed and unread.
                try {
                    std::lock_guard<std::recursive_mutex> lock(receiveLock_);
                    // Only once per channel, and not for a channel that is already going.
                    if (!Exiting() && socket_) {
                        DisconnectInternal(disconnectRaised);
                    }
                } catch (const std::exception& inner) {
                    ZAVLogging::Write(DescribeException(inner), "ZAVChannel.Receive");
                }
            }
        }
    }
}

void ZAVChannel::DisconnectInternal(bool& disconnectRaised) {
    CloseSocket();
    disconnectRaised = true;
    RaiseChangedInternal(ZAVEventArgs::Disconnected);
}

bool ZAVChannel::ReceiveTurnInternal(const ZAVSocketAsyncEventArgsPtr& operation, bool resumed,
                                     bool& disconnectRaised) {
    std::lock_guard<std::recursive_mutex> lock(receiveLock_);
    if (Exiting() || !socket_) {
        return false;
    }
    // While the receive path is paused the operation is not posted, and its window holds the
    // bytes not cut yet; a completed receive's bytes follow the kept tail at the front.
    int32_t start = 0;
    int32_t available = 0;
    if (resumed) {
        start = operation->Offset();
        available = start + operation->Count();
    } else {
        const ZAVSocketError error = operation->SocketError();
        const int32_t transferred = operation->BytesTransferred();
        if (error != ZAVSocketError::Success || transferred == 0) {
            ZAVLogging::Write(std::string("SocketClosing: ") + ZAVSocketErrorName(error) + "," +
                                  std::to_string(transferred),
                              "ZAVChannel.Receive");
            DisconnectInternal(disconnectRaised);
            return false;
        }
        available = operation->Offset() + transferred;
    }
    switch (CutFramesInternal(start, available)) {
    case CutResult::Ended:
        disconnectRaised = true;
        return false;
    case CutResult::Paused:
        operation->SetBuffer(start, available - start);
        return false;
    case CutResult::Whole:
        break;
    }
    operation->SetBuffer(available, receiveBufferSize_ - available);
    return StartReceive(operation);
}

ZAVChannel::CutResult ZAVChannel::CutFramesInternal(int32_t& start, int32_t& available) {
    uint8_t* const buffer = receiveBuffer_->data();
    const int32_t size = receiveBufferSize_;
    // Frames are read where they lie; only the unfinished tail moves, once per turn that posts
    // a receive, so a receive full of small frames costs time linear in its bytes, however
    // often the queue pauses it.
    int32_t position = start;
    while (position < available) {
        if (!pendingFrame_) {
            pendingFrame_ = framePool_->Get();
            if (!pendingFrame_) {
                break;
            }
        }
        ZAVFrame& frame = *pendingFrame_;
        const int32_t remaining = available - position;
        if (remaining < ZAVFrame::HeaderLength) {
            break;
        }
        if (!frame.ReadHeaderInternal(buffer, size, position)) {
            break;
        }
        if (!IsSupportedType(frame.Type)) {
            const std::string name = FrameTypeName(frame.Type);
            CloseSocket();
            ZAVLogging::Write("ProtocolFailure: Invalid packet or unsupported frame type: " + name,
                              "ZAVReceive");
            RaiseChangedInternal(ZAVEventArgs::Disconnected);
            return CutResult::Ended;
        }
        const int32_t extendedLength = frame.ExtendedHeaderLength();
        if (remaining < ZAVFrame::HeaderLength + extendedLength) {
            break;
        }
        if (extendedLength > 0 &&
            !frame.ReadExtendedHeaderInternal(buffer, size, position + ZAVFrame::HeaderLength)) {
            break;
        }
        if (!frame.ReadDataFrom(buffer, size, position, remaining)) {
            break;
        }
        position += ZAVFrame::HeaderLength + frame.DataLength;

        const bool consumed = ProcessMetadata(frame);
        if (Exiting()) {
            // A Changed handler disposed the channel: what the turn worked on is gone.
            return CutResult::Ended;
        }
        if (consumed) {
            framePool_->Return(std::move(pendingFrame_));
            // What follows a text that filled the queue waits in the buffer, commands included,
            // so that they still apply in the order the peer sent them.
            if (PauseIfFullInternal()) {
                start = position;
                return CutResult::Paused;
            }
        } else if (framePool_->Count() > 0) {
            {
                std::lock_guard<std::mutex> framesLock(framesLock_);
                readyFrames_.push_back(std::move(pendingFrame_));
            }
            if (frameReadyEvent_) {
                frameReadyEvent_->Set();
            }
        }
        // Otherwise the frame is dropped: the pool's last frame stays pending to be cut into.
    }

    const int32_t tail = available - position;
    if (position > 0 && tail > 0) {
        carryBuffer_->Resize(tail);
        std::memcpy(carryBuffer_->Buffer(), buffer + position, static_cast<std::size_t>(tail));
        std::memcpy(buffer, carryBuffer_->Buffer(), static_cast<std::size_t>(tail));
    }
    start = 0;
    available = tail;
    return CutResult::Whole;
}

void ZAVChannel::CloseSocket() {
    std::lock_guard<std::recursive_mutex> lock(receiveLock_);
    ZAVSocketPtr socket;
    {
        std::lock_guard<std::mutex> socketLock(socketLock_);
        socket = std::move(socket_);
        socket_.reset();
    }
    if (socket) {
        socket->Close();
        // Sequentially consistent with the owner's Announced mark: of a loss reported while the
        // owner announces the connection, one side or both see the other (see ZAVSend).
        socketClosed_.store(true, std::memory_order_seq_cst);
    }
}

int32_t ZAVChannel::CarryCapacity() const {
    std::lock_guard<std::recursive_mutex> lock(receiveLock_);
    return carryBuffer_ ? carryBuffer_->Capacity() : 0;
}

void ZAVChannel::DisposeInternal() {
    // A send under way ends first; every later one sees Exiting.
    { std::lock_guard<std::mutex> lock(sendLock_); }
    { std::lock_guard<std::mutex> lock(framesLock_); }
    {
        std::lock_guard<std::mutex> lock(metadataLock_);
        if (queuedCounter_) {
            queuedCounter_->fetch_sub(static_cast<int64_t>(readyMetadata_.size()),
                                      std::memory_order_acq_rel);
        }
        readyMetadata_.clear();
    }
    // Waits for a turn on another thread; inside this channel's own Changed the turn's thread
    // already holds the lock and takes it again.
    CloseSocket();

    ZAVSocketAsyncEventArgsPtr receiveArgs;
    std::unique_ptr<ZAVFramePool> framePool;
    ZAVFramePtr pendingFrame;
    std::unique_ptr<ZAVBuffer> carryBuffer;
    {
        // The receive-path members are handed out under ReceiveLock so that a turn that is still
        // ending on another thread never sees them half released; they are released outside it.
        std::lock_guard<std::recursive_mutex> lock(receiveLock_);
        receiveArgs = std::move(receiveArgs_);
        receiveBuffer_.reset();
        framePool = std::move(framePool_);
        pendingFrame = std::move(pendingFrame_);
        carryBuffer = std::move(carryBuffer_);
    }
    if (receiveArgs) {
        // The aborted receive may still be completing: it now reaches nothing of the channel, and
        // the buffer lives in the operation's keeper until the socket layer lets go of it.
        {
            std::lock_guard<std::mutex> linkLock(receiveLink_->lock);
            receiveLink_->channel.reset();
        }
        receiveArgs.reset();
    }
    if (sendPool_) {
        sendPool_->Dispose();
        sendPool_.reset();
    }
    if (metadataPool_) {
        metadataPool_->Dispose();
        metadataPool_.reset();
    }
    if (framePool) {
        framePool->Dispose();
        framePool.reset();
    }
    {
        std::lock_guard<std::mutex> lock(framesLock_);
        for (auto& frame : readyFrames_) {
            if (frame) {
                frame->Dispose();
            }
        }
        readyFrames_.clear();
    }
    if (pendingFrame) {
        pendingFrame->Dispose();
        pendingFrame.reset();
    }
    if (carryBuffer) {
        carryBuffer->Dispose();
        carryBuffer.reset();
    }
}

} // namespace zav
