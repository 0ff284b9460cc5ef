// The server executable end to end: its console lines, its log, and the bytes it relays to
// peers that connect over loopback.

#include "ZAVE2ESupport.h"
#include "ZAVServerProcess.h"
#include "ZAVServerTest.h"
#include "ZAVTestClient.h"
#include "ZAVTestEvidence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zav {
namespace {

using namespace std::chrono_literals;

// Bounds for what must happen (generous: sanitizer builds are slow) and the quiet period after
// a sync point, in which nothing may arrive.
constexpr auto Expected = 15000ms;
constexpr auto Quiet = 300ms;

const std::string Banner1 = "ZAVDiscoveryServer";
const std::string Banner2 = "Command Line: zavdiscoveryserver port";

std::string RunningLine(const std::string& port) {
    return "Server running on port " + port + ", press CTRL+C to exit...";
}

std::string InUseLine(uint16_t port) {
    return "Socket error: cannot listen on port " + std::to_string(port) +
           ": the address is already in use.";
}

/// The most resident memory the process has held so far (VmHWM), in KiB; -1 when unknown.
long PeakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

/// True when the loopback connection between local ports a and b holds no byte in flight: the
/// sender's queue is acknowledged and the receiver's queue read by its program.
bool NothingInFlight(uint16_t a, uint16_t b) {
    std::ifstream table("/proc/net/tcp6");
    std::string line;
    int rows = 0;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto port = [](const std::string& endPoint) {
            return static_cast<uint16_t>(
                std::stoul(endPoint.substr(endPoint.find(':') + 1), nullptr, 16));
        };
        const uint16_t from = port(local);
        const uint16_t to = port(remote);
        if (state != "01" || !((from == a && to == b) || (from == b && to == a))) {
            continue;
        }
        ++rows;
        if (queues != "00000000:00000000") {
            return false;
        }
    }
    return rows == 2;
}

testing::AssertionResult IsMetadataFrame(const std::optional<ZAVTestFrame>& frame,
                                         std::string_view text) {
    if (!frame) {
        return testing::AssertionFailure() << "no frame; expected:\n" << text;
    }
    if (frame->Version != 1 || frame->Type != 1 || frame->Timestamp != 0 ||
        frame->HeaderWord != 0) {
        return testing::AssertionFailure()
               << "header version " << int(frame->Version) << " type " << int(frame->Type)
               << " timestamp " << frame->Timestamp << " word " << frame->HeaderWord;
    }
    if (frame->Payload != text) {
        return testing::AssertionFailure() << "payload:\n"
                                           << frame->Payload << "\nexpected:\n"
                                           << text;
    }
    return testing::AssertionSuccess();
}

class DiscoveryServerE2E : public ZAVServerTest {
protected:
    void TearDown() override {
        clients_.clear();
        ZAVServerTest::TearDown();
    }

    /// Starts the server with args; gives its first three console lines (fewer when it ended).
    std::vector<std::string> Launch(const std::vector<std::string>& args) {
        std::vector<std::string> lines;
        if (!server_.Start(ZAV_SERVER_PATH, args, storage_)) {
            ADD_FAILURE() << "cannot start " << ZAV_SERVER_PATH;
            return lines;
        }
        for (int i = 0; i < 3; ++i) {
            auto line = server_.ReadLine(Expected);
            if (!line) {
                break;
            }
            lines.push_back(*line);
        }
        return lines;
    }

