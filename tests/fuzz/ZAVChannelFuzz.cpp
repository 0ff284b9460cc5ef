// Feeds arbitrary byte streams, cut into writes at arbitrary points, through the receive loop of
// a channel over a loopback connection, and checks that the texts it queues are those a plain
// cutter finds in the same stream, up to the point where the stream ends the connection. The
// texts are taken while the stream goes in, as the registry does: a full queue stops reading.

#include "ZAVChannel.h"
#include "ZAVLogging.h"

#include "../ZAVChannelTestSupport.h"
#include "ZAVText.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

using namespace zav;
using namespace zav::channeltest;

namespace {

bool IsQueuedText(const std::string& text) {
    const std::string_view whole[] = {
        ZAVCommands::SubscribeVideo,    ZAVCommands::SubscribeAudio,
        ZAVCommands::SubscribeMetadata, ZAVCommands::TallyPreviewProgram,
        ZAVCommands::TallyProgram,      ZAVCommands::TallyPreview,
        ZAVCommands::TallyNone,         ZAVCommands::PreviewOn,
        ZAVCommands::PreviewOff};
    for (auto command : whole) {
        if (text == command) {
            return false;
        }
    }
    auto startsWith = [&](std::string_view prefix) {
        return text.compare(0, prefix.size(), prefix) == 0;
    };
    if (startsWith(ZAVCommands::QualityPrefix)) {
        return false;
    }
    if (startsWith(ZAVCommands::InfoPrefix)) {
        return true;
    }
    return !startsWith(ZAVCommands::RedirectPrefix);
}

/// The texts a receiver queues from the stream: frames cut one after another from the start.
std::vector<std::string> ReferenceCut(const Bytes& s) {
    std::vector<std::string> queued;
    std::size_t pos = 0;
    while (s.size() - pos >= 16) {
        const uint8_t* h = s.data() + pos;
        const std::size_t remaining = s.size() - pos;
        if (h[0] != 1) {
            break; // never becomes a frame
        }
        const uint8_t type = h[1];
        if (type != 1 && type != 2 && type != 4) {
            break; // ends the connection
        }
        const int64_t ext = type == 2 ? 32 : (type == 4 ? 24 : 0);
        if (static_cast<int64_t>(remaining) < 16 + ext) {
            break;
        }
        const int32_t dataLength = static_cast<int32_t>(
            static_cast<uint32_t>(h[12]) | static_cast<uint32_t>(h[13]) << 8 |
            static_cast<uint32_t>(h[14]) << 16 | static_cast<uint32_t>(h[15]) << 24);
        if (16 + static_cast<int64_t>(dataLength) > static_cast<int64_t>(remaining)) {
            break;
        }
        if (dataLength < ext) {
            break; // a failure in the turn ends the connection
        }
        if (type == 1) {
            std::string text = ZAVText::DecodeUtf8(h + 16, static_cast<std::size_t>(dataLength));
            if (IsQueuedText(text)) {
                queued.push_back(std::move(text));
            }
        }
        pos += 16 + static_cast<std::size_t>(dataLength);
    }
    return queued;
}

} // namespace

// What is fuzzed here is not the log: without a log file every line is dropped at once, instead
// of every rejected input queueing a line for the writer thread.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zav::ZAVLogging::SetFilename("");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 65536) {
        return 0;
    }
    const Bytes stream(data + 2, data + size);
    // The first two bytes choose how the stream is cut into writes.
    const int chunks = data[0] % 8 + 1;
    uint32_t seed = data[1] * 2654435761u + 1;
    std::vector<std::size_t> cuts;
    for (int i = 1; i < chunks && !stream.empty(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        cuts.push_back((seed >> 8) % stream.size());
    }
    std::sort(cuts.begin(), cuts.end());

    Connection conn = Connect();
    auto channel =
        std::make_shared<ZAVChannel>(conn.socket, ZAVFrameType::Metadata, nullptr, nullptr, true);
    std::atomic<int> lost{0};
    auto handler = std::make_shared<const ZAVChannel::ChangedEventHandler>(
        [&](ZAVChannel*, ZAVEventArgs& args) {
            if (args.Kind == ZAVEventArgs::Disconnected) {
                lost.fetch_add(1);
            }
        });
    channel->add_Changed(handler);
    channel->StartReceive();

    std::vector<std::string> got;
    const auto drain = [&] {
        while (auto record = channel->ReceiveMetadata()) {
            got.push_back(record->XML);
        }
    };
    std::size_t from = 0;
    cuts.push_back(stream.size());
    for (auto to : cuts) {
        if (to > from && lost.load() == 0) {
            ::send(conn.peer.Fd(), stream.data() + from, to - from, MSG_NOSIGNAL);
            WaitUntil([&] {
                drain();
                return lost.load() != 0 || Unread(conn.serverFd) == 0;
            });
        }
        from = std::max(from, to);
    }
    conn.peer.ShutdownWrite();
    if (!WaitUntil([&] {
            drain();
            return lost.load() != 0;
        })) {
        std::fprintf(stderr, "the connection did not end after the peer closed\n");
        std::abort();
    }
    if (lost.load() != 1) {
        std::fprintf(stderr, "the loss was reported %d times\n", lost.load());
        std::abort();
    }
    drain();
    if (got != ReferenceCut(stream)) {
        std::fprintf(stderr, "queued texts differ from the reference cut\n");
        std::abort();
    }
    channel->remove_Changed(handler);
    channel->Dispose();
    return 0;
}
