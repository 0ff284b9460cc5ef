// A bounded chaos run of the whole server: a few hundred clients that at random connect,
// subscribe, announce and withdraw, send every connection command and every kind of bad input,
// stop reading, and leave in order or with a reset. One observer follows every relay. Each round
// ends with the registry checked against what the clients still connected hold, and the run ends
// with the server's memory and threads compared across two identical rounds and an orderly stop.
//
// ZAV_CHAOS_SECONDS sets the length of the whole run (both rounds), ZAV_CHAOS_CLIENTS the
// number of clients per round and ZAV_CHAOS_SEED the seed of the clients' choices: a new one
// each run unless given, printed at the start so that a failing run can be repeated.

#include "ZAVChaosSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace zav::chaos {
namespace {

using Clock = std::chrono::steady_clock;
using Key = std::pair<std::string, int>; // full name as recorded, port

constexpr std::string_view TallyTexts[] = {R"(<ZAVTally Preview="true" Program=="true" />)",
                                           R"(<ZAVTally Preview="true" Program=="false" />)",
                                           R"(<ZAVTally Preview="false" Program=="true" />)",
                                           R"(<ZAVTally Preview="false" Program=="false" />)"};

constexpr std::string_view CommandTexts[] = {
    R"(<ZAVSubscribe Video="true" />)",  R"(<ZAVSubscribe Audio="true" />)",
    R"(<ZAVSettings Preview="true" />)", R"(<ZAVSettings Preview="false" />)",
    R"(<ZAVSettings Quality="High" />)", R"(<ZAVInfo ProductName="chaos" />)",
    R"(<ZAVRedirect NewAddress="x" />)"};

/// Texts that must change nothing in the registry, however the server reads them.
std::vector<std::string> HarmlessTexts() {
    std::string bomb = R"(<?xml version="1.0"?><!DOCTYPE z [<!ENTITY e0 "lollollollol">)";
    for (int i = 1; i <= 9; ++i) {
        bomb += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) {
            bomb += "&e" + std::to_string(i - 1) + ";";
        }
        bomb += "\">";
    }
    bomb += "]><ZAVChaos>&e9;</ZAVChaos>";
    return {bomb,
            "<ZAVAddress><Name>BROKEN (X)</Name><Port>1</Port>", // not well-formed
            "<ZAVAddress><Name>TWO (Roots)</Name><Port>2</Port></ZAVAddress><Again/>",
            "<ZAVAddress><Name>BADPORT (X)</Name><Port>many</Port></ZAVAddress>",
            "<ZAVChaos Value=\"\xC3\x28\xFF\xFE\" />", // invalid UTF-8 outside an address
            "<ZAVInfo ProductName=\"\xF0\x9F\x8E\xA5\" />",
            "not xml at all",
            ""};
}

/// UTF-16 length of a UTF-8 text (valid UTF-8 only).
size_t Utf16Length(std::string_view text) {
    size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) {
            units += c >= 0xF0 ? 2 : 1;
        }
    }
    return units;
}

/// The full name as the server records it: a source name in ASCII is cut by the excess over 63
/// UTF-16 units (the chaos names hold no blanks to trim).
std::string RecordedName(const std::string& machine, const std::string& source) {
    std::string full = machine + " (" + source + ")";
    const size_t units = Utf16Length(full);
    if (units > 63 && source.size() > units - 63) {
        full = machine + " (" + source.substr(0, source.size() - (units - 63)) + ")";
    }
    return full;
}

/// One connection's place in the run; a slot reconnects with a new generation after it closed.
struct Slot {
    int Index = 0;
    int Generation = 0;
    std::mt19937 Random;
    std::unique_ptr<ZAVTestClient> Connection;
    std::string Machine;
    bool Subscribed = false;
    bool Reading = true;
    bool Greeted = false;
    int Counter = 0;
    int Unconfirmed = 0; // texts sent since the last relay of this connection
    Clock::time_point NextAction;
    Clock::time_point ResumeReading;
    std::optional<Clock::time_point> CloseAt;
    // Under the model's lock: whether the connection is open and in order, what the registry
    // holds for it (recorded key to the name it was announced with) and the announcement or
    // withdrawal that waits for its relay.
    bool Live = false;
    bool Poisoned = false;
    std::string Address;
    std::string Endpoint; // as the server writes it, for the failure messages and the log
    std::map<Key, std::string> Held;
    std::optional<Key> Pending;
    std::string PendingName;
    bool PendingWithdraw = false;
};