    /// Starts the server on a free port (another if a race took it) and checks the start-up lines.
    void StartOnFreePort() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = FindFreePort();
            auto lines = Launch({std::to_string(port_)});
            if (lines.size() == 3 && lines[2] == InUseLine(port_)) {
                ASSERT_TRUE(ZAVServerProcess::ExitedWithZero(server_.WaitForExit(Expected)));
                continue;
            }
            ASSERT_EQ(lines, (std::vector<std::string>{Banner1, Banner2,
                                                       RunningLine(std::to_string(port_))}));
            logPath_ = server_.LogPath();
            return;
        }
        FAIL() << "no free port";
    }

    void ExpectLine(const std::string& expected) {
        auto line = server_.ReadLine(Expected);
        ASSERT_TRUE(line.has_value()) << "no console line; expected: " << expected;
        EXPECT_EQ(*line, expected);
    }

    /// A connection that has had its greeting and that the server reported on its console;
    /// subscribed to metadata afterwards when asked.
    ZAVTestClient& Connect(const std::string& host, bool subscribe) {
        clients_.push_back(std::make_unique<ZAVTestClient>());
        ZAVTestClient& client = *clients_.back();
        EXPECT_TRUE(client.Connect(host, port_));
        EXPECT_TRUE(IsMetadataFrame(client.ReadFrame(Expected), GreetingText));
        ExpectLine("Connected: " + client.ServerSideEndPointText());
        if (subscribe) {
            EXPECT_TRUE(client.Subscribe());
        }
        return client;
    }

    /// Announces a marker from client and waits until every observer has its relay: everything
    /// that client sent before has then been handled. The marker's lines are expected too.
    void Sync(ZAVTestClient& client, const std::vector<ZAVTestClient*>& observers) {
        const std::string name = "MARK (" + std::to_string(++markers_) + ")";
        const int port = 1000 + markers_;
        ASSERT_TRUE(client.Announce(name, port));
        ExpectChange(client, observers, name, port, false);
    }

    /// The relay of from's source at every observer, its console line and (later) its log line.
    void ExpectChange(ZAVTestClient& from, const std::vector<ZAVTestClient*>& observers,
                      const std::string& name, int port, bool removed) {
        for (auto* observer : observers) {
            EXPECT_TRUE(
                IsMetadataFrame(observer->ReadFrame(Expected),
                                RelayText(name, port, from.ServerSideAddressText(), removed)));
        }
        const std::string endPoint = from.ServerSideEndPointText();
        ExpectLine(endPoint + (removed ? " REMOVED " : " ADDED ") + name);
        expectedLog_.push_back((removed ? "Removed " : "Added ") + name + " From " + endPoint);
    }

    void ExpectQuiet(ZAVTestClient& client) {
        auto frame = client.ReadFrame(Quiet);
        EXPECT_FALSE(frame.has_value()) << "unexpected frame:\n" << frame->Payload;
    }

    /// Sends signals back to back and checks the orderly end: status 0 and no further line.
    void StopWith(const std::vector<int>& signals) {
        for (int s : signals) {
            ASSERT_TRUE(server_.Signal(s));
        }
        std::vector<std::string> last;
        auto status = server_.WaitForExit(Expected, &last);
        EXPECT_TRUE(ZAVServerProcess::ExitedWithZero(status))
            << "wait status " << status.value_or(-1);
        EXPECT_EQ(last, std::vector<std::string>{});
    }

    std::vector<std::string> RegistryLog() const {
        return LogMessagesOf(ReadLogEntries(logPath_), "ZAVDiscoveryServer");
    }

    std::string logPath_;
    std::vector<std::unique_ptr<ZAVTestClient>> clients_;
    std::vector<std::string> expectedLog_;
    int markers_ = 0;
};

// First announcements from each address family: one address, the peer's own, whatever the
// announcement listed; the announcer gets the relay too.
class FirstAnnouncement : public DiscoveryServerE2E,
                          public testing::WithParamInterface<const char*> {};

