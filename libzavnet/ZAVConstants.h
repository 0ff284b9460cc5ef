#pragma once

#include <cstdint>
#include <limits>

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

    // When every endpoint of a site reconnects at once (after a restart, say), a short listen
    // queue drops most of the connection attempts and the system retries them only after 1, 3,
    // 7 and 15 s. The kernel caps any backlog it is given at net.core.somaxconn, so asking for
    // the most there is gets the system's largest queue (4096 by default), and an operator who
    // raised that limit gets the raised one without a new build.
    static constexpr int32_t ListenBacklog = std::numeric_limits<int32_t>::max();
};

} // namespace zav
