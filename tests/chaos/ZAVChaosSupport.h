#pragma once

// What the chaos and fault tests share: the server run as a child (directly, or through this
// binary's launcher with a lower descriptor limit or inside a network namespace), figures of the
// child read from /proc, the relays read back into name, port, address and the removed flag, and
// bounds that grow in sanitizer builds.

#include "ZAVE2ESupport.h"
#include "ZAVServerProcess.h"
#include "ZAVTestClient.h"
#include "ZAVTestEvidence.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zav::chaos {

using namespace std::chrono_literals;

inline constexpr std::string_view LauncherFlag = "--zav-exec";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SanitizedBuild = true;
#else
inline constexpr bool SanitizedBuild = false;
#endif

/// Bound for what must happen; sanitizer builds are several times slower.
inline constexpr auto Expected = SanitizedBuild ? 30000ms : 15000ms;

/// A whole number of seconds from the environment, or fallback when unset or unreadable.
inline int SecondsFromEnvironment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) {
        return fallback;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end && *end == '\0' && value > 0 ? static_cast<int>(value) : fallback;
}

/// Waits for condition, polling every few milliseconds, at most timeout.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline std::string SelfPath() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

/// How the launcher prepares the server's process before it runs.
struct LaunchOptions {
    int FileLimit = 0;        // RLIMIT_NOFILE, 0 to leave it
    std::string NetNamespace; // a namespace file to enter, empty for ours
};

/// The server executable run as a child on a free port, with its own storage folder; killed
/// and its folder removed when the test ends without stopping it.
class ChaosServer {
public:
    ChaosServer() : storage_(MakeStorageFolder()) {}
    ~ChaosServer() {
        StopDraining();
        process_.Kill();
        KeepEvidenceOrRemove(storage_, port_, process_.Console());
    }
    ChaosServer(const ChaosServer&) = delete;
    ChaosServer& operator=(const ChaosServer&) = delete;

    /// Starts the server and gives its console lines up to the running line: three when it runs.
    std::vector<std::string> Launch(uint16_t port, const LaunchOptions& options = {}) {
        std::vector<std::string> lines;
        std::vector<std::string> args;
        std::string executable = ZAV_SERVER_PATH;
        if (options.FileLimit > 0 || !options.NetNamespace.empty()) {
            executable = SelfPath();
            args.emplace_back(LauncherFlag);
            if (options.FileLimit > 0) {
                args.insert(args.end(), {"--nofile", std::to_string(options.FileLimit)});
            }
            if (!options.NetNamespace.empty()) {
                args.insert(args.end(), {"--netns", options.NetNamespace});
            }
            args.insert(args.end(), {"--", ZAV_SERVER_PATH});
        }
        args.push_back(std::to_string(port));
        port_ = port;
        if (storage_.empty() || !process_.Start(executable, args, storage_)) {
            return lines;
        }
        for (int i = 0; i < 3; ++i) {
            auto line = process_.ReadLine(Expected);
            if (!line) {
                break;
            }
            lines.push_back(std::move(*line));
        }
        return lines;
    }

    /// Starts the server on a free port (another one when a race took it); the port, or 0.
    uint16_t Start(const LaunchOptions& options = {}) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const uint16_t port = FindFreePort();
            auto lines = Launch(port, options);
            if (lines.size() == 3 && lines[2] == RunningLine(port)) {
                return port;
            }
            process_.Kill();
        }
        return 0;
    }

    static std::string RunningLine(uint16_t port) {
        return "Server running on port " + std::to_string(port) + ", press CTRL+C to exit...";
    }

    /// Reads the console on a thread of its own from now on: a console that nobody reads fills
    /// its pipe, and the server then waits in its next console line.
    void StartDraining() {
        drainStop_ = false;
        drain_ = std::thread([this] {
            while (!drainStop_) {
                if (auto line = process_.ReadLine(100ms)) {
                    std::lock_guard<std::mutex> lock(linesLock_);
                    lines_.push_back(std::move(*line));
                }
            }
        });
    }

    void StopDraining() {
        drainStop_ = true;
        if (drain_.joinable()) {
            drain_.join();
        }
    }

    /// The console lines read while draining.
    std::vector<std::string> DrainedLines() {
        std::lock_guard<std::mutex> lock(linesLock_);
        return lines_;
    }

    /// Sends signal and waits for the exit; the wait status, and the console lines still unread.
    std::optional<int> Stop(int signal, std::vector<std::string>* lastLines,
                            std::chrono::milliseconds timeout = Expected) {
        StopDraining();
        if (!process_.Signal(signal)) {
            return std::nullopt;
        }
        return process_.WaitForExit(timeout, lastLines);
    }

    ZAVServerProcess& Process() { return process_; }
    uint16_t Port() const { return port_; }
    const std::string& Storage() const { return storage_; }