TEST_P(FirstAnnouncement, RecordsThePeerAddressAndRelaysToEverySubscriber) {
    StartOnFreePort();
    ZAVTestClient& observer = Connect("::1", true);
    Sync(observer, {&observer});
    ZAVTestClient& announcer = Connect(GetParam(), true);
    // Its subscription is in place once the list (the marker) has reached it.
    EXPECT_TRUE(
        IsMetadataFrame(announcer.ReadFrame(Expected), RelayText("MARK (1)", 1001, "::1", false)));

    ASSERT_TRUE(announcer.Announce("HOST (Cam)", 5960, {"10.9.8.7", "2001:db8::5"}));
    const std::string relay =
        RelayText("HOST (Cam)", 5960, announcer.ServerSideAddressText(), false);
    EXPECT_TRUE(IsMetadataFrame(announcer.ReadFrame(Expected), relay));
    EXPECT_TRUE(IsMetadataFrame(observer.ReadFrame(Expected), relay));
    ExpectLine(announcer.ServerSideEndPointText() + " ADDED HOST (Cam)");
    expectedLog_.push_back("Added HOST (Cam) From " + announcer.ServerSideEndPointText());

    StopWith({SIGINT});
    EXPECT_EQ(RegistryLog(), expectedLog_);
}

INSTANTIATE_TEST_SUITE_P(Families, FirstAnnouncement, testing::Values("127.0.0.1", "::1"));

// Announcements and withdrawals from two connections, step by step: what is relayed, printed
// and logged, and what changes nothing at all.
TEST_F(DiscoveryServerE2E, OwnershipOfEntries) {
    StartOnFreePort();
    ZAVTestClient& a = Connect("127.0.0.1", true);
    Sync(a, {&a});
    ZAVTestClient& b = Connect("::1", true);
    EXPECT_TRUE(IsMetadataFrame(b.ReadFrame(Expected),
                                RelayText("MARK (1)", 1001, a.ServerSideAddressText(), false)));

    const std::string addrA = a.ServerSideAddressText();
    const std::string addrB = b.ServerSideAddressText();
    const std::string epA = a.ServerSideEndPointText();
    const std::string epB = b.ServerSideEndPointText();

    struct Step {
        const char* what;
        ZAVTestClient* from;
        std::string text;
        std::string relay; // empty: nothing may be relayed, printed or logged
        std::string console;
        std::string log;
    };
    auto announce = [](std::string_view name, int port, std::vector<std::string> listed = {}) {
        return ZAVTestClient::AddressXml(name, std::to_string(port), listed, std::nullopt);
    };
    auto withdraw = [](std::string_view name, int port, std::string_view removed = "True") {
        return ZAVTestClient::AddressXml(name, std::to_string(port), {"192.0.2.99"}, removed);
    };
    const std::vector<Step> steps = {
        {"first announcement", &a, announce("HOST (Cam)", 5960, {"192.0.2.1"}),
         RelayText("HOST (Cam)", 5960, addrA, false), epA + " ADDED HOST (Cam)",
         "Added HOST (Cam) From " + epA},
        {"same source again, same connection", &a, announce("HOST (Cam)", 5960, {"192.0.2.2"}), "",
         "", ""},
        {"same source again, other connection", &b, announce("HOST (Cam)", 5960), "", "", ""},
        {"same name, other port", &a, announce("HOST (Cam)", 5961),
         RelayText("HOST (Cam)", 5961, addrA, false), epA + " ADDED HOST (Cam)",
         "Added HOST (Cam) From " + epA},
        {"name differing in case", &b, announce("host (cam)", 5960),
         RelayText("host (cam)", 5960, addrB, false), epB + " ADDED host (cam)",
         "Added host (cam) From " + epB},
        {"withdrawal by another connection", &b, withdraw("HOST (Cam)", 5960), "", "", ""},
        {"withdrawal of a source not recorded", &a, withdraw("NOBODY (Here)", 5960), "", "", ""},
        {"withdrawal with the port of no entry", &a, withdraw("HOST (Cam)", 5999), "", "", ""},
        {"withdrawal by the announcer: the stored record goes out", &a,
         withdraw("HOST (Cam)", 5960, "true"), RelayText("HOST (Cam)", 5960, addrA, true),
         epA + " REMOVED HOST (Cam)", "Removed HOST (Cam) From " + epA},
        {"withdrawal repeated", &a, withdraw("HOST (Cam)", 5960), "", "", ""},
        {"announced anew by the other connection", &b, announce("HOST (Cam)", 5960),
         RelayText("HOST (Cam)", 5960, addrB, false), epB + " ADDED HOST (Cam)",
         "Added HOST (Cam) From " + epB},
        {"the former owner cannot withdraw it", &a, withdraw("HOST (Cam)", 5960), "", "", ""},
        {"the new owner can", &b, withdraw("HOST (Cam)", 5960, "TRUE"),
         RelayText("HOST (Cam)", 5960, addrB, true), epB + " REMOVED HOST (Cam)",
         "Removed HOST (Cam) From " + epB},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.from->SendMetadata(step.text));
        if (step.relay.empty()) {
            Sync(*step.from, {&a, &b});
            continue;
        }
        EXPECT_TRUE(IsMetadataFrame(a.ReadFrame(Expected), step.relay));
        EXPECT_TRUE(IsMetadataFrame(b.ReadFrame(Expected), step.relay));
        ExpectLine(step.console);
        expectedLog_.push_back(step.log);
    }
    StopWith({SIGINT});
    EXPECT_EQ(RegistryLog(), expectedLog_);
}

