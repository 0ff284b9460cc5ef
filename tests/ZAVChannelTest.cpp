/*
 * Checks what a ZAVChannel does with the texts it receives and how it sends: commands change its
 * state and raise events, other texts go into a bounded queue, and outgoing frames pass through a
 * limited set of operations and a bounded backlog. The tests play the peer with raw bytes, wait
 * for a queued text or an event, and then read the channel's state. Events are recorded as
 * numbers, 1 for a tally change, 2 for a disconnect, 3 for a redirect and 4 for a metadata
 * subscription. On the sending side the result of Send is the length of the accepted frame, or 0
 * when it is refused, and the peer reads back the exact bytes.
 */
#include "ZAVChannel.h"

#include "ZAVChannelTestFixture.h"
#include "ZAVEncodedFrame.h"

#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <atomic>
#include <thread>

namespace zav {
namespace {

using namespace channeltest;

// Not a command, so it is queued. Sent last, it shows on arrival that the commands before it have
// been applied.
constexpr std::string_view kSync = "<Sync />";

// ---------------------------------------------------------------------------------------------
// Commands: what each text does to the connection, and which texts are queued.

struct CommandCase {
    const char* name;
    // Sent in this order, each as a metadata frame of its own, in a single write.
    std::vector<std::string> texts;
    // The bits left set at the end: 1 for metadata, 2 for video, 4 for audio, so video followed by
    // metadata gives 3.
    int32_t subscriptions;
    bool preview;
    // The last tally stored, preview first and program second. From {0, 0}, preview and program
    // gives {1, 1} and an event, the same again gives none, and program alone gives {0, 1} and a
    // second event.
    ZAVTally tally;
    // Settings are recognised by how the text begins and are never queued. A value such as "high"
    // or "100" leaves the quality as it was, so Medium followed by these stays Medium, and a text
    // that is not well formed leaves it at Default.
    ZAVQuality quality;
    // Texts the reader gets, without the sync text. Info is both applied and queued, while
    // subscriptions, tallies, preview, settings and redirects are consumed. An empty text is
    // queued like any other.
    std::vector<std::string> queued;
    // Events in the order raised. A metadata subscription raises 4 the first time only; video,
    // audio, preview and quality raise nothing.
    std::vector<int32_t> kinds;
};

std::string S(std::string_view v) {
    return std::string(v);
}

// The byte order mark in UTF-8. If decoding stripped it, the text behind it would turn into a
// command.
const std::string kBom = "\xEF\xBB\xBF";

std::vector<CommandCase> CommandCases() {
    // Subscriptions are compared as exact texts, not as XML. A second blank, lower case, single
    // quotes, a missing blank before the slash and "True" each make an ordinary text that is
    // queued and subscribes to nothing.
    const std::string badSubscribe1 = R"(<ZAVSubscribe  Metadata="true" />)";
    const std::string badSubscribe2 = R"(<zavsubscribe Metadata="true" />)";
    const std::string badSubscribe3 = R"(<ZAVSubscribe Metadata='true' />)";
    const std::string badSubscribe4 = R"(<ZAVSubscribe Metadata="true"/>)";
    const std::string badSubscribe5 = R"(<ZAVSubscribe Metadata="True" />)";
    const std::string tallyReordered = R"(<ZAVTally Program=="true" Preview="true" />)";
    const std::string info = R"(<ZAVInfo ProductName="Cam" Manufacturer="Acme" Version="2" />)";
    const std::string other = R"(<ZAVAddress><Name>x</Name></ZAVAddress>)";
    return {
        {"VideoThenMetadata",
         {S(ZAVCommands::SubscribeVideo), S(ZAVCommands::SubscribeMetadata)},
         3,
         false,
         {},
         ZAVQuality::Default,
         {},
         {4}},
        {"MetadataTwiceRaisesOnce",
         {S(ZAVCommands::SubscribeMetadata), S(ZAVCommands::SubscribeMetadata)},
         1,
         false,
         {},
         ZAVQuality::Default,
         {},
         {4}},
        {"Audio", {S(ZAVCommands::SubscribeAudio)}, 4, false, {}, ZAVQuality::Default, {}, {}},
        {"SubscribeSpacingCaseQuotesAreTexts",
         {badSubscribe1, badSubscribe2, badSubscribe3, badSubscribe4, badSubscribe5},
         0,
         false,
         {},
         ZAVQuality::Default,
         {badSubscribe1, badSubscribe2, badSubscribe3, badSubscribe4, badSubscribe5},
         {}},
        {"ByteOrderMarkIsText",
         {kBom + S(ZAVCommands::SubscribeMetadata)},
         0,
         false,
         {},
         ZAVQuality::Default,
         {kBom + S(ZAVCommands::SubscribeMetadata)},
         {}},
        {"TrailingBlankIsText",
         {S(ZAVCommands::SubscribeMetadata) + " "},
         0,
         false,
         {},
         ZAVQuality::Default,
         {S(ZAVCommands::SubscribeMetadata) + " "},
         {}},
        {"TallyChangesOnlyWhenDifferent",
         {S(ZAVCommands::TallyPreviewProgram), S(ZAVCommands::TallyPreviewProgram),
          S(ZAVCommands::TallyProgram)},
         0,
         false,
         {0, 1},
         ZAVQuality::Default,
         {},
         {1, 1}},
        {"TallyPreviewOnly",
         {S(ZAVCommands::TallyPreview)},
         0,
         false,
         {1, 0},
         ZAVQuality::Default,
         {},
         {1}},
        {"TallyNoneEqualToStoredRaisesNothing",
         {S(ZAVCommands::TallyNone)},
         0,
         false,
         {0, 0},
         ZAVQuality::Default,
         {},
         {}},
        {"TallyAttributeOrderIsText",
         {tallyReordered},
         0,
         false,
         {0, 0},
         ZAVQuality::Default,
         {tallyReordered},
         {}},
        {"PreviewFollowsLast",
         {S(ZAVCommands::PreviewOn), S(ZAVCommands::PreviewOff), S(ZAVCommands::PreviewOn)},
         0,
         true,
         {},
         ZAVQuality::Default,
         {},
         {}},
        {"QualityHigh",
         {R"(<ZAVSettings Quality="High" />)"},
         0,
         false,
         {},
         ZAVQuality::High,
         {},
         {}},
        {"QualityMediumThenLowercaseAndNumberKeepIt",
         {R"(<ZAVSettings Quality="Medium" />)", R"(<ZAVSettings Quality="high" />)",
          R"(<ZAVSettings Quality="100" />)"},
         0,
         false,
         {},
         ZAVQuality::Medium,
         {},
         {}},
        {"QualityLow",
         {R"(<ZAVSettings Quality="Low" Other="1"/>)"},
         0,
         false,
         {},
         ZAVQuality::Low,
         {},
         {}},
        {"QualityNotWellFormedIsConsumed",
         {R"(<ZAVSettings Quality="High")"},
         0,
         false,
         {},
         ZAVQuality::Default,
         {},
         {}},
        {"QualityPrefixOnOtherElementName",
         {R"(<ZAVSettings Quality="High"></ZAVSettings>)"},
         0,
         false,
         {},
         ZAVQuality::High,
         {},
         {}},
        {"InfoIsAppliedAndQueued", {info}, 0, false, {}, ZAVQuality::Default, {info}, {}},
        {"RedirectRaisesKind3NotQueued",
         {R"(<ZAVRedirect NewAddress="10.1.2.3" />)"},
         0,
         false,
         {},
         ZAVQuality::Default,
         {},
         {3}},
        {"RedirectNotWellFormedStillRaises",
         {R"(<ZAVRedirect NewAddress=)"},
         0,
         false,
         {},
         ZAVQuality::Default,
         {},
         {3}},
        {"EmptyTextQueued", {""}, 0, false, {}, ZAVQuality::Default, {""}, {}},
        {"InvalidUtf8BecomesReplacement",
         {"<A>\xFF</A>"},
         0,
         false,
         {},
         ZAVQuality::Default,
         {"<A>\xEF\xBF\xBD</A>"},
         {}},
        {"OtherTextQueued", {other}, 0, false, {}, ZAVQuality::Default, {other}, {}},
    };
}

void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

class ChannelCommandTest : public ChannelFixture,
                           public ::testing::WithParamInterface<CommandCase> {};

// Wants one record more than the case lists, for the sync text. State is read only after that
// wait; reading it earlier could catch the channel between two commands.
TEST_P(ChannelCommandTest, AppliesCommandsAndQueuesTheRest) {
    const CommandCase& c = GetParam();
    Build();
    channel_->StartReceive();
    Bytes stream;
    for (const auto& text : c.texts) {
        Append(stream, MetaFrame(text, 42));
    }
    Append(stream, MetaFrame(kSync));
    conn_.peer.Write(stream);
    ASSERT_TRUE(WaitQueued(static_cast<int32_t>(c.queued.size()) + 1));

    EXPECT_EQ(channel_->Subscriptions(), c.subscriptions);
    // The flag has to agree with bit 1 of the subscriptions, also when other bits are set.
    EXPECT_EQ(channel_->IsMetadata(), (c.subscriptions & 1) != 0);
    EXPECT_EQ(channel_->Preview(), c.preview);
    EXPECT_EQ(channel_->Tally(), c.tally);
    EXPECT_EQ(channel_->Quality(), c.quality);
    EXPECT_EQ(Kinds(), c.kinds);
    auto expected = c.queued;
    expected.push_back(S(kSync));
    EXPECT_EQ(Drain(), expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, ChannelCommandTest, ::testing::ValuesIn(CommandCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Info and redirect go out in one write, with the redirect last, so waiting for its event is
// enough to know that the info before it has been applied.
TEST_F(ChannelFixture, InfoAndRedirectAreStored) {
    Build();
    channel_->StartReceive();
    EXPECT_FALSE(channel_->SenderInfo().has_value());
    EXPECT_FALSE(channel_->RedirectAddress().has_value());
    Bytes stream = MetaFrame(R"(<ZAVInfo ProductName="Cam" Manufacturer="Acme" Version="2" />)", 7);
    Append(stream, MetaFrame(R"(<ZAVRedirect NewAddress="10.1.2.3" />)"));
    conn_.peer.Write(stream);
    ASSERT_TRUE(WaitKind(ZAVEventArgs::RedirectChanged));
    auto info = channel_->SenderInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->ProductName, "Cam");
    EXPECT_EQ(info->Manufacturer, "Acme");
    EXPECT_EQ(info->Version, "2");
    EXPECT_EQ(channel_->RedirectAddress(), "10.1.2.3");

    // Only the info was queued, so the first record carries its timestamp 7.
    auto record = channel_->ReceiveMetadata();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Timestamp, 7);
    // Every record refers to the channel's one endpoint object.
    EXPECT_EQ(record->EndPoint.get(), channel_->RemoteEndPoint().get());
}

// The tally is stored whether or not anyone listens. After the handler is added, the same tally
// again is no change, so the one event seen belongs to the change from {1, 1} to {0, 0}.
TEST_F(ChannelFixture, TallyBeforeSubscriptionIsStoredButRaisesNothing) {
    Build(ZAVFrameType::Metadata, /*subscribe=*/false);
    channel_->StartReceive();
    Bytes stream = MetaFrame(ZAVCommands::TallyPreviewProgram);
    Append(stream, MetaFrame(kSync));
    conn_.peer.Write(stream);
    // The first tally has to be applied before the handler is added; otherwise its event could
    // still reach the handler.
    ASSERT_TRUE(WaitQueued(1));
    // The extra parentheses keep the macro from splitting the braces at the comma.
    EXPECT_EQ(channel_->Tally(), (ZAVTally{1, 1}));
    channel_->add_Changed(handler_);
    Bytes again = MetaFrame(ZAVCommands::TallyPreviewProgram);
    Append(again, MetaFrame(ZAVCommands::TallyNone));
    conn_.peer.Write(again);
    ASSERT_TRUE(WaitKind(ZAVEventArgs::TallyChanged));
    EXPECT_EQ(Kinds(), std::vector<int32_t>{1});
    EXPECT_EQ(channel_->Tally(), (ZAVTally{0, 0}));
}

// Subscribing and removing go by the shared pointer, not by what the handler does. Removing the
// copy therefore leaves both subscriptions in place, and removing the second by its own pointer
// ends just that one.
TEST_F(ChannelFixture, HandlersAreRemovedByIdentity) {
    Build();
    std::atomic<int> other{0};
    auto second = std::make_shared<const ZAVChannel::ChangedEventHandler>(
        [&](ZAVChannel*, ZAVEventArgs&) { other.fetch_add(1); });
    // An equal-looking but distinct handler object is not the subscribed one.
    auto lookalike = std::make_shared<const ZAVChannel::ChangedEventHandler>(*handler_);
    channel_->add_Changed(second);
    channel_->remove_Changed(lookalike);
    channel_->remove_Changed(second);
    // Raises the event before it returns, so the results can be checked without waiting.
    channel_->UpdateTally({1, 0});
    EXPECT_EQ(Kinds(), std::vector<int32_t>{1});
    EXPECT_EQ(other.load(), 0);
}

// With room for 60 texts, texts 0 to 59 fill the queue, while text 60, the tally and text 61 are
// already received but held back, and text 62 stays in the socket. Reading 30 texts brings the
// queue to half and lets the channel go on. The 63 texts must come out in order, with the tally
// applied between 60 and 61.
TEST_F(ChannelFixture, FullQueueStopsReadingAndKeepsTheRestInStreamOrder) {
    Build();
    std::atomic<int32_t> queuedAtTally{-1};
    onChanged_ = [&](ZAVChannel* sender, ZAVEventArgs& args) {
        if (args.Kind == ZAVEventArgs::TallyChanged) {
            // Taken inside the event, because the count changes again as soon as the channel takes
            // the next text.
            queuedAtTally.store(sender->ReadyMetadataCount());
        }
    };
    channel_->StartReceive();
    // One write, so the queue fills in the middle of a receive: text 60 and the command behind
    // it find the queue full.
    auto text = [](int n) { return "<T n=\"" + std::to_string(n) + "\"/>"; };
    Bytes stream;
    for (int i = 0; i <= ZAVConstants::MaxQueuedMetadata; ++i) {
        Append(stream, MetaFrame(text(i)));
    }
    Append(stream, MetaFrame(ZAVCommands::TallyProgram));
    Append(stream, MetaFrame(text(61)));
    conn_.peer.Write(stream);
    ASSERT_TRUE(WaitQueued(ZAVConstants::MaxQueuedMetadata));

    // The channel no longer reads: what the peer writes now stays in the socket.
    const Bytes later = MetaFrame(text(62));
    conn_.peer.Write(later);
    // Bytes left unread in the socket show that no receive is posted; a channel that still read
    // would have emptied it.
    EXPECT_TRUE(WaitUntil([&] { return Unread(conn_.serverFd) >= int(later.size()); }))
        << "unread " << Unread(conn_.serverFd);
    EXPECT_EQ(channel_->ReadyMetadataCount(), ZAVConstants::MaxQueuedMetadata);
    EXPECT_EQ(CountKind(ZAVEventArgs::TallyChanged), 0) << "a command ran ahead of its text";

    // Down to half, reading resumes where it stopped: text 60 first, then the command.
    std::vector<std::string> texts;
    for (int i = 0; i < ZAVConstants::MaxQueuedMetadata / 2; ++i) {
        auto record = channel_->ReceiveMetadata();
        ASSERT_TRUE(record);
        texts.push_back(record->XML);
    }
    ASSERT_TRUE(WaitKind(ZAVEventArgs::TallyChanged));
    // At half the queue holds 30. Text 60 is queued first and makes 31, and only then is the tally
    // applied; 30 here would mean that the command had overtaken its text.
    EXPECT_EQ(queuedAtTally.load(), ZAVConstants::MaxQueuedMetadata / 2 + 1);
    // The condition drains the queue itself and adds to texts on each call, since text 62 has to
    // come in by a new receive and may arrive later than the rest.
    ASSERT_TRUE(WaitUntil([&] {
        for (auto record = channel_->ReceiveMetadata(); record;
             record = channel_->ReceiveMetadata()) {
            texts.push_back(record->XML);
        }
        return texts.size() >= 63;
    })) << texts.size()
        << " texts";
    ASSERT_EQ(texts.size(), 63u);
    for (int i = 0; i < 63; ++i) {
        EXPECT_EQ(texts[static_cast<std::size_t>(i)], text(i));
    }
    EXPECT_EQ(channel_->Tally(), (ZAVTally{0, 1}));
}

// Pausing again and again over one large receive must neither lose nor repeat a frame, and the
// commands between the texts still apply one by one in their places.
TEST_F(ChannelFixture, ManyPausesOverOneReceiveTakeEveryTextOnceInOrder) {
    Build();
    channel_->StartReceive();
    constexpr int count = 2000;
    Bytes stream;
    for (int i = 0; i < count; ++i) {
        Append(stream, MetaFrame("<T n=\"" + std::to_string(i) + "\"/>"));
        // True for i = 0, 97 and so on up to 1940, which makes 21 commands. They alternate between
        // program and none, starting with program, so each one changes the tally and the last,
        // number 20 counted from 0, leaves program on.
        if (i % 97 == 0) {
            Append(stream, MetaFrame((i / 97) % 2 == 0 ? ZAVCommands::TallyProgram
                                                       : ZAVCommands::TallyNone));
        }
    }
    // Written from a second thread because the channel stops reading while its queue is full.
    // Written from here, the call could block with nobody left to drain the queue.
    std::thread writer([&] { conn_.peer.Write(stream); });
    std::vector<std::string> texts;
    const bool all = WaitUntil(
        [&] {
            for (auto record = channel_->ReceiveMetadata(); record;
                 record = channel_->ReceiveMetadata()) {
                texts.push_back(record->XML);
            }
            return texts.size() >= static_cast<std::size_t>(count);
        },
        std::chrono::milliseconds(60000));
    // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable terminates the program.
    writer.join();
    ASSERT_TRUE(all) << texts.size() << " texts";
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(texts[static_cast<std::size_t>(i)], "<T n=\"" + std::to_string(i) + "\"/>");
    }
    // 21 alternating tally commands, each a change.
    EXPECT_TRUE(WaitKind(ZAVEventArgs::TallyChanged, 21));
    EXPECT_EQ(channel_->Tally(), (ZAVTally{0, 1}));
}

// A claim made before the subscription fails without using up the single claim, so the first one
// after it still succeeds.
TEST_F(ChannelFixture, ListDeliveryIsClaimedOnceAndOnlyWhenSubscribed) {
    Build();
    channel_->StartReceive();
    EXPECT_FALSE(channel_->ClaimListDelivery());
    Bytes stream = MetaFrame(ZAVCommands::SubscribeMetadata);
    conn_.peer.Write(stream);
    ASSERT_TRUE(WaitKind(ZAVEventArgs::MetadataSubscribed));
    EXPECT_TRUE(channel_->IsMetadata());
    EXPECT_TRUE(channel_->ClaimListDelivery());
    EXPECT_FALSE(channel_->ClaimListDelivery());
}

// A subscriber may claim the list from within the event, so the bit has to be set before the event
// is raised. The claim made there is the only one, and a later one from the test fails.
TEST_F(ChannelFixture, MetadataSubscribedIsRaisedAfterTheBitIsSet) {
    Build();
    bool subscribedInHandler = false;
    onChanged_ = [&](ZAVChannel* sender, ZAVEventArgs& args) {
        if (args.Kind == ZAVEventArgs::MetadataSubscribed) {
            subscribedInHandler = sender->IsMetadata() && sender->ClaimListDelivery();
        }
    };
    channel_->StartReceive();
    conn_.peer.Write(MetaFrame(ZAVCommands::SubscribeMetadata));
    ASSERT_TRUE(WaitKind(ZAVEventArgs::MetadataSubscribed));
    EXPECT_TRUE(subscribedInHandler);
    EXPECT_FALSE(channel_->ClaimListDelivery());
}

// ---------------------------------------------------------------------------------------------
// Set-up.

struct SocketOptionCase {
    const char* name;
    int level;
    int option;
    // The value getsockopt reports, which for the buffer sizes is not the value that was set.
    int expected;
};

TEST_F(ChannelFixture, ConstructionSetsTheSocketOptions) {
    Build();
    // The doubled buffer sizes hold only where the system's limits are no lower than the
    // constants, since the kernel caps a request before doubling it.
    const SocketOptionCase cases[] = {
        {"NoDelay", IPPROTO_TCP, TCP_NODELAY, 1},
        {"KeepAlive", SOL_SOCKET, SO_KEEPALIVE, 1},
        {"KeepIdle", IPPROTO_TCP, TCP_KEEPIDLE, ZAVConstants::KeepAliveIdleSeconds},
        {"KeepInterval", IPPROTO_TCP, TCP_KEEPINTVL, ZAVConstants::KeepAliveIntervalSeconds},
        {"KeepCount", IPPROTO_TCP, TCP_KEEPCNT, ZAVConstants::KeepAliveProbeCount},
        {"UserTimeout", IPPROTO_TCP, TCP_USER_TIMEOUT, ZAVConstants::TcpUserTimeoutMilliseconds},
        // The kernel doubles what it is given for its own bookkeeping.
        {"SendBuffer", SOL_SOCKET, SO_SNDBUF, 2 * ZAVConstants::SocketSendBufferSize},
        {"ReceiveBuffer", SOL_SOCKET, SO_RCVBUF, 2 * ZAVConstants::MetadataSocketReceiveBufferSize},
    };
    for (const auto& c : cases) {
        int value = -1;
        // The call overwrites the length, so it is set again for each option.
        socklen_t len = sizeof value;
        ASSERT_EQ(::getsockopt(conn_.serverFd, c.level, c.option, &value, &len), 0) << c.name;
        EXPECT_EQ(value, c.expected) << c.name;
    }
    EXPECT_EQ(channel_->RemoteEndPoint()->Port(), conn_.socket->RemoteEndPoint().Port());
    // Also on a metadata channel the carry buffer starts with the size of a video frame; it grows
    // only when a longer tail has to be moved.
    EXPECT_EQ(channel_->CarryCapacity(), ZAVConstants::VideoFrameSize);
}

// ---------------------------------------------------------------------------------------------
// Sending.

ZAVFrame FrameOf(const std::string& text) {
    return ZAVFrame(ZAVFrameType::Metadata, ZAVBuffer::FromMetadata(text));
}

TEST_F(ChannelFixture, SendWritesTheWholeFrame) {
    Build();
    // Eight different timestamp bytes, so that a wrong byte order or a truncated value shows. The
    // length is 16 header bytes and 3 of text, 19 in all.
    ZAVMetadata record(0x0102030405060708LL, "abc", nullptr);
    EXPECT_EQ(channel_->Send(record), 19);
    Bytes expected = MetaFrame("abc", 0x0102030405060708LL);
    EXPECT_EQ(conn_.peer.Read(expected.size()), expected);
}

// Preview mode must not shorten metadata: the 43 characters of the text and the 16 header bytes
// arrive as 59.
TEST_F(ChannelFixture, MetadataTextsGoWholeInPreviewMode) {
    Build();
    channel_->StartReceive();
    Bytes stream = MetaFrame(ZAVCommands::PreviewOn);
    Append(stream, MetaFrame(kSync));
    conn_.peer.Write(stream);
    // The sync text shows that the preview command has been applied; without the wait the send
    // could still run in normal mode.
    ASSERT_TRUE(WaitQueued(1));
    ASSERT_TRUE(channel_->Preview());
    const std::string text = R"(<ZAVTally Preview="true" Program=="true" />)";
    ZAVMetadata record(5, text, nullptr);
    EXPECT_EQ(channel_->Send(record), static_cast<int32_t>(16 + text.size()));
    Bytes expected = MetaFrame(text, 5);
    EXPECT_EQ(conn_.peer.Read(expected.size()), expected);
}

// A video frame is refused with 0 until the peer has subscribed to video. The accepted one has 16
// bytes of header, 32 of extended header and 7 of payload, 55 in all, so the payload starts at
// offset 48. As these are the first bytes the peer reads, the refused frame has left nothing on
// the wire.
TEST_F(ChannelFixture, MediaFramesNeedTheirSubscription) {
    Build();
    ZAVFrame video(ZAVFrameType::Video, ZAVBuffer::FromMetadata("payload"));
    EXPECT_EQ(channel_->Send(video), 0);
    channel_->StartReceive();
    conn_.peer.Write(MetaFrame(ZAVCommands::SubscribeVideo));
    // Polls the bits because a video subscription raises no event to wait for.
    ASSERT_TRUE(WaitUntil([&] { return channel_->Subscriptions() == 2; }));
    ZAVFrame video2(ZAVFrameType::Video, ZAVBuffer::FromMetadata("payload"));
    EXPECT_EQ(channel_->Send(video2), 16 + 32 + 7);
    Bytes wire = conn_.peer.Read(16 + 32 + 7);
    ASSERT_EQ(wire.size(), 55u);
    EXPECT_EQ(wire[1], 2);
    EXPECT_EQ(std::string(wire.begin() + 48, wire.end()), "payload");
}

TEST_F(ChannelFixture, SendRefusesLongFramesAndQueuesWhenEveryOperationIsInFlight) {
    // A peer that does not read: the first, largest frame stays in flight, every later one
    // queues behind it, and what finds no free operation waits in the backlog.
    Build(ZAVFrameType::Metadata, true, /*peerReceiveBuffer=*/4096);
    const int32_t largest = ZAVConstants::MaxFrameLength;
    // With its header this is one byte above the longest frame allowed; the next frame is exactly
    // at the limit and has to be accepted.
    ZAVFrame tooLong = FrameOf(std::string(static_cast<std::size_t>(largest - 16 + 1), 'y'));
    EXPECT_EQ(channel_->Send(tooLong), 0);

    ZAVFrame exact = FrameOf(std::string(static_cast<std::size_t>(largest - 16), 'x'));
    ASSERT_EQ(channel_->Send(exact), largest);
    // Three times the size of the pool, so that most of the sends find no free operation while the
    // first frame blocks the connection.
    const int waiting = 3 * ZAVConstants::SmallPoolCount;
    for (int i = 1; i < waiting; ++i) {
        ZAVMetadata record(i, "<M n=\"" + std::to_string(i) + "\"/>", nullptr);
        // A positive result means accepted, not sent: a frame that waits in the backlog is
        // reported with its length as well.
        ASSERT_GT(channel_->Send(record), 0) << "send " << i;
    }

    // Everything arrives whole and in order, those that waited for an operation included.
    Bytes head = conn_.peer.Read(16);
    // The first frame carries timestamp 0 and the later ones 1, 2 and so on, so a frame that is
    // lost, repeated or out of place shows at its number.
    ASSERT_EQ(head, Header(1, 1, 0, largest - 16));
    Bytes body = conn_.peer.Read(static_cast<std::size_t>(largest - 16));
    ASSERT_EQ(body.size(), static_cast<std::size_t>(largest - 16));
    for (int i = 1; i < waiting; ++i) {
        Bytes expected = MetaFrame("<M n=\"" + std::to_string(i) + "\"/>", i);
        ASSERT_EQ(conn_.peer.Read(expected.size()), expected) << "frame " << i;
    }
    // Sent after everything has been read, to show that the channel still sends normally once the
    // backlog has emptied.
    ZAVMetadata probe(0, "<P/>", nullptr);
    ASSERT_GT(channel_->Send(probe), 0);
    Bytes probeBytes = MetaFrame("<P/>");
    EXPECT_EQ(conn_.peer.Read(probeBytes.size()), probeBytes);
    // Running out of operations does not by itself make a slow consumer; only passing the bound of
    // the backlog does.
    EXPECT_FALSE(channel_->EndedAsSlowConsumer());
}

TEST_F(ChannelFixture, PeerThatLetsTheBacklogPassItsBoundIsEndedOnceAndVisibly) {
    // The shared frame (one encoding for many receivers) and the frame encoded per send take
    // the same road into the backlog.
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared frames" : "frames encoded per send");
        Rebuild(ZAVFrameType::Metadata, /*peerReceiveBuffer=*/4096);
        channel_->StartReceive();
        const auto mark = TestLog::Mark();
        const std::string text(60000, 'z');
        const ZAVMetadata record(0, text, nullptr);
        // Encoded once and sent again and again, so a send must leave the shared bytes as they
        // are.
        const ZAVEncodedFramePtr encoded = ZAVEncodedFrame::FromMetadata(record);
        int64_t accepted = 0;
        int32_t result = 0;
        // Far more than the socket buffers, the pool and the bound hold together.
        const int64_t most = 4 * ZAVConstants::SendBacklogBound;
        // Limited to four times the bound, so that the test ends with a message even if the
        // backlog is never refused.
        while (accepted < most) {
            result = shared ? channel_->Send(encoded) : channel_->Send(record);
            if (result == 0) {
                break;
            }
            accepted += result;
        }
        ASSERT_EQ(result, 0) << "the backlog never reached its bound after " << accepted;
        // The accepted bytes include those held by the socket buffers and the operations, so the
        // total cannot be below the bound when the end comes at the right point.
        EXPECT_GE(accepted, ZAVConstants::SendBacklogBound) << "ended before the bound";
        EXPECT_TRUE(channel_->EndedAsSlowConsumer());
        EXPECT_TRUE(channel_->SocketClosed());
        // The loss is reported as for any lost connection, once.
        ASSERT_TRUE(WaitKind(ZAVEventArgs::Disconnected));
        EXPECT_EQ(channel_->Send(record), 0) << "sending goes on after the end";
        EXPECT_EQ(channel_->Send(encoded), 0) << "sending goes on after the end";
        const auto lines = TestLog::Messages(mark, "ZAVChannel.Send");
        // One line for the loss, although two more sends were refused after it; those return 0
        // without logging.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "Slow Consumer: " + channel_->RemoteEndPoint()->ToString() +
                                ", more than " + std::to_string(ZAVConstants::SendBacklogBound) +
                                " bytes waiting to be sent; connection closed");
        EXPECT_EQ(CountKind(ZAVEventArgs::Disconnected), 1);
    }
}