class ChaosRun : public testing::Test {
protected:
    void SetUp() override {
        port_ = server_.Start();
        ASSERT_NE(port_, 0) << "the server did not start";
        server_.StartDraining();
        ASSERT_TRUE(observer_.Connect("127.0.0.1", port_));
        auto greeting = observer_.ReadFrame(Expected);
        ASSERT_TRUE(greeting && greeting->Payload == GreetingText);
        ASSERT_TRUE(observer_.Subscribe());
        // The observer follows every relay from the first client on: its own marker coming back
        // shows that its subscription took effect before any client starts.
        ASSERT_EQ(Sync(observer_, observer_, "MARK (Observer)"), "");
        observerThread_ = std::thread([this] { ObserveInternal(); });
    }

    void TearDown() override {
        stopObserver_ = true;
        if (observerThread_.joinable()) {
            observerThread_.join();
        }
    }

    void Fail(std::string what) {
        std::lock_guard<std::mutex> lock(modelLock_);
        if (failures_.size() < 30) {
            failures_.push_back(std::move(what));
        }
    }

    /// The observer: every relay keeps its view and settles the announcement or withdrawal
    /// that its connection waits for.
    void ObserveInternal() {
        while (!stopObserver_) {
            auto frame = observer_.ReadFrame(100ms);
            if (!frame) {
                if (observer_.ClosedByPeer()) {
                    Fail("the server closed the observer's connection " +
                         observer_.ServerSideEndPointText());
                    return;
                }
                continue;
            }
            if (!IsPlainMetadataFrame(*frame)) {
                Fail("observer: a torn or foreign frame");
                continue;
            }
            if (IsTally(frame->Payload)) {
                continue;
            }
            auto relay = ParseRelay(frame->Payload);
            if (!relay) {
                Fail("observer: not a relay: " + frame->Payload);
                continue;
            }
            Settle(*relay);
        }
    }

    static bool IsTally(std::string_view text) {
        for (auto t : TallyTexts) {
            if (text == t) {
                return true;
            }
        }
        return false;
    }

    void Settle(const Relay& relay) {
        const Key key{relay.Name, relay.Port};
        std::lock_guard<std::mutex> lock(modelLock_);
        ++relays_;
        const std::string machine = relay.Name.substr(0, relay.Name.find(" ("));
        auto owner = machines_.find(machine);
        Slot* slot = owner == machines_.end() ? nullptr : owner->second;
        const bool inOrder = slot && slot->Machine == machine && slot->Live && !slot->Poisoned;
        const std::string from =
            slot && slot->Machine == machine ? " from " + slot->Endpoint : std::string();
        if (!relay.Removed) {
            if (!view_.insert(key).second) {
                failures_.push_back("added twice: " + relay.Name + from);
            }
            if (slot && slot->Machine == machine && relay.Address != slot->Address) {
                failures_.push_back(relay.Name + " recorded with " + relay.Address + from);
            }
            if (inOrder) {
                if (slot->Pending == key && !slot->PendingWithdraw) {
                    slot->Held[key] = slot->PendingName;
                    slot->Pending.reset();
                    slot->Unconfirmed = 0;
                } else {
                    failures_.push_back("an addition nobody asked for: " + relay.Name + from);
                }
            }
        } else {
            if (view_.erase(key) == 0) {
                failures_.push_back("withdrawn while not recorded: " + relay.Name + from);
            }
            if (inOrder) {
                if (slot->Pending == key && slot->PendingWithdraw) {
                    slot->Held.erase(key);
                    slot->Pending.reset();
                    slot->Unconfirmed = 0;
                } else {
                    failures_.push_back("withdrawn from an open connection: " + relay.Name + from);
                }
            }
        }
        changed_.notify_all();
    }