private:
    std::string storage_;
    ZAVServerProcess process_;
    uint16_t port_ = 0;
    std::thread drain_;
    std::atomic<bool> drainStop_{false};
    std::mutex linesLock_;
    std::vector<std::string> lines_;
};

/// A field of /proc/<pid>/status as a number ("VmRSS" in kB, "Threads"), or -1.
inline long StatusField(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() &&
            line[field.size()] == ':') {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

/// User and system CPU time of a process so far, in seconds; negative when it cannot be read.
inline double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks; the fields follow the last ')'.
    const auto close = all.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(all.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14 || index == 15) { // utime, stime
            ticks += std::strtol(field.c_str(), nullptr, 10);
        }
        if (index == 15) {
            return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
    }
    return -1;
}

/// A relayed record read back; the whole text must be exactly what the server writes for it.
struct Relay {
    std::string Name; // the full name, unescaped
    int Port = 0;
    std::string Address;
    bool Removed = false;
};

inline std::optional<Relay> ParseRelay(std::string_view text) {
    auto between = [&](std::string_view open,
                       std::string_view close) -> std::optional<std::string> {
        const auto from = text.find(open);
        if (from == std::string_view::npos) {
            return std::nullopt;
        }
        const auto to = text.find(close, from + open.size());
        if (to == std::string_view::npos) {
            return std::nullopt;
        }
        return std::string(text.substr(from + open.size(), to - from - open.size()));
    };
    auto name = between("<Name>", "</Name>");
    auto port = between("<Port>", "</Port>");
    if (!name || !port || port->empty() || port->size() > 5) {
        return std::nullopt;
    }
    Relay relay;
    for (size_t i = 0; i < name->size(); ++i) {
        static constexpr std::pair<std::string_view, char> entities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
        bool replaced = false;
        for (auto [entity, c] : entities) {
            if (name->compare(i, entity.size(), entity) == 0) {
                relay.Name.push_back(c);
                i += entity.size() - 1;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            relay.Name.push_back((*name)[i]);
        }
    }
    relay.Port = std::atoi(port->c_str());
    relay.Address = between("<IPAddress>", "</IPAddress>").value_or("");
    relay.Removed = text.find("<Removed>True</Removed>") != std::string_view::npos;
    if (RelayText(relay.Name, relay.Port, relay.Address, relay.Removed) != text) {
        return std::nullopt;
    }
    return relay;
}

/// A sync point: from announces the marker and observer reads on until its relay comes, then the
/// same for its withdrawal. Everything from sent before (a subscription among it) has then been
/// handled, and observer's own subscription has taken effect. Empty when it held, else what
/// went wrong. Frames that come before the marker's relay are skipped.
inline std::string Sync(ZAVTestClient& from, ZAVTestClient& observer, const std::string& marker) {
    for (const bool removed : {false, true}) {
        const bool sent = removed ? from.Withdraw(marker, 1) : from.Announce(marker, 1);
        if (!sent) {
            return "the marker " + marker + " could not be sent from " +
                   from.ServerSideEndPointText();
        }
        const std::string relay = RelayText(marker, 1, from.ServerSideAddressText(), removed);
        for (;;) {
            auto frame = observer.ReadFrame(Expected);
            if (!frame) {
                return "the marker " + marker + (removed ? " withdrawn" : "") + " from " +
                       from.ServerSideEndPointText() + " never reached " +
                       observer.ServerSideEndPointText();
            }
            if (frame->Payload == relay) {
                break;
            }
        }
    }
    return {};
}

/// Whether text is the relay of a marker that Sync sends.
inline bool IsMarkerRelay(std::string_view text) {
    return text.find("<Name>MARK (") != std::string_view::npos;
}

/// A frame as every relay must look: metadata, version 1, no timestamp, no header word.
inline bool IsPlainMetadataFrame(const ZAVTestFrame& frame) {
    return frame.Version == 1 && frame.Type == 1 && frame.Timestamp == 0 && frame.HeaderWord == 0;
}

} // namespace zav::chaos
