#pragma once

// The peers the scenarios are made of. Every source the tool announces is named
// "LOADP<publisher> (S<index>)", so a relay tells on sight whose it is and where it stands in
// that publisher's sequence; the marker source "LOADMARK (Ready)" is recorded before a run
// starts, so the list a connection receives on subscribing proves that its subscription is in
// place.

#include "ZAVE2ESupport.h"
#include "ZAVLoadLoop.h"
#include "ZAVTestClient.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav::load {

inline constexpr int32_t SourcePort = 5960;
inline constexpr std::string_view MarkerName = "LOADMARK (Ready)";
/// The address a dual-stack server records for a peer on 127.0.0.1.
inline constexpr std::string_view LoopbackAddress = "::ffff:127.0.0.1";

inline std::string SourceName(int publisher, int64_t index) {
    return "LOADP" + std::to_string(publisher) + " (S" + std::to_string(index) + ")";
}

inline std::string EncodeText(std::string_view text) {
    return ZAVTestClient::EncodeFrame(ZAVTestClient::MetadataType, 0, text);
}

inline std::string AnnounceFrame(std::string_view fullName) {
    return EncodeText(
        ZAVTestClient::AddressXml(fullName, std::to_string(SourcePort), {}, std::nullopt));
}

inline std::string WithdrawFrame(std::string_view fullName) {
    return EncodeText(ZAVTestClient::AddressXml(fullName, std::to_string(SourcePort), {}, "True"));
}

/// What a relay of one of the tool's sources says.
struct ZAVRelayId {
    bool Marker = false;
    int Publisher = -1;
    int64_t Index = -1;
    bool Removed = false;
};

/// Reads the name of a relayed record; nothing for a text that is no relay of ours.
inline std::optional<ZAVRelayId> ParseRelay(std::string_view text) {
    constexpr std::string_view open = "<Name>";
    const size_t at = text.find(open);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view name = text.substr(at + open.size());
    ZAVRelayId id;
    id.Removed = text.find("<Removed>True</Removed>") != std::string_view::npos;
    if (name.substr(0, MarkerName.size()) == MarkerName) {
        id.Marker = true;
        return id;
    }
    auto readNumber = [&](std::string_view prefix, int64_t& value) {
        if (name.substr(0, prefix.size()) != prefix) {
            return false;
        }
        name.remove_prefix(prefix.size());
        value = 0;
        size_t digits = 0;
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') {
            value = value * 10 + (name[digits] - '0');
            ++digits;
        }
        name.remove_prefix(digits);
        return digits > 0;
    };
    int64_t publisher = 0;
    if (!readNumber("LOADP", publisher) || !readNumber(" (S", id.Index) ||
        name.substr(0, 8) != ")</Name>") {
        return std::nullopt;
    }
    id.Publisher = static_cast<int>(publisher);
    return id;
}

/// The texts one publisher sends, in order, and the exact relays they must come back as.
struct ZAVPublisherScript {
    int Publisher = 0;
    std::vector<std::string> Frames;
    std::vector<std::string> Relays;
    /// Position in the sequence of each source's announcement and withdrawal.
    int64_t Sources = 0;
    bool Withdraws = false;

    /// Announces Sources sources, then (when withdraws) withdraws them in the same order.
    static ZAVPublisherScript Make(int publisher, int64_t sources, bool withdraws) {
        ZAVPublisherScript script;
        script.Publisher = publisher;
        script.Sources = sources;
        script.Withdraws = withdraws;
        for (int pass = 0; pass < (withdraws ? 2 : 1); ++pass) {
            for (int64_t i = 0; i < sources; ++i) {
                const std::string name = SourceName(publisher, i);
                script.Frames.push_back(pass == 0 ? AnnounceFrame(name) : WithdrawFrame(name));
                script.Relays.push_back(RelayText(name, SourcePort, LoopbackAddress, pass == 1));
            }
        }
        return script;
    }

    int64_t Position(const ZAVRelayId& id) const { return id.Index + (id.Removed ? Sources : 0); }
};

