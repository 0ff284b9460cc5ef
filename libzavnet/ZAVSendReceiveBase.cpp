#include "ZAVSend.h"

namespace zav {

namespace {

// Preview in the low half, program in the high half: one value, so that the tally is read and
// written whole without a lock.
uint64_t PackTally(const ZAVTally& t) noexcept {
    return static_cast<uint64_t>(static_cast<uint32_t>(t.Preview)) |
           (static_cast<uint64_t>(static_cast<uint32_t>(t.Program)) << 32);
}

ZAVTally UnpackTally(uint64_t v) noexcept {
    ZAVTally t;
    t.Preview = static_cast<int32_t>(static_cast<uint32_t>(v & 0xFFFFFFFFu));
    t.Program = static_cast<int32_t>(static_cast<uint32_t>(v >> 32));
    return t;
}

} // namespace

ZAVTally ZAVSendReceiveBase::Tally() const noexcept {
    return UnpackTally(tally_.load(std::memory_order_acquire));
}

void ZAVSendReceiveBase::Channel_Changed(ZAVChannel* sender, ZAVEventArgs& args) {
    if (Exiting()) {
        return;
    }
    switch (args.Kind) {
    case ZAVEventArgs::TallyChanged:
        UpdateTally();
        break;
    case ZAVEventArgs::Disconnected:
        OnDisconnected(sender);
        break;
    case ZAVEventArgs::RedirectChanged:
        OnRedirectChanged(sender);
        break;
    case ZAVEventArgs::MetadataSubscribed:
        OnMetadataSubscribed(sender);
        break;
    default:
        break;
    }
}

void ZAVSendReceiveBase::UpdateTally() {
    const ZAVTally t = GetTallyInternal();
    const uint64_t packed = PackTally(t);
    // Two updates that run at once may both broadcast; the last store wins and both texts
    // describe a tally that held at some moment.
    if (tally_.load(std::memory_order_acquire) == packed) {
        return;
    }
    tally_.store(packed, std::memory_order_release);
    OnTallyChanged(t);
}

} // namespace zav
