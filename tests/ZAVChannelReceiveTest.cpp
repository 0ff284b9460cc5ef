/*
 * Drives the receiving side of a ZAVChannel over a connection whose peer end the test holds, from
 * cutting the byte stream into frames to the loss or disposal of the connection. A test builds the
 * channel with Build or Rebuild, starts its receive, makes the peer write or end the connection,
 * and waits with helpers such as WaitQueued or WaitKind, because receives complete in their own
 * time. It then compares the queued texts, the recorded event kinds and the log. Tests that walk a
 * table in one body call Rebuild for each case, and those that check the log take a new TestLog
 * mark, so that a case sees only its own lines.
 */
#include "ZAVChannel.h"

#include "ZAVChannelTestFixture.h"

#include <gtest/gtest.h>

namespace zav {
namespace {

using namespace channeltest;

// A text that is no command and so lands in the metadata queue. Frames are taken in stream order,
// so once it is queued the frames written before it have been handled, including those that leave
// no trace of their own.
constexpr std::string_view kSync = "<Sync />";

// ---------------------------------------------------------------------------------------------
// Cutting: however the stream is split into receives, every frame is handed on once, in order.

struct CutCase {
    const char* name;
    // What the peer writes, one element per write; a frame may span several of them.
    std::vector<Bytes> chunks;
    // Expected records as text, an at sign and the timestamp, without the closing sync text.
    std::vector<std::string> queued;
};

// Cuts the stream at the given offsets, with its end added as the last cut, which is why cuts is
// taken by value. Offsets have to ascend and stay within the stream, as each piece runs from the
// previous cut to the next. A 22-byte stream with cuts {1, 2, 3, 15, 16} gives pieces of 1, 1, 1,
// 12, 1 and 6 bytes.
std::vector<Bytes> Split(const Bytes& stream, std::vector<std::size_t> cuts) {
    std::vector<Bytes> out;
    std::size_t from = 0;
    cuts.push_back(stream.size());
    for (auto to : cuts) {
        out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(from),
                         stream.begin() + static_cast<std::ptrdiff_t>(to));
        from = to;
    }
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        Append(out, p);
    }
    return out;
}

std::vector<CutCase> CutCases() {
    // Distinct timestamps, so that a header assembled from the wrong bytes shows.
    const Bytes one = MetaFrame("<One/>", 1);
    const Bytes two = MetaFrame("<Two/>", 2);
    const Bytes three = MetaFrame("<Three/>", 3);
    // A metadata channel has to skip the whole video frame, payload included; if it skipped only
    // the header, payload bytes would be taken for the next header.
    const Bytes video = VideoFrame(100);
    const Bytes all = Concat({one, two, three});
    // A header is 16 bytes, so the first frame is 22 bytes long: a cut at 10 falls in its header,
    // one at 18 two bytes into its payload. With frames of 22, 22 and 24 bytes, cuts at 20 and 25
    // give a middle piece that holds the last two bytes of one frame and the first three of the
    // next header.
    return {
        {"SplitInsideHeader", Split(one, {10}), {"<One/>@1"}},
        {"SplitInsidePayload", Split(one, {18}), {"<One/>@1"}},
        {"ByteByByteHeader", Split(one, {1, 2, 3, 15, 16}), {"<One/>@1"}},
        {"TwoFramesAndTenBytesOfAThird",
         Split(all, {one.size() + two.size() + 10}),
         {"<One/>@1", "<Two/>@2", "<Three/>@3"}},
        {"TailOfOneFrameAndHeadOfNext",
         Split(all, {one.size() - 2, one.size() + 3}),
         {"<One/>@1", "<Two/>@2", "<Three/>@3"}},
        {"VideoOnMetadataChannelIsDroppedInFull",
         Split(Concat({video, one, video, two}), {20, video.size() + 5}),
         {"<One/>@1", "<Two/>@2"}},
    };
}

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

// Takes the parameter through WithParamInterface because the fixture is already a test class;
// TestWithParam would bring in a second Test base.
class ChannelCutTest : public ChannelFixture, public ::testing::WithParamInterface<CutCase> {};