// The Removed element withdraws only when its text is the word true, in any letter case, with
// nothing around it; any other text makes the element a repeated announcement.
TEST_F(DiscoveryServerE2E, RemovedTextVariants) {
    StartOnFreePort();
    ZAVTestClient& a = Connect("127.0.0.1", true);
    Sync(a, {&a});
    struct Variant {
        const char* text;
        bool withdraws;
    };
    const Variant variants[] = {{"true", true},   {"True", true}, {"TRUE", true},  {"tRuE", true},
                                {"false", false}, {"1", false},   {"", false},     {" true", false},
                                {"true ", false}, {"yes", false}, {"true1", false}};
    int n = 0;
    for (const auto& v : variants) {
        SCOPED_TRACE(std::string("Removed text \"") + v.text + "\"");
        const std::string name = "SRC (" + std::to_string(++n) + ")";
        ASSERT_TRUE(a.Announce(name, 7000));
        ExpectChange(a, {&a}, name, 7000, false);
        ASSERT_TRUE(a.Withdraw(name, 7000, v.text));
        if (v.withdraws) {
            ExpectChange(a, {&a}, name, 7000, true);
        } else {
            Sync(a, {&a});
        }
    }
    StopWith({SIGINT});
    EXPECT_EQ(RegistryLog(), expectedLog_);
}