    void Open(Slot& slot, int round) {
        auto connection = std::make_unique<ZAVTestClient>();
        const std::string host = slot.Random() % 2 ? "127.0.0.1" : "::1";
        if (!connection->Connect(host, port_, 10000ms)) {
            // The listen queue holds five: in a burst of connections the system drops the
            // surplus and the client's retries may not get through in time. Counted, not failed.
            ++refusedConnects_;
            slot.NextAction = Clock::now() + 200ms;
            return;
        }
        ++slot.Generation;
        slot.Connection = std::move(connection);
        slot.Subscribed = slot.Random() % 10 < 6;
        slot.Reading = true;
        slot.Greeted = false;
        slot.CloseAt.reset();
        {
            std::lock_guard<std::mutex> lock(modelLock_);
            slot.Unconfirmed = 0;
            slot.Machine = "C" + std::to_string(slot.Index) + "G" +
                           std::to_string(slot.Generation) + "R" + std::to_string(round);
            slot.Live = true;
            slot.Poisoned = false;
            slot.Address = slot.Connection->ServerSideAddressText();
            slot.Endpoint = slot.Connection->ServerSideEndPointText();
            slot.Held.clear();
            slot.Pending.reset();
            machines_[slot.Machine] = &slot;
        }
        if (slot.Subscribed) {
            slot.Connection->Subscribe();
        }
        slot.NextAction = Clock::now() + std::chrono::milliseconds(slot.Random() % 100);
    }

    void CloseSlot(Slot& slot, bool reset) {
        {
            std::lock_guard<std::mutex> lock(modelLock_);
            slot.Live = false;
        }
        if (reset) {
            slot.Connection->Reset();
        } else {
            slot.Connection->Close();
        }
        slot.Connection.reset();
        slot.NextAction = Clock::now() + std::chrono::milliseconds(50 + slot.Random() % 250);
    }

    /// Reads what came, when the slot reads at all; every frame must be whole and known.
    void Drain(Slot& slot) {
        if (!slot.Reading && Clock::now() >= slot.ResumeReading) {
            slot.Reading = true;
        }
        if (!slot.Reading) {
            return;
        }
        while (auto frame = slot.Connection->ReadFrame(2ms)) {
            ++framesRead_;
            if (!IsPlainMetadataFrame(*frame)) {
                Fail("a client read a torn or foreign frame at " + slot.Endpoint);
            } else if (!slot.Greeted) {
                slot.Greeted = true;
                // The greeting is the combined tally that the other clients reported.
                if (!IsTally(frame->Payload)) {
                    Fail("first frame at " + slot.Endpoint + " was not a tally: " + frame->Payload);
                }
            } else if (!IsTally(frame->Payload) && !ParseRelay(frame->Payload)) {
                Fail("a client at " + slot.Endpoint + " read an unknown text: " + frame->Payload);
            }
        }
        if (slot.Connection->ClosedByPeer() && !slot.CloseAt) {
            std::lock_guard<std::mutex> lock(modelLock_);
            if (!slot.Poisoned && failures_.size() < 30) {
                failures_.push_back("the server closed a connection in order: " + slot.Machine +
                                    " at " + slot.Endpoint);
            }
            slot.Live = false;
            slot.CloseAt = Clock::now();
        }
    }

