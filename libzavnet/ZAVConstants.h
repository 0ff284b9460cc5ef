#pragma once

#include <cstdint>

namespace zav {

/// Fixed sizes and limits of the transport; nothing here is configurable.
struct ZAVConstants {
    static constexpr int32_t DefaultPort = 6399;

    static constexpr int32_t SocketSendBufferSize = 65536;
    static constexpr int32_t MetadataSocketReceiveBufferSize = 65536;
    static constexpr int32_t SocketReceiveBufferSize = 8388608;

    static constexpr int32_t VideoFramePoolCount = 4;
    static constexpr int32_t VideoFrameSize = 65536;
    static constexpr int32_t MaxFrameLength = 10485760;
    static constexpr int32_t AudioFramePoolCount = 10;
    static constexpr int32_t FrameSize = 65536;
    static constexpr int32_t ReceiveBufferSize = 1048576;
    static constexpr int32_t SendPoolCount = 4;
    static constexpr int32_t SmallPoolCount = 64;
    static constexpr int32_t SmallPoolBufferSize = 1024;
    static constexpr int32_t MaxQueuedMetadata = 60;
    // The most bytes of frames that may wait for one connection's send operations before the
    // connection is ended as a slow consumer. A relay is a few hundred bytes, so 4 MiB is some
    // 20,000 changes behind: far more than a burst of announcements that a reading peer catches
    // up on. The waiting frames are shared with every other receiver, so a connection at the
    // bound holds some 24 bytes per frame, about 0.5 MB; 10,000 peers stalled at once, 5 GB at
    // the very worst. Redis (32 MB) and NATS (64 MB) bound messages of any size; ours are small
    // texts, and a peer that falls this far behind is better served by reconnecting for a fresh
    // list than by a longer queue.
    static constexpr int64_t SendBacklogBound = 4 * 1024 * 1024;

    // A peer that vanishes without closing is only noticed through TCP keepalive and the user
    // timeout: with these values its receive fails within about 20 s.
    static constexpr int32_t KeepAliveIdleSeconds = 10;
    static constexpr int32_t KeepAliveIntervalSeconds = 3;
    static constexpr int32_t KeepAliveProbeCount = 3;
    static constexpr int32_t TcpUserTimeoutMilliseconds = 20000;

    static constexpr int32_t ListenBacklog = 5;
};

} // namespace zav