// Texts that are no announcement: logged once, nothing else; a failure while reading one text
// does not stop the registry from handling the next.
TEST_F(DiscoveryServerE2E, TextsThatAreNoAnnouncement) {
    StartOnFreePort();
    ZAVTestClient& a = Connect("127.0.0.1", true);
    Sync(a, {&a});

    struct Case {
        const char* what;
        std::string text;
        std::string logPrefix; // the registry's log message, or its beginning when exact is false
        bool exact;
    };
    const std::vector<Case> cases = {
        {"sender information", R"(<ZAVInfo ProductName="Cam" Manufacturer="Acme" Version="1.0" />)",
         R"(Invalid XML Received: <ZAVInfo ProductName="Cam" Manufacturer="Acme" Version="1.0" />)",
         true},
        {"other element", "<ZAVOther><Name>HOST (Cam)</Name><Port>5960</Port></ZAVOther>",
         "Invalid XML Received: <ZAVOther><Name>HOST (Cam)</Name><Port>5960</Port></ZAVOther>",
         true},
        {"root in another letter case",
         "<zavaddress><Name>HOST (Cam)</Name><Port>5960</Port></zavaddress>",
         "Invalid XML Received: <zavaddress><Name>HOST (Cam)</Name><Port>5960</Port></zavaddress>",
         true},
        {"no port", "<ZAVAddress><Name>HOST (Cam)</Name></ZAVAddress>",
         "Invalid XML Received: <ZAVAddress><Name>HOST (Cam)</Name></ZAVAddress>", true},
        {"not well-formed", "<ZAVAddress><Name>HOST (Cam)</Name>",
         "Invalid XML Received: <ZAVAddress><Name>HOST (Cam)</Name>", true},
        {"not XML", "hello", "Invalid XML Received: hello", true},
        {"port not a number", ZAVTestClient::AddressXml("HOST (Cam)", "7a", {}, std::nullopt),
         "Format: ", false},
        {"port beyond 32 bits",
         ZAVTestClient::AddressXml("HOST (Cam)", "2147483648", {}, std::nullopt),
         "Overflow: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(a.SendMetadata(c.text));
        Sync(a, {&a});
    }
    StopWith({SIGINT});

    // Compare with the markers' lines in place.
    auto log = RegistryLog();
    ASSERT_EQ(log.size(), 1 + 2 * cases.size()) << testing::PrintToString(log);
    EXPECT_EQ(log[0], expectedLog_[0]);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string& message = log[1 + 2 * i];
        if (cases[i].exact) {
            EXPECT_EQ(message, cases[i].logPrefix);
        } else {
            EXPECT_EQ(message.rfind(cases[i].logPrefix, 0), 0u) << message;
            EXPECT_GT(message.size(), cases[i].logPrefix.size())
                << "the failure's message is missing";
        }
        EXPECT_EQ(log[2 + 2 * i], expectedLog_[1 + i]);
    }
    // The reader logs the text that does not parse as well, once.
    auto reader = LogMessagesOf(ReadLogEntries(logPath_), "ZAVMetadata");
    EXPECT_EQ(std::count(reader.begin(), reader.end(),
                         "Invalid XML: <ZAVAddress><Name>HOST (Cam)</Name>"),
              1);
    EXPECT_EQ(std::count(reader.begin(), reader.end(), "Invalid XML: hello"), 1);
}