    /// One random step of an open connection that is in order.
    void Act(Slot& slot) {
        auto& random = slot.Random;
        auto& c = *slot.Connection;
        const int roll = static_cast<int>(random() % 100);
        std::unique_lock<std::mutex> lock(modelLock_);
        if (slot.Pending) {
            return; // one announcement or withdrawal at a time keeps the queue short
        }
        // After a few texts without a relay, the next step is one that is relayed: the relay
        // shows that the server has taken every earlier text, so no queue ever overflows.
        const bool mustRelay = slot.Unconfirmed >= 8;
        const bool announce = slot.Held.size() < 2 && (roll < 22 || mustRelay);
        const bool withdraw = !announce && !slot.Held.empty() && (roll < 36 || mustRelay);
        if (announce) {
            const int kind = static_cast<int>(random() % 3);
            const std::string number = std::to_string(++slot.Counter);
            std::string source = kind == 0   ? "S" + number
                                 : kind == 1 ? "L" + number + std::string(70, 'x')
                                             : "E" + number + "\xF0\x9F\x8E\xA5\xF0\x9D\x84\x9E";
            const int sourcePort = 5960 + static_cast<int>(random() % 3);
            slot.Pending = Key{RecordedName(slot.Machine, source), sourcePort};
            slot.PendingName = slot.Machine + " (" + source + ")";
            slot.PendingWithdraw = false;
            lock.unlock();
            c.Announce(slot.PendingName, sourcePort, {"192.0.2.1"});
        } else if (withdraw) {
            auto it = slot.Held.begin();
            std::advance(it, random() % slot.Held.size());
            slot.Pending = it->first;
            slot.PendingName = it->second;
            slot.PendingWithdraw = true;
            const std::string name = it->second;
            const int sourcePort = it->first.second;
            lock.unlock();
            static constexpr std::string_view removed[] = {"True", "true", "TRUE", "tRuE"};
            c.Withdraw(name, sourcePort, removed[random() % 4]);
        } else if (roll < 92) {
            ++slot.Unconfirmed;
            std::optional<std::pair<std::string, int>> held;
            if (!slot.Held.empty()) {
                held.emplace(slot.Held.begin()->second, slot.Held.begin()->first.second);
            }
            lock.unlock();
            if (roll < 46) {
                c.SendMetadata(TallyTexts[random() % 4]);
            } else if (roll < 56) {
                c.SendMetadata(CommandTexts[random() % std::size(CommandTexts)]);
            } else if (roll < 59 && !slot.Subscribed) {
                slot.Subscribed = true;
                c.Subscribe();
            } else if (roll < 75) {
                c.SendMetadata(harmless_[random() % harmless_.size()]);
            } else if (roll < 82) {
                // Announcements that change nothing: a source held already, a withdrawal of one
                // never announced, an announcement marked removed.
                if (held) {
                    c.Announce(held->first, held->second);
                }
                c.Withdraw(slot.Machine + " (Never)", 1);
                c.Withdraw(slot.Machine + " (Never)", 2, "true");
            } else {
                slot.Reading = false;
                slot.ResumeReading =
                    Clock::now() + std::chrono::milliseconds(300 + random() % 1500);
            }
        } else if (roll < 96) {
            slot.Poisoned = true;
            lock.unlock();
            Poison(slot);
            slot.CloseAt = Clock::now() + std::chrono::milliseconds(random() % 300);
        } else {
            lock.unlock();
            CloseSlot(slot, roll >= 98);
        }
    }

    /// Input after which the connection is no longer in order: the server may end it, stall its
    /// cut, or read something unforeseeable from it. The slot closes it soon after.
    void Poison(Slot& slot) {
        auto& random = slot.Random;
        auto& c = *slot.Connection;
        switch (random() % 7) {
        case 0: { // garbage
            std::string bytes(1 + random() % 300, '\0');
            for (auto& b : bytes) {
                b = static_cast<char>(random());
            }
            c.SendRaw(bytes);
            break;
        }
        case 1: { // a frame of unknown type
            static constexpr uint8_t types[] = {0, 3, 5, 8, 255};
            c.SendRaw(ZAVTestClient::EncodeFrame(types[random() % 5], 0, "<ZAVChaos />"));
            break;
        }
        case 2: { // a negative data length
            std::string frame = ZAVTestClient::EncodeFrame(1, 0, "");
            frame[12] = frame[13] = frame[14] = frame[15] = '\xFB';
            c.SendRaw(frame);
            break;
        }
        case 3: { // a huge data length, far beyond any frame
            std::string frame = ZAVTestClient::EncodeFrame(1, 0, "");
            frame[12] = '\xF0';
            frame[13] = frame[14] = '\xFF';
            frame[15] = '\x7F';
            c.SendRaw(frame + "<ZAVAddress>");
            break;
        }
        case 4: { // a truncated frame: the rest never comes
            const std::string whole = ZAVTestClient::EncodeFrame(
                1, 0, ZAVTestClient::AddressXml(slot.Machine + " (T)", "1", {}, std::nullopt));
            c.SendRaw(whole.substr(0, 16 + random() % (whole.size() - 16)));
            break;
        }
        case 5: // a header version the reader refuses
            c.SendRaw(ZAVTestClient::EncodeFrame(1, 0, "<ZAVChaos />", 0, 2));
            break;
        default: // invalid UTF-8 inside an announcement
            c.Announce(slot.Machine + " (\xC3\x28\xFF)", 1);
            break;
        }
    }

    void Work(std::vector<Slot*> slots, int round, const std::atomic<bool>& stop) {
        while (!stop) {
            const auto now = Clock::now();
            for (Slot* slot : slots) {
                if (!slot->Connection) {
                    if (now >= slot->NextAction) {
                        Open(*slot, round);
                    }
                    continue;
                }
                Drain(*slot);
                if (slot->CloseAt) {
                    if (now >= *slot->CloseAt) {
                        CloseSlot(*slot, slot->Random() % 2);
                    }
                    continue;
                }
                if (now >= slot->NextAction) {
                    Act(*slot);
                    slot->NextAction = now + std::chrono::milliseconds(30 + slot->Random() % 170);
                }
            }
        }
    }

