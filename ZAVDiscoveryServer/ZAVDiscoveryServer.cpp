#include "ZAVDiscoveryServer.h"

#include "ZAVConsole.h"
#include "ZAVExceptions.h"
#include "ZAVLogging.h"
#include "ZAVSendBatch.h"

#include <chrono>
#include <exception>
#include <functional>
#include <utility>

namespace zav {

namespace {

constexpr std::string_view LogSource = "ZAVDiscoveryServer";
constexpr int32_t ReceiveTimeoutMilliseconds = 100;
// Texts handled per wake of the registry thread before their relays are written. One wake
// costs one gathered write per connection instead of one per text, and the bound keeps the
// first relay of a wake from waiting long behind the rest. The writes are handed to the
// completion threads, so a short wake lets them write one wake's relays while this thread
// reads the next texts: with few connections, where the registry's own work per text is most
// of a wake, a wake ends after ShortWake texts. A wake over many connections goes on to
// LongWake texts, because there a connection's share of the wake costs more than the registry's
// work per text, and each write then carries twice the relays.
constexpr int ShortWake = 16;
constexpr int LongWake = 32;
constexpr std::size_t ManyConnections = 256;
// The longest the registry thread lets the threads that wait for its lock go first, before one
// text: a steady stream of newcomers must not stop the relays.
constexpr std::chrono::microseconds WaitersTurn{2000};

// Lets the listener's kept relays go when a wake ends, however it ends.
class KeptRelaysSent {
public:
    explicit KeptRelaysSent(ZAVSend& listener) noexcept : listener_(listener) {}
    ~KeptRelaysSent() { listener_.SendKeptRelays(); }
    KeptRelaysSent(const KeptRelaysSent&) = delete;
    KeptRelaysSent& operator=(const KeptRelaysSent&) = delete;

private:
    ZAVSend& listener_;
};

void LogFailure(const std::exception& e) noexcept {
    try {
        ZAVLogging::Write(DescribeException(e), LogSource);
    } catch (...) {
    }
}

void LogUnknownFailure() noexcept {
    ZAVLogging::Write("Failure: an unknown failure", LogSource);
}

// Runs one step whose failure must not leave it: the failure is logged and the caller goes on.
template <class Step> void RunLoggingFailures(Step&& step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        LogFailure(e);
    } catch (...) {
        LogUnknownFailure();
    }
}

std::string EndPointText(const ZAVEndPointPtr& endPoint) {
    if (!endPoint) {
        throw ZAVArgumentException("The endpoint is missing.");
    }
    return endPoint->ToString();
}

} // namespace

ZAVDiscoveryServer::AddressEntry::AddressEntry(std::unique_ptr<ZAVAddress> address,
                                               ZAVEndPointPtr endPoint)
    : Address(std::move(address)), EndPoint(std::move(endPoint)), fullName_(Address->ToString()),
      endPointText_(EndPointText(EndPoint)) {}