// One frame of about 110 KB that declares a 20000-character entity and names it 30000 times
// in an announcement: refused like any text that does not parse, without the server holding
// more memory for it, and without holding up another peer's announcement.
TEST_F(DiscoveryServerE2E, FrameThatDeclaresAnEntityCostsNoMemoryAndNoDelay) {
    StartOnFreePort();
    ZAVTestClient& observer = Connect("::1", true);
    Sync(observer, {&observer});
    ZAVTestClient& hostile = Connect("::1", false);
    ZAVTestClient& other = Connect("::1", false);

    std::string text =
        "<!DOCTYPE ZAVAddress [<!ENTITY e \"" + std::string(20000, 'x') + "\">]><ZAVAddress><Name>";
    for (int i = 0; i < 30000; ++i) {
        text += "&e;";
    }
    text += "</Name><Port>1</Port></ZAVAddress>";
    const long before = PeakResidentKiB(server_.Pid());
    ASSERT_GT(before, 0);
    ASSERT_TRUE(hostile.SendMetadata(text));
    // The other peer announces once the server has read every byte of the frame, so that the
    // registry meets the frame first.
    const auto deadline = std::chrono::steady_clock::now() + Expected;
    while (!NothingInFlight(hostile.LocalPort(), port_)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the frame was never read";
        std::this_thread::yield();
    }
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(other.Announce("OTHER (Src)", 6000));
    const auto relay = observer.ReadFrame(Expected);
    const auto relayed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - sent);
    EXPECT_TRUE(IsMetadataFrame(
        relay, RelayText("OTHER (Src)", 6000, other.ServerSideAddressText(), false)));
    ExpectLine(other.ServerSideEndPointText() + " ADDED OTHER (Src)");
    expectedLog_.push_back("Added OTHER (Src) From " + other.ServerSideEndPointText());
    // Everything the hostile peer sent has been handled once its own marker is relayed.
    Sync(hostile, {&observer});
    const long after = PeakResidentKiB(server_.Pid());
    std::printf("%zu-byte frame: relay of another announcement %.3f ms after it (bound 100 ms); "
                "server peak resident memory %ld KiB before, %ld KiB after (bound +16384 KiB)\n",
                text.size() + 16, relayed.count() / 1000.0, before, after);
    EXPECT_LE(relayed, std::chrono::milliseconds(100));
    EXPECT_LE(after - before, 16 * 1024);

    StopWith({SIGINT});
    // The log is searched as it is: its entry reader's pattern is not made for lines this long.
    std::ifstream in(logPath_, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto count = [&log](const std::string& entry) {
        size_t n = 0;
        for (size_t at = log.find(entry); at != std::string::npos; at = log.find(entry, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count(",[ZAVDiscoveryServer],Invalid XML Received: " + text + "\n"), 1u);
    for (const auto& entry : expectedLog_) {
        EXPECT_EQ(count(",[ZAVDiscoveryServer]," + entry + "\n"), 1u) << entry;
    }
}

// A lost connection: its sources are withdrawn in the order they were added, each relayed to
// the connections that remain, then the loss is printed; other connections' sources stay.
class ConnectionLoss : public DiscoveryServerE2E, public testing::WithParamInterface<bool> {};

TEST_P(ConnectionLoss, WithdrawsThatConnectionsSourcesInOrder) {
    const bool reset = GetParam();
    StartOnFreePort();
    ZAVTestClient& keeper = Connect("::1", true);
    Sync(keeper, {&keeper});
    ZAVTestClient& lost = Connect("127.0.0.1", true);
    EXPECT_TRUE(
        IsMetadataFrame(lost.ReadFrame(Expected), RelayText("MARK (1)", 1001, "::1", false)));
    const std::string epLost = lost.ServerSideEndPointText();
    const std::string addrLost = lost.ServerSideAddressText();
    for (const char* name : {"LOST (Two)", "LOST (One)"}) {
        ASSERT_TRUE(lost.Announce(name, 5960));
        ExpectChange(lost, {&lost, &keeper}, name, 5960, false);
    }
    if (reset) {
        lost.Reset();
    } else {
        lost.Close();
    }
    for (const char* name : {"LOST (Two)", "LOST (One)"}) {
        EXPECT_TRUE(
            IsMetadataFrame(keeper.ReadFrame(Expected), RelayText(name, 5960, addrLost, true)));
        ExpectLine(epLost + " REMOVED " + name);
        expectedLog_.push_back("Removed " + std::string(name) + " From " + epLost);
    }
    ExpectLine("Disconnected: " + epLost);

    // What stays is only the keeper's marker.
    ZAVTestClient& late = Connect("127.0.0.1", true);
    EXPECT_TRUE(
        IsMetadataFrame(late.ReadFrame(Expected), RelayText("MARK (1)", 1001, "::1", false)));
    Sync(keeper, {&keeper, &late});
    StopWith({SIGINT});
    EXPECT_EQ(RegistryLog(), expectedLog_);
}

INSTANTIATE_TEST_SUITE_P(CloseKinds, ConnectionLoss, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Reset" : "Close";
                         });

// The list reaches a new connection exactly once, whether its subscription was in place when
// the server added it or came later; a connection that never subscribes gets nothing.
TEST_F(DiscoveryServerE2E, ListOnConnectBeforeAndAfterSubscribing) {
    StartOnFreePort();
    ZAVTestClient& a = Connect("127.0.0.1", true);
    Sync(a, {&a});
    ASSERT_TRUE(a.Announce("LIST (Two)", 5960));
    ExpectChange(a, {&a}, "LIST (Two)", 5960, false);
    const std::vector<std::string> list = {
        RelayText("MARK (1)", 1001, a.ServerSideAddressText(), false),
        RelayText("LIST (Two)", 5960, a.ServerSideAddressText(), false)};

    // Subscribed at once: the subscribe frame goes out right behind the connection request, so
    // it is usually applied before the server adds the connection.
    auto early = std::make_unique<ZAVTestClient>();
    ASSERT_TRUE(early->Connect("::1", port_));
    ASSERT_TRUE(early->Subscribe());
    EXPECT_TRUE(IsMetadataFrame(early->ReadFrame(Expected), GreetingText));
    for (const auto& text : list) {
        EXPECT_TRUE(IsMetadataFrame(early->ReadFrame(Expected), text));
    }
    ExpectLine("Connected: " + early->ServerSideEndPointText());

    // Subscribed only after the server reported the connection.
    ZAVTestClient& late = Connect("127.0.0.1", false);
    ASSERT_TRUE(late.Subscribe());
    for (const auto& text : list) {
        EXPECT_TRUE(IsMetadataFrame(late.ReadFrame(Expected), text));
    }

    ZAVTestClient& never = Connect("::1", false);

    // The next frame each subscriber gets is the next relay, not the list again.
    Sync(a, {&a, early.get(), &late});
    ExpectQuiet(never);
    ExpectQuiet(*early);
    ExpectQuiet(late);
    StopWith({SIGINT});
    EXPECT_EQ(RegistryLog(), expectedLog_);
}

// Ctrl+C and Ctrl+\ stop in order with sources recorded: connections close without any
// withdrawal, and nothing more is printed or logged by the registry.
class Interrupts : public DiscoveryServerE2E,
                   public testing::WithParamInterface<std::vector<int>> {};

TEST_P(Interrupts, StopInOrderWithoutWithdrawals) {
    StartOnFreePort();
    ZAVTestClient& a = Connect("127.0.0.1", true);
    Sync(a, {&a});
    ZAVTestClient& b = Connect("::1", true);
    EXPECT_TRUE(IsMetadataFrame(b.ReadFrame(Expected),
                                RelayText("MARK (1)", 1001, a.ServerSideAddressText(), false)));
    Sync(b, {&a, &b});

    StopWith(GetParam());
    for (auto* c : {&a, &b}) {
        std::vector<ZAVTestFrame> frames;
        EXPECT_TRUE(c->WaitForClose(Expected, &frames))
            << frames.size() << " frames before the end";
    }
    EXPECT_EQ(RegistryLog(), expectedLog_);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupts,
                         testing::Values(std::vector<int>{SIGINT}, std::vector<int>{SIGQUIT},
                                         std::vector<int>{SIGINT, SIGINT},
                                         std::vector<int>{SIGINT, SIGQUIT},
                                         std::vector<int>{SIGQUIT, SIGINT, SIGINT}),
                         [](const testing::TestParamInfo<std::vector<int>>& info) {
                             std::string name;
                             for (int s : info.param) {
                                 name += s == SIGINT ? "Int" : "Quit";
                             }
                             return name;
                         });

// The port argument: the forms taken, the failures printed after the banner, and status 0 on
// every path. "{P}" stands for a free port.
struct PortCase {
    const char* name;
    std::vector<std::string> args;
    std::string third; // the third console line, "{P}" replaced
    bool runs;
};

void PrintTo(const PortCase& c, std::ostream* os) {
    *os << c.name;
}

class PortArgument : public DiscoveryServerE2E, public testing::WithParamInterface<PortCase> {};

std::string WithPort(std::string text, uint16_t port) {
    for (size_t at; (at = text.find("{P}")) != std::string::npos;) {
        text.replace(at, 3, std::to_string(port));
    }
    return text;
}

TEST_P(PortArgument, ConsoleAndExit) {
    const PortCase& c = GetParam();
    std::vector<std::string> lines;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FindFreePort();
        std::vector<std::string> args;
        for (const auto& a : c.args) {
            args.push_back(WithPort(a, port_));
        }
        lines = Launch(args);
        if (lines.size() == 3 && lines[2] == InUseLine(port_) && c.runs) {
            server_.WaitForExit(Expected);
            continue;
        }
        break;
    }
    EXPECT_EQ(lines, (std::vector<std::string>{Banner1, Banner2, WithPort(c.third, port_)}));
    if (c.runs) {
        if (c.third.find("{P}") != std::string::npos) {
            Connect("127.0.0.1", false); // it listens on that port; the connection stays open
        }
        StopWith({SIGINT});
    } else {
        std::vector<std::string> last;
        auto status = server_.WaitForExit(Expected, &last);
        EXPECT_TRUE(ZAVServerProcess::ExitedWithZero(status))
            << "wait status " << status.value_or(-1);
        EXPECT_EQ(last, std::vector<std::string>{});
    }
}

