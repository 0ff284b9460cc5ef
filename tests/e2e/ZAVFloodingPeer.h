#pragma once

// A peer that floods the server with texts the registry must read and then ignores: withdrawals
// of sources nobody announced, written as fast as the server takes them. Header-only so that the
// end-to-end tests and the load tool share it.

#include "ZAVTestClient.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace zav {

class ZAVFloodingPeer {
public:
    /// Starts writing on client (connected, and outliving this object) in writes of batch texts.
    explicit ZAVFloodingPeer(ZAVTestClient& client, int batch = 200) : client_(client) {
        std::string bytes;
        for (int i = 0; i < batch; ++i) {
            bytes += ZAVTestClient::EncodeFrame(
                ZAVTestClient::MetadataType, 0,
                ZAVTestClient::AddressXml("NOBODY (Src " + std::to_string(i) + ")", "7000", {},
                                          "True"));
        }
        thread_ = std::thread([this, bytes] {
            while (!stop_.load()) {
                if (!client_.SendRaw(bytes)) {
                    ended_.store(true);
                    return;
                }
                written_.fetch_add(static_cast<int64_t>(bytes.size()));
            }
        });
    }
    ~ZAVFloodingPeer() { Stop(); }
    ZAVFloodingPeer(const ZAVFloodingPeer&) = delete;
    ZAVFloodingPeer& operator=(const ZAVFloodingPeer&) = delete;

    /// Ends the writing once the write under way is through.
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    /// Bytes the server has taken so far.
    int64_t Written() const { return written_.load(); }
    /// Whether a write failed: the server ended the connection.
    bool Ended() const { return ended_.load(); }

private:
    ZAVTestClient& client_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<int64_t> written_{0};
    std::thread thread_;
};

} // namespace zav