TEST_P(ChannelCutTest, HandsOnEveryFrameOnceInOrder) {
    const CutCase& c = GetParam();
    Build();
    channel_->StartReceive();
    auto chunks = c.chunks;
    chunks.push_back(MetaFrame(kSync));
    WriteChunks(conn_, chunks);
    ASSERT_TRUE(WaitQueued(static_cast<int32_t>(c.queued.size()) + 1));
    auto expected = c.queued;
    expected.push_back(std::string(kSync) + "@0");
    std::vector<std::string> got;
    while (auto record = channel_->ReceiveMetadata()) {
        got.push_back(record->XML + "@" + std::to_string(record->Timestamp));
    }
    EXPECT_EQ(got, expected);
    // Video dropped by a metadata channel must not take a place among the ready frames, raise an
    // event or close the socket.
    EXPECT_EQ(channel_->ReadyFrameCount(), 0);
    EXPECT_TRUE(Kinds().empty());
    EXPECT_FALSE(channel_->SocketClosed());
}

// The case names become part of the test names, so they have to be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Streams, ChannelCutTest, ::testing::ValuesIn(CutCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelFixture, VideoChannelQueuesAllButTheLastFreeFrame) {
    Build(ZAVFrameType::Video);
    channel_->StartReceive();
    Bytes stream;
    for (int i = 0; i < 6; ++i) {
        Append(stream, VideoFrame(64));
    }
    // Metadata is queued on a video channel too, so the sync text can mark the end of the video
    // here.
    Append(stream, MetaFrame(kSync));
    conn_.peer.Write(stream);
    ASSERT_TRUE(WaitQueued(1));
    EXPECT_EQ(channel_->ReadyFrameCount(), ZAVConstants::VideoFramePoolCount - 1);
    EXPECT_TRUE(frameEvent_->IsSet());
}

// The first write is a 20-byte frame and 70000 bytes of an 80016-byte one. Once the short frame is
// taken, those 70000 bytes are the tail to carry over, and the capacity becomes exactly that. The
// later tail of 100 bytes must not shrink it.
TEST_F(ChannelFixture, CarryBufferGrowsToTheLongestTailMoved) {
    Build();
    // Both pieces are on the socket before the first receive, so they arrive as one; the
    // socket's buffer is widened so that the kernel holds them all.
    int wide = 1 << 20;
    // The kernel may cap the wanted size at its own limit; what matters is that the 70020 bytes of
    // the first write fit.
    ASSERT_EQ(::setsockopt(conn_.serverFd, SOL_SOCKET, SO_RCVBUF, &wide, sizeof wide), 0);
    const Bytes big = MetaFrame(std::string(80000, 'b'));
    Bytes first = MetaFrame("<A/>");
    first.insert(first.end(), big.begin(), big.begin() + 70000);
    conn_.peer.Write(first);
    ASSERT_TRUE(
        WaitUntil([&] { return Unread(conn_.serverFd) == static_cast<int>(first.size()); }));
    // Started only now: a receive running during the write could get just a part of it, and the
    // capacity would then depend on how the bytes happened to arrive.
    channel_->StartReceive();
    ASSERT_TRUE(WaitQueued(1));
    EXPECT_EQ(channel_->CarryCapacity(), 70000);

    Bytes rest(big.begin() + 70000, big.end());
    Append(rest, MetaFrame("<B/>"));
    Append(rest, Bytes(100, 0)); // the start of a header: a short tail
    WriteChunks(conn_, {rest});
    // Nothing has been drained yet, so the first text still counts: it, the 80000-byte text and
    // the last short one make three.
    ASSERT_TRUE(WaitQueued(3));
    EXPECT_EQ(channel_->CarryCapacity(), 70000);
    auto texts = Drain();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1].size(), 80000u);
    EXPECT_EQ(texts[2], "<B/>");
}

// ---------------------------------------------------------------------------------------------
// Frames of a type the transport does not know end the connection.

struct TypeNameCase {
    uint8_t type;
    // The type as the log prints it. The bits 1, 2 and 4 are named and joined, so 3 gives
    // "Metadata, Video"; a value with any other bit is printed wholly as a number, so 9 is "9"
    // although it contains bit 1.
    const char* name;
};