/// A connection that subscribes at once and notes when it was greeted and when its
/// subscription was proved by the marker.
class ZAVSubscribingPeer : public ZAVLoadPeer {
public:
    void OnConnected() override {
        Connected = true;
        Send(SubscribeFrame());
    }
    void OnFrame(uint8_t, int64_t, std::string_view payload, Clock::time_point received) override {
        if (!Greeted) {
            if (payload == GreetingText) {
                Greeted = true;
                GreetedAt = received;
            }
            return;
        }
        auto id = ParseRelay(payload);
        if (!id) {
            ++Unexpected;
            return;
        }
        if (id->Marker) {
            if (!Subscribed) {
                Subscribed = true;
                SubscribedAt = received;
                SubscribedCount.fetch_add(1, std::memory_order_release);
            }
            return;
        }
        OnRelay(*id, payload, received);
    }
    void OnClosed() override { Closed = true; }
    bool Settled() const override { return Greeted || Closed; }

    static const std::string& SubscribeFrame() {
        static const std::string frame = EncodeText(ZAVTestClient::SubscribeMetadataText);
        return frame;
    }

    bool Connected = false;
    bool Greeted = false;
    bool Subscribed = false;
    bool Closed = false;
    int64_t Unexpected = 0;
    Clock::time_point GreetedAt{};
    Clock::time_point SubscribedAt{};
    /// Shared by all peers of a run, read by the thread that waits for them.
    static inline std::atomic<int64_t> SubscribedCount{0};

protected:
    virtual void OnRelay(const ZAVRelayId&, std::string_view, Clock::time_point) {}
};

/// A subscriber that checks every relay of every publisher against the exact text and order it
/// must have, and notes when each one came.
class ZAVCheckingPeer : public ZAVSubscribingPeer {
public:
    ZAVCheckingPeer(const std::vector<ZAVPublisherScript>* scripts, bool keepTimes)
        : scripts_(scripts), next_(scripts->size(), 0), keepTimes_(keepTimes) {
        if (keepTimes_) {
            for (const auto& script : *scripts_) {
                Times.emplace_back(script.Relays.size());
            }
        }
    }

    bool Complete() const {
        for (size_t p = 0; p < scripts_->size(); ++p) {
            if (next_[p] < static_cast<int64_t>((*scripts_)[p].Relays.size())) {
                return false;
            }
        }
        return true;
    }

    /// Relays never seen (counting those skipped over and those still owed).
    int64_t Missing() const {
        int64_t missing = Lost;
        for (size_t p = 0; p < scripts_->size(); ++p) {
            missing += static_cast<int64_t>((*scripts_)[p].Relays.size()) - next_[p];
        }
        return missing;
    }

    int64_t Received = 0;
    int64_t Lost = 0;
    int64_t OutOfOrder = 0;
    int64_t WrongText = 0;
    Clock::time_point LastAt{};
    /// Relays taken so far, for the thread that watches the run for progress.
    std::atomic<int64_t> Progress{0};
    /// Per publisher and position, when the relay came (when asked for).
    std::vector<std::vector<Clock::time_point>> Times;
    static inline std::atomic<int64_t> CompleteCount{0};

protected:
    void OnRelay(const ZAVRelayId& id, std::string_view payload,
                 Clock::time_point received) override {
        if (id.Publisher < 0 || static_cast<size_t>(id.Publisher) >= scripts_->size()) {
            ++Unexpected;
            return;
        }
        const auto& script = (*scripts_)[static_cast<size_t>(id.Publisher)];
        const int64_t position = script.Position(id);
        int64_t& next = next_[static_cast<size_t>(id.Publisher)];
        if (position < next || position >= static_cast<int64_t>(script.Relays.size())) {
            ++OutOfOrder;
            return;
        }
        ++Received;
        Progress.store(Received, std::memory_order_relaxed);
        LastAt = received;
        if (position > next) {
            // Those in between are lost, or come later out of order; either is a fault.
            Lost += position - next;
        }
        if (payload != script.Relays[static_cast<size_t>(position)]) {
            ++WrongText;
        }
        if (keepTimes_) {
            Times[static_cast<size_t>(id.Publisher)][static_cast<size_t>(position)] = received;
        }
        next = position + 1;
        if (Complete()) {
            CompleteCount.fetch_add(1, std::memory_order_release);
        }
    }

private:
    const std::vector<ZAVPublisherScript>* scripts_;
    std::vector<int64_t> next_;
    bool keepTimes_;
};