    std::set<Key> ExpectedRegistry(const std::vector<Slot>& slots) {
        std::set<Key> expected;
        for (const auto& slot : slots) {
            if (slot.Live && !slot.Poisoned) {
                for (const auto& held : slot.Held) {
                    expected.insert(held.first);
                }
            }
        }
        return expected;
    }

    static std::string Describe(const std::set<Key>& keys) {
        std::string text;
        for (const auto& k : keys) {
            text += "  " + k.first + " :" + std::to_string(k.second) + "\n";
        }
        return text;
    }

    /// Waits until the observer's view is want, at most Expected; the view then.
    std::set<Key> WaitForView(const std::set<Key>& want) {
        std::unique_lock<std::mutex> lock(modelLock_);
        changed_.wait_for(lock, Expected, [&] { return view_ == want; });
        return view_;
    }

    /// One round: the clients act for the given time, then the connections that are out of
    /// order close and the registry is compared with what the others hold.
    struct RoundFigures {
        long ResidentKb = 0;
        long Threads = 0;
    };

    RoundFigures RunRound(int round, int clients, std::chrono::seconds length, uint32_t seed) {
        std::vector<Slot> slots(static_cast<size_t>(clients));
        for (int i = 0; i < clients; ++i) {
            slots[i].Index = i;
            slots[i].Random.seed(seed + static_cast<uint32_t>(i));
            // The listen queue is short: the clients come over the first second, not at once.
            slots[i].NextAction =
                Clock::now() + std::chrono::milliseconds(slots[i].Random() % 1000);
        }
        std::atomic<bool> stop{false};
        std::vector<std::thread> workers;
        const int workerCount = 20;
        for (int w = 0; w < workerCount; ++w) {
            std::vector<Slot*> mine;
            for (int i = w; i < clients; i += workerCount) {
                mine.push_back(&slots[i]);
            }
            workers.emplace_back([this, mine, round, &stop] { Work(mine, round, stop); });
        }
        std::this_thread::sleep_for(length);
        stop = true;
        for (auto& w : workers) {
            w.join();
        }

        // Out-of-order connections leave; the others' last announcements and withdrawals settle.
        for (auto& slot : slots) {
            if (slot.Connection && (slot.Poisoned || slot.CloseAt)) {
                CloseSlot(slot, false);
            }
        }
        {
            std::unique_lock<std::mutex> lock(modelLock_);
            const bool settled = changed_.wait_for(lock, Expected, [&] {
                for (const auto& slot : slots) {
                    if (slot.Live && slot.Pending) {
                        return false;
                    }
                }
                return true;
            });
            EXPECT_TRUE(settled) << "announcements or withdrawals were never relayed";
        }
        std::set<Key> expected;
        {
            std::lock_guard<std::mutex> lock(modelLock_);
            expected = ExpectedRegistry(slots);
        }
        const auto view = WaitForView(expected);
        EXPECT_EQ(view, expected) << "observer's view:\n"
                                  << Describe(view) << "expected:\n"
                                  << Describe(expected);

        // A new subscriber gets the same list; its own marker, relayed after the list, ends it.
        ZAVTestClient late;
        EXPECT_TRUE(late.Connect("::1", port_)) << "the server does not answer after the round";
        auto greeting = late.ReadFrame(Expected);
        EXPECT_TRUE(greeting && IsTally(greeting->Payload));
        const std::string marker = "MARKER (Round" + std::to_string(round) + ")";
        late.Subscribe();
        late.Announce(marker, 1);
        std::multiset<Key> listed;
        bool ended = false;
        while (auto frame = late.ReadFrame(Expected)) {
            auto relay = ParseRelay(frame->Payload);
            if (!relay) {
                continue; // a tally
            }
            if (relay->Name == marker) {
                ended = true;
                break;
            }
            EXPECT_FALSE(relay->Removed) << "the list held a withdrawal: " << relay->Name;
            listed.insert({relay->Name, relay->Port});
        }
        EXPECT_TRUE(ended) << "the marker never came back to the new subscriber";
        EXPECT_EQ(listed, std::multiset<Key>(expected.begin(), expected.end()));
        expected.insert({marker, 1});
        WaitForView(expected);
        late.Withdraw(marker, 1);
        expected.erase({marker, 1});
        EXPECT_EQ(WaitForView(expected), expected) << "the marker was not withdrawn";

        RoundFigures figures;
        figures.ResidentKb = StatusField(server_.Process().Pid(), "VmRSS");
        figures.Threads = StatusField(server_.Process().Pid(), "Threads");

        // Everyone leaves, so the next round starts from an empty registry.
        for (auto& slot : slots) {
            if (slot.Connection) {
                CloseSlot(slot, slot.Index % 2 == 0);
            }
        }
        late.Close();
        EXPECT_EQ(WaitForView({}), std::set<Key>{}) << "sources stayed after their clients left";
        {
            std::lock_guard<std::mutex> lock(modelLock_);
            for (const auto& f : failures_) {
                ADD_FAILURE() << "round " << round << ": " << f;
            }
            failures_.clear();
            machines_.clear();
        }
        return figures;
    }