const std::string NotANumber = R"(Format error: the port "{T}" is not a decimal number.)";

PortCase Fails(const char* name, const std::string& text, std::string line) {
    for (size_t at; (at = line.find("{T}")) != std::string::npos;) {
        line.replace(at, 3, text);
    }
    return {name, {text}, line, false};
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PortArgument,
    testing::Values(
        PortCase{"Plain", {"{P}"}, RunningLine("{P}"), true},
        PortCase{"WhiteSpaceAround", {" \t{P}\n "}, RunningLine("{P}"), true},
        PortCase{"PlusSign", {"+{P}"}, RunningLine("{P}"), true},
        PortCase{"LeadingZero", {"0{P}"}, RunningLine("{P}"), true},
        PortCase{"FurtherArgumentsIgnored", {"{P}", "junk", "7"}, RunningLine("{P}"), true},
        PortCase{"Zero", {"0"}, RunningLine("0"), true},
        PortCase{"NegativeZero", {"-0"}, RunningLine("0"), true},
        Fails("Letters", "abc", NotANumber), Fails("TrailingCharacter", "6399x", NotANumber),
        Fails("Hexadecimal", "0x18FF", NotANumber), Fails("Empty", "", NotANumber),
        Fails("OnlyWhiteSpace", "  ", NotANumber), Fails("TwoSigns", "+-1", NotANumber),
        Fails("InnerBlank", "63 99", NotANumber), Fails("Decimal", "6399.0", NotANumber),
        Fails("TooLarge", "2147483648",
              R"(Overflow error: the port "2147483648" lies beyond the range of a 32-bit number.)"),
        Fails(
            "TooSmall", "-2147483649",
            R"(Overflow error: the port "-2147483649" lies beyond the range of a 32-bit number.)"),
        Fails("Negative", "-1", "Out-of-range error: the port -1 is outside 0 to 65535."),
        Fails("AboveRange", "65536", "Out-of-range error: the port 65536 is outside 0 to 65535."),
        Fails("Int32Max", "2147483647",
              "Out-of-range error: the port 2147483647 is outside 0 to 65535.")),
    [](const testing::TestParamInfo<PortCase>& info) { return std::string(info.param.name); });

TEST_F(DiscoveryServerE2E, PortHeldByAnotherProgram) {
    ZAVPortHolder holder;
    ASSERT_NE(holder.Port(), 0);
    auto lines = Launch({std::to_string(holder.Port())});
    EXPECT_EQ(lines, (std::vector<std::string>{Banner1, Banner2, InUseLine(holder.Port())}));
    std::vector<std::string> last;
    EXPECT_TRUE(ZAVServerProcess::ExitedWithZero(server_.WaitForExit(Expected, &last)));
    EXPECT_EQ(last, std::vector<std::string>{});
}

// Without an argument the server takes port 6399; on a shared machine something else may hold
// it, and then the failure names that port.
TEST_F(DiscoveryServerE2E, DefaultPort) {
    auto lines = Launch({});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], Banner1);
    EXPECT_EQ(lines[1], Banner2);
    if (lines[2] == InUseLine(6399)) {
        EXPECT_TRUE(ZAVServerProcess::ExitedWithZero(server_.WaitForExit(Expected)));
        return;
    }
    EXPECT_EQ(lines[2], RunningLine("6399"));
    StopWith({SIGINT});
}

} // namespace
} // namespace zav