// The pool is gone through once and one send more. If a failed send kept its operation, the pool
// would run dry and the good frame at the end would find none.
TEST_F(ChannelFixture, FailedSendGivesItsOperationBackAndLogs) {
    Build();
    const auto mark = TestLog::Mark();
    // A frame whose header announces more bytes than its payload holds fails while it is
    // written into the operation, after the operation was taken from the pool.
    for (int i = 0; i < ZAVConstants::SmallPoolCount + 1; ++i) {
        ZAVFrame broken = FrameOf("abc");
        // The payload holds 3 bytes, so copying the announced 500 cannot succeed.
        broken.DataLength = 500;
        ASSERT_EQ(channel_->Send(broken), 0);
    }
    ZAVMetadata record(0, "<Ok/>", nullptr);
    EXPECT_EQ(channel_->Send(record), 21);
    Bytes expected = MetaFrame("<Ok/>");
    // The good frame, 16 bytes of header and 5 of text, is the first thing the peer reads, so no
    // part of the broken frames has been sent.
    EXPECT_EQ(conn_.peer.Read(expected.size()), expected);
    EXPECT_EQ(TestLog::Messages(mark, "ZAVChannel.Send").size(),
              static_cast<std::size_t>(ZAVConstants::SmallPoolCount + 1));
}

// Disposal also gives up what was queued: the text had arrived, yet reading afterwards returns
// null. The peer sees the end of the connection, but no event is raised, because the owner closed
// it.
TEST_F(ChannelFixture, DisposedChannelRefusesAndGivesNothing) {
    Build();
    channel_->StartReceive();
    conn_.peer.Write(MetaFrame("<Queued/>"));
    ASSERT_TRUE(WaitQueued(1));
    channel_->Dispose();
    ZAVMetadata record(0, "<Late/>", nullptr);
    EXPECT_EQ(channel_->Send(record), 0);
    EXPECT_EQ(channel_->ReceiveMetadata(), nullptr);
    EXPECT_TRUE(channel_->SocketClosed());
    EXPECT_TRUE(conn_.peer.SeesEnd());
    // Posting after disposal does nothing, then or later.
    channel_->StartReceive();
    // Leaves time for a receive that was posted after all to show itself by an event or a log
    // line.
    ExpectQuiet();
    EXPECT_TRUE(Kinds().empty());
}

} // namespace
} // namespace zav