/// A publisher that keeps at most Window of its texts unconfirmed, a text being confirmed by
/// its own relay, so that its queue at the server (60 texts) never overflows.
class ZAVPublishingPeer : public ZAVSubscribingPeer {
public:
    ZAVPublishingPeer(const ZAVPublisherScript* script, int window)
        : script_(script), window_(window) {}

    void OnConnected() override {
        ZAVSubscribingPeer::OnConnected();
        FillInternal();
    }

    int64_t Sent = 0;
    int64_t Confirmed = 0;
    static inline std::atomic<int64_t> DoneCount{0};

protected:
    void OnRelay(const ZAVRelayId& id, std::string_view, Clock::time_point) override {
        if (id.Publisher != script_->Publisher) {
            return;
        }
        ++Confirmed;
        if (Confirmed == static_cast<int64_t>(script_->Frames.size())) {
            DoneCount.fetch_add(1, std::memory_order_release);
        }
        FillInternal();
    }

private:
    void FillInternal() {
        std::string batch;
        while (Sent < static_cast<int64_t>(script_->Frames.size()) && Sent - Confirmed < window_) {
            batch += script_->Frames[static_cast<size_t>(Sent)];
            ++Sent;
        }
        if (!batch.empty()) {
            Send(batch);
        }
    }

    const ZAVPublisherScript* script_;
    int window_;
};

/// One endpoint of a site coming back after a restart: it subscribes and announces its own
/// sources at once, then takes the list and the relays of everybody else's until it holds the
/// whole registry. A relay seen twice, or one that is not exactly what the announcement must come
/// back as, is counted.
class ZAVRestartPeer : public ZAVSubscribingPeer {
public:
    ZAVRestartPeer(const std::vector<ZAVPublisherScript>* scripts, int publisher)
        : scripts_(scripts), publisher_(publisher),
          seen_(scripts->size() * static_cast<size_t>(scripts->front().Sources), false) {}

    void OnConnected() override {
        Connected = true;
        std::string batch = SubscribeFrame();
        for (const auto& frame : (*scripts_)[static_cast<size_t>(publisher_)].Frames) {
            batch += frame;
        }
        Send(batch);
    }

    bool Complete() const { return Held == static_cast<int64_t>(seen_.size()); }

    int64_t Held = 0;
    int64_t Duplicates = 0;
    int64_t WrongText = 0;
    Clock::time_point CompleteAt{};
    std::atomic<int64_t> Progress{0};
    static inline std::atomic<int64_t> CompleteCount{0};

protected:
    void OnRelay(const ZAVRelayId& id, std::string_view payload,
                 Clock::time_point received) override {
        if (id.Removed || id.Publisher < 0 ||
            static_cast<size_t>(id.Publisher) >= scripts_->size()) {
            ++Unexpected;
            return;
        }
        const auto& script = (*scripts_)[static_cast<size_t>(id.Publisher)];
        if (id.Index < 0 || id.Index >= script.Sources) {
            ++Unexpected;
            return;
        }
        if (payload != script.Relays[static_cast<size_t>(id.Index)]) {
            ++WrongText;
        }
        auto slot =
            seen_.begin() + static_cast<std::ptrdiff_t>(
                                static_cast<int64_t>(id.Publisher) * script.Sources + id.Index);
        if (*slot) {
            ++Duplicates;
            return;
        }
        *slot = true;
        ++Held;
        Progress.store(Held, std::memory_order_relaxed);
        if (Complete()) {
            CompleteAt = received;
            CompleteCount.fetch_add(1, std::memory_order_release);
        }
    }

private:
    const std::vector<ZAVPublisherScript>* scripts_;
    int publisher_;
    std::vector<bool> seen_;
};

} // namespace zav::load