TEST_F(ChannelFixture, UnknownTypeEndsTheConnectionWithItsFlagName) {
    const TypeNameCase cases[] = {{0, "None"},
                                  {3, "Metadata, Video"},
                                  {5, "Metadata, Audio"},
                                  {6, "Video, Audio"},
                                  {7, "Metadata, Video, Audio"},
                                  {8, "8"},
                                  {9, "9"},
                                  {255, "255"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rebuild();
        channel_->StartReceive();
        const auto mark = TestLog::Mark();
        // A frame before the bad header in the same write is still handed on; the bad header
        // ends the connection as soon as its 16 bytes are there.
        Bytes stream = MetaFrame("<Before/>");
        // Announces 1000 payload bytes that are never sent, so a channel that waited for the whole
        // frame before looking at the type would hang here.
        Append(stream, Header(1, c.type, 0, 1000));
        conn_.peer.Write(stream);
        ASSERT_TRUE(WaitKind(ZAVEventArgs::Disconnected));
        EXPECT_EQ(Kinds(), std::vector<int32_t>{2});
        EXPECT_TRUE(channel_->SocketClosed());
        // The end of the connection does not empty the queue: a text taken before it can still be
        // read.
        EXPECT_EQ(Drain(), std::vector<std::string>{"<Before/>"});
        EXPECT_EQ(TestLog::Messages(mark, "ZAVReceive"),
                  std::vector<std::string>{
                      std::string("ProtocolFailure: Invalid packet or unsupported frame type: ") +
                      c.name});
        EXPECT_TRUE(TestLog::Messages(mark, "ZAVChannel.Receive").empty());
        EXPECT_TRUE(conn_.peer.SeesEnd());
    }
}

// ---------------------------------------------------------------------------------------------
// The size limit: bytes that never become a frame stay until the buffer is full.

struct StuckCase {
    const char* name;
    // The 16 header bytes; the test pads them with filler up to the size of the buffer.
    Bytes head;
};

TEST_F(ChannelFixture, BytesThatNeverBecomeAFrameEndTheConnectionOnceTheBufferIsFull) {
    const int32_t size = ZAVConstants::ReceiveBufferSize;
    // The second length makes a frame of size + 1 bytes with its header, the smallest that cannot
    // fit. The third, 0x7FFFFFF0 plus 16, is 2^31, one more than an int32_t holds, so a sum that
    // wrapped would look negative and not too long.
    const StuckCase cases[] = {
        {"VersionTwo", Header(2, 1, 0, 10)},
        {"OneByteLongerThanTheBuffer", Header(1, 1, 0, size - 16 + 1)},
        {"LongerThanAnyFrame", Header(1, 1, 0, 0x7FFFFFF0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rebuild();
        channel_->StartReceive();
        const auto mark = TestLog::Mark();
        Bytes fill = c.head;
        fill.resize(static_cast<std::size_t>(size) - 1, 'f');
        WriteChunks(conn_, {fill});
        // One byte short of full, and full: still open and silent.
        ExpectQuietAndOpen();
        WriteChunks(conn_, {Bytes{'f'}});
        ExpectQuietAndOpen();
        EXPECT_TRUE(Kinds().empty());
        // Full: the next byte from the peer ends the connection as lost.
        conn_.peer.Write(Bytes{'g'});
        ASSERT_TRUE(WaitKind(ZAVEventArgs::Disconnected));
        EXPECT_EQ(Kinds(), std::vector<int32_t>{2});
        // The same line as for an orderly close by the peer, unlike an unknown type, which is
        // logged under ZAVReceive.
        EXPECT_EQ(TestLog::Messages(mark, "ZAVChannel.Receive"),
                  std::vector<std::string>{"SocketClosing: Success,0"});
        EXPECT_TRUE(TestLog::Messages(mark, "ZAVReceive").empty());
        EXPECT_EQ(channel_->ReadyMetadataCount(), 0);
    }
}

// The counterpart of the stuck length one byte above: 16 header bytes and size - 16 of text fill
// the buffer completely and still form a frame. The sync text afterwards shows that the full
// buffer can be used again.
TEST_F(ChannelFixture, FrameOfExactlyTheBufferSizeIsTaken) {
    Build();
    channel_->StartReceive();
    const std::string text(static_cast<std::size_t>(ZAVConstants::ReceiveBufferSize - 16), 't');
    conn_.peer.Write(MetaFrame(text));
    ASSERT_TRUE(WaitQueued(1));
    auto texts = Drain();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], text);
    conn_.peer.Write(MetaFrame(kSync));
    ASSERT_TRUE(WaitQueued(1));
    EXPECT_TRUE(Kinds().empty());
}

// ---------------------------------------------------------------------------------------------
// Lost connections and failures caught in a turn.

struct EndCase {
    const char* name;
    std::function<void(ChannelFixture&, Connection&)> end;
    // The socket error and a byte count, as logged when the connection is lost.
    std::string message;
};

TEST_F(ChannelFixture, PeerEndingTheConnectionIsReportedOnce) {
    const EndCase cases[] = {
        {"OrderlyClose", [](ChannelFixture&, Connection& c) { c.peer.ShutdownWrite(); },
         "SocketClosing: Success,0"},
        {"Reset", [](ChannelFixture&, Connection& c) { c.peer.Reset(); },
         "SocketClosing: ConnectionReset,0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rebuild();
        channel_->StartReceive();
        const auto mark = TestLog::Mark();
        conn_.peer.Write(MetaFrame("<Last/>"));
        // The text has to be taken before the peer ends: a reset can discard bytes that were
        // received but not yet read.
        ASSERT_TRUE(WaitQueued(1));
        c.end(*this, conn_);
        ASSERT_TRUE(WaitKind(ZAVEventArgs::Disconnected));
        EXPECT_TRUE(channel_->SocketClosed());
        EXPECT_EQ(TestLog::Messages(mark, "ZAVChannel.Receive"),
                  std::vector<std::string>{c.message});
        EXPECT_EQ(Kinds(), std::vector<int32_t>{2});
    }
}

struct TurnFailureCase {
    const char* name;
    Bytes stream;
    bool handlerFails;
    // The exact log line, or empty where only its presence is checked and that it is not the line
    // of a lost connection.
    std::string message;
};

// A failure at the top of a turn ends the connection as lost instead of leaving it listed and
// unread: one log line with the failure, the socket closed, Changed raised once with kind 2.
TEST_F(ChannelFixture, FailureInATurnEndsTheConnection) {
    // The first length is below zero. The second, 8, is less than the 32 bytes of extended header
    // that a video frame carries before its payload. The third stream is well formed, and the
    // failure comes from the subscriber.
    const TurnFailureCase cases[] = {
        {"NegativeDataLength", Header(1, 1, 0, -1), false, ""},
        {"VideoShorterThanItsExtendedHeader", Concat({Header(1, 2, 0, 8), Bytes(40, 0)}), false,
         ""},
        {"HandlerFails", MetaFrame(ZAVCommands::TallyProgram), true,
         "InvalidOperation: handler failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rebuild();
        onChanged_ = [&](ZAVChannel*, ZAVEventArgs& args) {
            // Throws for the tally only, so that the Disconnected event that follows can still be
            // delivered.
            if (c.handlerFails && args.Kind == ZAVEventArgs::TallyChanged) {
                throw ZAVInvalidOperationException("handler failed");
            }
        };
        channel_->StartReceive();
        const auto mark = TestLog::Mark();
        Bytes stream = MetaFrame("<Before/>");
        Append(stream, c.stream);
        conn_.peer.Write(stream);
        ASSERT_TRUE(WaitKind(ZAVEventArgs::Disconnected));
        // Counted by kind because the handler case raises TallyChanged as well.
        EXPECT_EQ(CountKind(ZAVEventArgs::Disconnected), 1);
        EXPECT_TRUE(channel_->SocketClosed());
        EXPECT_TRUE(conn_.peer.SeesEnd());
        auto messages = TestLog::Messages(mark, "ZAVChannel.Receive");
        ASSERT_EQ(messages.size(), 1u);
        if (!c.message.empty()) {
            EXPECT_EQ(messages[0], c.message);
        }
        EXPECT_EQ(messages[0].find("SocketClosing"), std::string::npos);
        EXPECT_EQ(Drain(), std::vector<std::string>{"<Before/>"});
        // The handler refers to locals of this test, which the fixture outlives.
        onChanged_ = nullptr;
    }
}

// A socket that already found its connection broken (a send failed) still gets its receive
// posted, which completes with the error and ends the connection.
TEST_F(ChannelFixture, BrokenSocketAtStartEndsAsLost) {
    Build();
    conn_.peer.Reset();
    // No receive is running, so only a send can discover the reset. The probe is repeated because
    // the first one may still go through.
    ASSERT_TRUE(WaitUntil([&] {
        ZAVMetadata record(0, "<Probe/>", nullptr);
        channel_->Send(record);
        return !conn_.socket->Connected();
    }));
    channel_->StartReceive();
    ASSERT_TRUE(WaitKind(ZAVEventArgs::Disconnected));
    EXPECT_TRUE(channel_->SocketClosed());
}

// ---------------------------------------------------------------------------------------------
// Disposal.

struct DisposeInChangedCase {
    const char* name;
    bool endBeforeStart; // the loss is then found by a receive that completes at once
};

TEST_F(ChannelFixture, OwnerDisposesAndDropsTheChannelInsideItsOwnChangedEvent) {
    const DisposeInChangedCase cases[] = {{"PendingReceive", false},
                                          {"ReceiveCompletedAtOnce", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rebuild();
        std::atomic<bool> disposed{false};
        // Like the listener: unsubscribe, dispose and drop the only reference, on the turn's
        // thread, while the turn holds ReceiveLock.
        onChanged_ = [&](ZAVChannel* sender, ZAVEventArgs& args) {
            if (args.Kind != ZAVEventArgs::Disconnected) {
                return;
            }
            // The order matters: unsubscribing needs the channel, and the moved reference, the
            // last one the test holds in the pending case, ends with this handler. The turn that
            // called it still has to finish on a live object, and Dispose must not wait for that
            // turn.
            sender->remove_Changed(handler_);
            ZAVChannelPtr owned = std::move(channel_);
            owned->Dispose();
            disposed = owned->Disposed();
        };
        conn_.peer.Write(MetaFrame("<Queued/>"));
        if (c.endBeforeStart) {
            conn_.peer.ShutdownWrite();
            // The end must have reached the socket before the receive is posted, or the receive
            // would stay pending and repeat the other case.
            ASSERT_TRUE(WaitUntil([&] { return PeerHasClosed(conn_.serverFd); }));
            // The handler empties channel_ during this very call; without a second reference the
            // channel could be destroyed while StartReceive is still running on it.
            ZAVChannelPtr keep = channel_;
            keep->StartReceive();
            // The turns that completed at once have run, the disposal among them.
            EXPECT_TRUE(disposed.load());
        } else {
            channel_->StartReceive();
            conn_.peer.ShutdownWrite();
        }
        ASSERT_TRUE(WaitUntil([&] { return disposed.load(); }));
        EXPECT_EQ(Kinds(), std::vector<int32_t>{2});
        // The handler refers to disposed, which ends with this pass of the loop.
        onChanged_ = nullptr;
    }
}

// Closing by the owner is not a loss: the pending receive is ended by the disposal, yet it must
// neither log a line nor raise Disconnected.
TEST_F(ChannelFixture, DisposalWhileAReceiveIsPendingLogsNothing) {
    Build();
    channel_->StartReceive();
    conn_.peer.Write(MetaFrame("<Queued/>"));
    ASSERT_TRUE(WaitQueued(1));
    const auto mark = TestLog::Mark();
    channel_->Dispose();
    channel_.reset();
    EXPECT_TRUE(conn_.peer.SeesEnd());
    EXPECT_TRUE(TestLog::Messages(mark, "ZAVChannel.Receive").empty());
    EXPECT_TRUE(Kinds().empty());
}

// The pending receive must not keep the connection open once the last outside reference is gone,
// or the peer would never see the end.
TEST_F(ChannelFixture, DroppingAnUndisposedChannelClosesItsConnection) {
    Build();
    channel_->StartReceive();
    channel_.reset();
    EXPECT_TRUE(conn_.peer.SeesEnd());
}

} // namespace
} // namespace zav