    ChaosServer server_;
    uint16_t port_ = 0;
    ZAVTestClient observer_;
    std::thread observerThread_;
    std::atomic<bool> stopObserver_{false};
    const std::vector<std::string> harmless_ = HarmlessTexts();

    std::mutex modelLock_; // guards everything below and the model fields of every slot
    std::condition_variable changed_;
    std::set<Key> view_;
    std::map<std::string, Slot*> machines_;
    std::vector<std::string> failures_;
    long relays_ = 0;
    std::atomic<long> framesRead_{0};
    std::atomic<long> refusedConnects_{0};
};

TEST_F(ChaosRun, TwoRoundsKeepTheRegistryExactAndTheServerSteady) {
    const int seconds = SecondsFromEnvironment("ZAV_CHAOS_SECONDS", SanitizedBuild ? 60 : 20);
    const int clients = SecondsFromEnvironment("ZAV_CHAOS_CLIENTS", 300);
    const auto seed = static_cast<uint32_t>(
        SecondsFromEnvironment("ZAV_CHAOS_SEED", static_cast<int>(std::random_device()() >> 1)));
    std::printf("chaos: seed %u (ZAV_CHAOS_SEED=%u repeats it), server on port %u\n", seed, seed,
                static_cast<unsigned>(port_));
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed));
    const auto length = std::chrono::seconds(std::max(1, seconds / 2));

    const RoundFigures first = RunRound(1, clients, length, seed);
    const RoundFigures second = RunRound(2, clients, length, seed);
    RecordProperty("relays", std::to_string(relays_));
    RecordProperty("frames_read", std::to_string(framesRead_.load()));
    RecordProperty("rss_kb_first", std::to_string(first.ResidentKb));
    RecordProperty("rss_kb_second", std::to_string(second.ResidentKb));
    std::printf("chaos: %ld relays, %ld frames read by clients, %ld connects timed out, "
                "RSS %ld kB then %ld kB, threads %ld then %ld\n",
                relays_, framesRead_.load(), refusedConnects_.load(), first.ResidentKb,
                second.ResidentKb, first.Threads, second.Threads);

    ASSERT_GT(first.ResidentKb, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // AddressSanitizer holds freed blocks back in its quarantine, and ThreadSanitizer adds shadow
    // memory for every heap address first touched in the second round, so under either resident
    // memory grows whatever the server does; the plain build gives memory back and is measured.
    // The allowance is a tenth, and at least 4 MiB: the C library gives each thread that
    // allocates its own arena, and which completion threads end up carrying a round's sends
    // depends on the machine's load, so a busy machine can touch a megabyte or two of arenas in
    // the second round that the first never did. A leak of what a round makes is far larger:
    // every one of the round's connections costs the server some 19 KiB when it is kept.
    const long allowanceKb = std::max(first.ResidentKb / 10, 4096L);
    EXPECT_LE(second.ResidentKb, first.ResidentKb + allowanceKb)
        << "resident memory grew from one round to the next (server on port " << port_ << ")";
#endif
    EXPECT_LE(second.Threads, first.Threads) << "threads were left behind by the first round";

    stopObserver_ = true;
    observerThread_.join();
    std::vector<std::string> last;
    const auto status = server_.Stop(SIGINT, &last);
    EXPECT_TRUE(ZAVServerProcess::ExitedWithZero(status))
        << "wait status " << status.value_or(-1) << " (a sanitizer report ends it otherwise)";
}

} // namespace
} // namespace zav::chaos