size_t ZAVDiscoveryServer::EntryKeyHash::operator()(const EntryKey& key) const noexcept {
    size_t h = std::hash<std::string>{}(key.FullName);
    return h ^ (std::hash<int32_t>{}(key.Port) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::shared_ptr<ZAVDiscoveryServer> ZAVDiscoveryServer::Create(const ZAVEndPoint& endPoint) {
    // The listener holds its owner by a weak reference, so the registry must already be shared
    // when the listener is made; its entry list is in place before the first Connected.
    auto registry = std::make_shared<ZAVDiscoveryServer>(CreateToken{});
    auto listener = ZAVSend::Create(endPoint, registry->weak_from_this());
    {
        std::lock_guard<std::mutex> lock(registry->listenerLock_);
        registry->Listener = std::move(listener);
    }
    return registry;
}

ZAVDiscoveryServer::~ZAVDiscoveryServer() {
    // An owner that left without disposing (a failure in the host between creation and
    // disposal) must not leave the thread running into the destruction of this object.
    if (!Disposed()) {
        try {
            Dispose();
        } catch (...) {
        }
    }
}

std::shared_ptr<ZAVSend> ZAVDiscoveryServer::GetListener() const {
    std::lock_guard<std::mutex> lock(listenerLock_);
    return Listener;
}

std::shared_ptr<ZAVSend> ZAVDiscoveryServer::RequireListenerInternal() const {
    auto listener = GetListener();
    if (!listener) {
        throw ZAVInvalidOperationException("The listener of the registry is not available.");
    }
    return listener;
}

void ZAVDiscoveryServer::StartServer() {
    std::lock_guard<std::mutex> lock(threadLock_);
    if (ServerThread.joinable()) {
        return;
    }
    StopRequested.store(false);
    ServerThread = std::thread([this] { ProcessThread(); });
}

void ZAVDiscoveryServer::StopServer() {
    std::lock_guard<std::mutex> lock(threadLock_);
    if (!ServerThread.joinable()) {
        return;
    }
    StopRequested.store(true);
    ServerThread.join();
}

void ZAVDiscoveryServer::ProcessThread() noexcept {
    try {
        auto listener = RequireListenerInternal();
        while (!StopRequested.load()) {
            ZAVMetadataPtr record;
            if (!listener->Receive(ReceiveTimeoutMilliseconds, record) || !record) {
                continue;
            }
            // The texts queued by now are taken in this wake, up to its bound; the relays they
            // make leave when the batch closes, each connection's in one write, in the order
            // they were made, and the wake's console lines in one write after them.
            ZAVConsole::Hold consoleHold;
            ZAVSendBatch batch;
            // The listener keeps the wake's relays and lets them go together, each connection
            // taking all of them at once; at the latest when the wake ends, before its writes.
            KeptRelaysSent keptRelaysSent(*listener);
            const auto channels = listener->Channels();
            const int wakeBound =
                channels && channels->size() >= ManyConnections ? LongWake : ShortWake;
            int taken = 0;
            bool more = true;
            do {
                lockWaiters_.LetWaitersGo(WaitersTurn);
                // A text that cannot be handled is dropped; the next one is taken as usual.
                RunLoggingFailures([&] { HandleRecordInternal(*record); });
                record.reset();
                ++taken;
                if (taken >= wakeBound || StopRequested.load()) {
                    break;
                }
                more = listener->Receive(0, record) && record;
            } while (more);
            if (!more && taken == 1) {
                // A lone text with nothing behind it: this thread may as well write a share of
                // its relays, which then reach their connections sooner than through the
                // completion threads alone. Under a steady stream it reads on instead.
                batch.SetIdle();
            }
        }
    } catch (const std::exception& e) {
        LogFailure(e);
    } catch (...) {
        LogUnknownFailure();
    }
}

void ZAVDiscoveryServer::HandleRecordInternal(const ZAVMetadata& record) {
    auto address = ZAVAddress::FromXML(record.XML);
    if (!address) {
        ZAVLogging::Write("Invalid XML Received: " + record.XML, LogSource);
        return;
    }
    if (auto entry = GetEntry(address->ToString(), address->Port)) {
        // Only the announcing connection withdraws; a repeated announcement changes nothing.
        // The connection's own endpoint object, mostly: then its text need not be made.
        if (address->Removed && (record.EndPoint == entry->EndPoint ||
                                 EndPointText(record.EndPoint) == entry->endPointText_)) {
            RemoveEntry(entry, record.EndPoint);
        }
        return;
    }
    if (address->Removed) {
        return;
    }
    const ZAVEndPointPtr& sender = record.EndPoint;
    if (!sender) {
        throw ZAVArgumentException("The announcement carries no sender endpoint.");
    }
    // The addresses an announcement lists are never trusted: the source is reachable where its
    // connection came from (nowhere we could name for a link-local peer).
    address->Addresses.clear();
    address->AddAddress(sender->Address());
    AddEntry(std::move(address), sender);
}

ZAVDiscoveryServer::AddressEntryPtr ZAVDiscoveryServer::GetEntry(const std::string& fullName,
                                                                 int32_t port) {
    std::lock_guard<std::recursive_mutex> lock(entriesLock_);
    auto it = index_.find(EntryKey{fullName, port});
    return it == index_.end() ? nullptr : it->second;
}

void ZAVDiscoveryServer::AddEntry(std::unique_ptr<ZAVAddress> address,
                                  const ZAVEndPointPtr& endPoint) {
    std::lock_guard<std::recursive_mutex> lock(entriesLock_);
    auto listener = RequireListenerInternal();
    // A text taken from a connection that has been removed meanwhile must not outlive that
    // connection: its withdrawals have already run. Checked under the registry lock, which a
    // later Disconnected for the same connection waits for.
    if (!listener->IsListed(endPoint)) {
        return;
    }
    auto entry = std::make_shared<AddressEntry>(std::move(address), endPoint);
    EntryKey key{entry->fullName_, entry->Address->Port};
    if (index_.count(key) != 0) {
        return;
    }
    entry->announcement_ =
        ZAVEncodedFrame::FromMetadata(ZAVMetadata(0, entry->Address->ToXML(), nullptr));
    entry->position_ = Entries.insert(Entries.end(), entry);
    auto& sameEndPoint = byEndPoint_[entry->endPointText_];
    entry->endPointPosition_ = sameEndPoint.insert(sameEndPoint.end(), entry.get());
    index_.emplace(std::move(key), entry);
    entry->listed_ = true;
    snapshot_.reset();

    listener->SendMetadata(entry->announcement_);
    ZAVLogging::Write("Added " + entry->fullName_ + " From " + entry->endPointText_, LogSource);
    ZAVConsole::WriteLine(entry->endPointText_ + " ADDED " + entry->fullName_);
}

void ZAVDiscoveryServer::RemoveEntry(const AddressEntryPtr& entry, const ZAVEndPointPtr& endPoint) {
    std::lock_guard<std::recursive_mutex> lock(entriesLock_);
    // A withdrawal and the loss of its connection can both reach here for one entry; only the
    // first is relayed and reported.
    if (!entry || !entry->listed_) {
        return;
    }
    std::string otherText;
    if (endPoint != entry->EndPoint) {
        otherText = EndPointText(endPoint);
    }
    const std::string& endPointText = endPoint == entry->EndPoint ? entry->endPointText_ : otherText;
    entry->listed_ = false;
    Entries.erase(entry->position_);
    auto sameEndPoint = byEndPoint_.find(entry->endPointText_);
    sameEndPoint->second.erase(entry->endPointPosition_);
    if (sameEndPoint->second.empty()) {
        byEndPoint_.erase(sameEndPoint);
    }
    index_.erase(EntryKey{entry->fullName_, entry->Address->Port});
    entry->Address->Removed = true;
    snapshot_.reset();

    RequireListenerInternal()->SendMetadata(
        ZAVEncodedFrame::FromMetadata(ZAVMetadata(0, entry->Address->ToXML(), nullptr)));
    ZAVLogging::Write("Removed " + entry->fullName_ + " From " + endPointText, LogSource);
    ZAVConsole::WriteLine(endPointText + " REMOVED " + entry->fullName_);
}

void ZAVDiscoveryServer::SendAllToEndpoint(const ZAVEndPointPtr& endPoint) {
    // Under the registry lock, like every relay: the claim below is the moment from which the
    // connection's relays count (they reach only claimed connections), and the snapshot is the
    // list at that same moment, so the connection gets each entry once, then every change.
    ZAVLockWaiters::Waiting waiting(lockWaiters_);
    std::lock_guard<std::recursive_mutex> lock(entriesLock_);
    waiting.Arrived();
    auto listener = GetListener();
    if (!listener) {
        // Connected runs inside Create before the listener is recorded; the list is empty then.
        if (Entries.empty()) {
            return;
        }
        throw ZAVInvalidOperationException("The listener of the registry is not available.");
    }
    // The list goes to each connection once: on Connected when the subscription came first,
    // otherwise when the subscription is applied. Whoever claims first delivers.
    if (!listener->ClaimListDelivery(endPoint)) {
        return;
    }
    if (Entries.empty()) {
        return;
    }
    // The connection streams the list as its socket drains; this thread only hands it over.
    listener->SendList(endPoint, SnapshotInternal());
}

ZAVFrameSnapshotPtr ZAVDiscoveryServer::SnapshotInternal() {
    if (auto shared = snapshot_.lock()) {
        return shared;
    }
    auto snapshot = std::make_shared<ZAVFrameSnapshot>();
    snapshot->reserve(Entries.size());
    for (const auto& entry : Entries) {
        snapshot->push_back(entry->announcement_);
    }
    snapshot_ = snapshot;
    return snapshot;
}

void ZAVDiscoveryServer::RemoveEntriesByEndPoint(const ZAVEndPointPtr& endPoint) {
    ZAVLockWaiters::Waiting waiting(lockWaiters_);
    std::lock_guard<std::recursive_mutex> lock(entriesLock_);
    waiting.Arrived();
    auto sameEndPoint = byEndPoint_.find(EndPointText(endPoint));
    if (sameEndPoint == byEndPoint_.end()) {
        return;
    }
    std::vector<AddressEntryPtr> collected;
    collected.reserve(sameEndPoint->second.size());
    for (AddressEntry* entry : sameEndPoint->second) {
        collected.push_back(*entry->position_);
    }
    for (const auto& entry : collected) {
        RemoveEntry(entry, endPoint);
    }
}

void ZAVDiscoveryServer::Connected(const ZAVEndPointPtr& endPoint) {
    RunLoggingFailures([&] {
        SendAllToEndpoint(endPoint);
        ZAVConsole::WriteLine("Connected: " + EndPointText(endPoint));
    });
}

void ZAVDiscoveryServer::MetadataSubscribed(const ZAVEndPointPtr& endPoint) {
    RunLoggingFailures([&] { SendAllToEndpoint(endPoint); });
}

void ZAVDiscoveryServer::Disconnected(const ZAVEndPointPtr& endPoint) {
    RunLoggingFailures([&] {
        RemoveEntriesByEndPoint(endPoint);
        ZAVConsole::WriteLine("Disconnected: " + EndPointText(endPoint));
    });
}

void ZAVDiscoveryServer::DisposeInternal() {
    StopServer();
    // No registry lock here: the listener's disposal waits for relays that may hold it.
    auto listener = GetListener();
    if (listener) {
        listener->Dispose();
        std::lock_guard<std::mutex> lock(listenerLock_);
        Listener.reset();
    }
}

} // namespace zav
