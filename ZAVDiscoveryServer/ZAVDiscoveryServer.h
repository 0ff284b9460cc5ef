#pragma once

#include "ZAVAddress.h"
#include "ZAVBase.h"
#include "ZAVEncodedFrame.h"
#include "ZAVIPAddress.h"
#include "ZAVListStream.h"
#include "ZAVLockWaiters.h"
#include "ZAVMetadata.h"
#include "ZAVSend.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zav {

/// The registry of announced sources. It owns the listener, runs one thread that turns the
/// announce and withdraw texts that connections send into an ordered list of entries, relays
/// every addition and withdrawal to the metadata-subscribed connections, sends the list to a
/// connection once its subscription is in place, and withdraws the entries of a lost connection.
///
/// Locks:
/// - entriesLock_ (the registry lock, re-entrant) guards Entries, index_, byEndPoint_, snapshot_
///   and every entry's record once it is stored (ToXML and the Removed flag). Relays run while
///   it is held, and so does the hand-over of the list to a connection: a connection's claim of
///   its list, the snapshot it is given and the first relay it sees are one moment in the order
///   of changes. The order is: the registry lock, then the listener's metadata lock, a channel's
///   send lock and what that takes. The listener's Receive is called without it.
/// - listenerLock_ guards the Listener pointer only; it is held just long enough to copy the
///   pointer (also under the registry lock) and nothing is taken while it is held.
/// - Accepted connections' greetings and lost connections' withdrawals count themselves in
///   lockWaiters_ while they wait for the registry lock; the registry thread lets them go
///   before each text it handles.
/// - threadLock_ guards ServerThread; StartServer and StopServer take it and nothing else
///   under it (the registry thread never takes it, so StopServer may join while holding it).
class ZAVDiscoveryServer final : public ZAVBase,
                                 public IZAVSendOwner,
                                 public std::enable_shared_from_this<ZAVDiscoveryServer> {
    struct CreateToken {};

public:
    /// One recorded source.
    class AddressEntry {
    public:
        AddressEntry(std::unique_ptr<ZAVAddress> address, ZAVEndPointPtr endPoint);

        /// The record parsed from the announcement; its only address is the announcing
        /// connection's (none for a link-local IPv6 peer).
        std::unique_ptr<ZAVAddress> Address;
        /// The endpoint object of the connection that announced the source.
        ZAVEndPointPtr EndPoint;

    private:
        friend class ZAVDiscoveryServer;
        std::string fullName_;
        std::string endPointText_;
        // The announcement as it goes on the wire, encoded once for every relay and list.
        ZAVEncodedFramePtr announcement_;
        // Bookkeeping of the registry, under its lock: whether the entry is still in the list,
        // and where it stands in the list and in its endpoint's list.
        bool listed_ = false;
        std::list<std::shared_ptr<AddressEntry>>::iterator position_;
        std::list<AddressEntry*>::iterator endPointPosition_;
    };
    using AddressEntryPtr = std::shared_ptr<AddressEntry>;

    /// Creates the empty registry and then its listener on endPoint, with the registry as the
    /// listener's owner; Connected may run (also on this thread) before this returns. Raises
    /// what creating the listener raises (a port that cannot be bound, for instance).
    static std::shared_ptr<ZAVDiscoveryServer> Create(const ZAVEndPoint& endPoint);

    explicit ZAVDiscoveryServer(CreateToken) {}
    /// Stops the thread and disposes the listener when the owner did not dispose.
    ~ZAVDiscoveryServer() override;

    /// Starts the registry thread unless one is running.
    void StartServer();
    /// Asks the registry thread to end and waits for it without a time limit; the registry may
    /// be started again afterwards.
    void StopServer();

    /// Sends the list to the new connection when its metadata subscription is in place, then
    /// prints "Connected: " and its endpoint.
    void Connected(const ZAVEndPointPtr& endPoint) override;
    /// Withdraws the lost connection's entries in order of addition, then prints
    /// "Disconnected: " and its endpoint.
    void Disconnected(const ZAVEndPointPtr& endPoint) override;
    /// Sends the list to a connection whose subscription was applied after it was added.
    void MetadataSubscribed(const ZAVEndPointPtr& endPoint) override;

    /// The listener; null once the registry has been disposed.
    std::shared_ptr<ZAVSend> GetListener() const;

protected:
    void DisposeInternal() override;

private:
    friend struct ZAVDiscoveryServerTestPeer;

    struct EntryKey {
        std::string FullName;
        int32_t Port = 0;
        friend bool operator==(const EntryKey&, const EntryKey&) = default;
    };
    struct EntryKeyHash {
        size_t operator()(const EntryKey& key) const noexcept;
    };

    void ProcessThread() noexcept;
    /// One text taken from the listener: an announcement or a withdrawal, or a text that is
    /// neither. Raises what reading the record raises.
    void HandleRecordInternal(const ZAVMetadata& record);

    AddressEntryPtr GetEntry(const std::string& fullName, int32_t port);
    void AddEntry(std::unique_ptr<ZAVAddress> address, const ZAVEndPointPtr& endPoint);
    void RemoveEntry(const AddressEntryPtr& entry, const ZAVEndPointPtr& endPoint);
    void SendAllToEndpoint(const ZAVEndPointPtr& endPoint);
    /// The list as it stands, shared by every connection handed it until the next change.
    ZAVFrameSnapshotPtr SnapshotInternal();
    void RemoveEntriesByEndPoint(const ZAVEndPointPtr& endPoint);

    std::shared_ptr<ZAVSend> RequireListenerInternal() const;

    std::recursive_mutex entriesLock_;
    ZAVLockWaiters lockWaiters_;
    std::list<AddressEntryPtr> Entries;                                    // in order of addition
    std::unordered_map<EntryKey, AddressEntryPtr, EntryKeyHash> index_;    // by full name and port
    std::unordered_map<std::string, std::list<AddressEntry*>> byEndPoint_; // by endpoint text
    // The snapshot that pending lists share, for as long as one of them still holds it; reset by
    // every change, so that no list ever gets a stale one.
    std::weak_ptr<const ZAVFrameSnapshot> snapshot_;

    mutable std::mutex listenerLock_;
    std::shared_ptr<ZAVSend> Listener;

    std::mutex threadLock_;
    std::thread ServerThread;
    std::atomic<bool> StopRequested{false};
};

using ZAVDiscoveryServerPtr = std::shared_ptr<ZAVDiscoveryServer>;

} // namespace zav
