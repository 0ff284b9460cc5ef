#pragma once

// The channel fixture shared by the channel's test files.

#include "ZAVChannelTestSupport.h"
#include "ZAVEvent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zav::channeltest {

/// A channel over a fresh loopback connection, with a handler that records every Changed kind.
class ChannelFixture : public ::testing::Test {
protected:
    // With subscribe false, handler_ is still made but not added, so a test can add it at a moment
    // of its own choosing.
    void Build(ZAVFrameType type = ZAVFrameType::Metadata, bool subscribe = true,
               int peerReceiveBuffer = 0, bool smallPools = true) {
        // Assigning over an earlier connection swaps the peers, so the old peer descriptor is
        // closed with the temporary.
        conn_ = Connect(peerReceiveBuffer);
        metadataEvent_ = std::make_shared<ZAVEvent>(ZAVEvent::Reset::Auto);
        frameEvent_ = std::make_shared<ZAVEvent>(ZAVEvent::Reset::Auto);
        channel_ = std::make_shared<ZAVChannel>(conn_.socket, type, frameEvent_, metadataEvent_,
                                                smallPools);
        handler_ = std::make_shared<const ZAVChannel::ChangedEventHandler>(
            [this](ZAVChannel* sender, ZAVEventArgs& args) {
                // Recorded last, so that a test that sees the kind also sees what the hook did.
                const int32_t kind = args.Kind;
                auto record = [&] {
                    std::lock_guard<std::mutex> lock(kindsLock_);
                    kinds_.push_back(kind);
                };
                // A throwing hook still leaves its kind in the list, and the exception goes on to
                // whoever raised the event.
                try {
                    if (onChanged_) {
                        onChanged_(sender, args);
                    }
                } catch (...) {
                    record();
                    throw;
                }
                record();
            });
        if (subscribe) {
            channel_->add_Changed(handler_);
        }
    }

    /// A fresh channel and connection for the next case of a table.
    void Rebuild(ZAVFrameType type = ZAVFrameType::Metadata, int peerReceiveBuffer = 0) {
        if (channel_) {
            channel_->Dispose();
        }
        channel_.reset();
        {
            std::lock_guard<std::mutex> lock(kindsLock_);
            kinds_.clear();
        }
        onChanged_ = nullptr;
        Build(type, true, peerReceiveBuffer);
    }

    // The handler uses members declared after channel_, which are destroyed before it, so the
    // channel is disposed while they still exist.
    void TearDown() override {
        if (channel_) {
            channel_->Dispose();
        }
    }

    std::vector<int32_t> Kinds() {
        std::lock_guard<std::mutex> lock(kindsLock_);
        return kinds_;
    }
    int CountKind(int32_t kind) {
        int n = 0;
        for (auto k : Kinds()) {
            n += k == kind ? 1 : 0;
        }
        return n;
    }
    bool WaitKind(int32_t kind, int count = 1) {
        return WaitUntil([&] { return CountKind(kind) >= count; });
    }
    bool WaitQueued(int32_t count) {
        return WaitUntil([&] { return channel_->ReadyMetadataCount() >= count; });
    }
    /// A window, generous for a loaded or sanitized run, in which no Changed event may come.
    /// Nothing but the absence of an event over time shows silence.
    void ExpectQuiet() {
        const auto before = Kinds().size();
        std::this_thread::sleep_for(QuietPeriod);
        EXPECT_EQ(Kinds().size(), before)
            << "an event came within the quiet period of " << QuietPeriod.count() << " ms";
    }

    /// Silent over the quiet period, and still open: a frame the channel sends reaches the peer.
    void ExpectQuietAndOpen() {
        ExpectQuiet();
        EXPECT_FALSE(channel_->SocketClosed());
        ZAVMetadata ping(0, "<StillOpen/>", nullptr);
        EXPECT_GT(channel_->Send(ping), 0) << "the channel refused to send";
        const Bytes expected = MetaFrame("<StillOpen/>");
        EXPECT_EQ(conn_.peer.Read(expected.size()), expected)
            << "the peer on fd " << conn_.peer.Fd() << " got nothing: the connection is not open";
    }

    static constexpr std::chrono::milliseconds QuietPeriod{500};

    std::vector<std::string> Drain() {
        std::vector<std::string> out;
        while (auto record = channel_->ReceiveMetadata()) {
            out.push_back(record->XML);
        }
        return out;
    }

    Connection conn_;
    ZAVEventPtr metadataEvent_;
    ZAVEventPtr frameEvent_;
    ZAVChannelPtr channel_;
    ZAVChannel::ChangedEventHandlerPtr handler_;
    std::function<void(ZAVChannel*, ZAVEventArgs&)> onChanged_;
    std::mutex kindsLock_;
    std::vector<int32_t> kinds_; // guarded by kindsLock_
};

} // namespace zav::channeltest
