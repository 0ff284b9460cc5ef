#pragma once

// The server under load: the real executable started as a child on a free loopback port, its
// console drained on a thread of its own (a console pipe left full would stall the registry,
// which writes a line for every addition and removal), and its memory and processor time read
// from /proc.

#include "ZAVE2ESupport.h"
#include "ZAVServerProcess.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace zav::load {

/// Raises this process's soft descriptor limit to its hard limit; the limit now in force.
/// Children inherit it, so the server started afterwards may hold as many connections.
inline rlim_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

class ZAVLoadServer {
public:
    ZAVLoadServer(std::string executable, std::string storagePath)
        : executable_(std::move(executable)), storagePath_(std::move(storagePath)) {}
    ZAVLoadServer(const ZAVLoadServer&) = delete;
    ZAVLoadServer& operator=(const ZAVLoadServer&) = delete;
    ~ZAVLoadServer() { Stop(); }

    /// Starts the server and waits for its "Server running on port" line; false when it did not
    /// come (a port taken between choosing and binding is tried again with another).
    bool Start() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = FindFreePort();
            if (port_ == 0 || !process_.Start(executable_, {std::to_string(port_)}, storagePath_)) {
                continue;
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline) {
                auto line = process_.ReadLine(std::chrono::milliseconds(500));
                if (line && line->rfind("Server running on port ", 0) == 0) {
                    stopDrain_.store(false);
                    drain_ = std::thread([this] { DrainInternal(); });
                    return true;
                }
                if (!line && process_.Pid() > 0 && ::kill(process_.Pid(), 0) != 0) {
                    break;
                }
            }
            process_.Kill();
        }
        return false;
    }

    /// Stops the server in order (Ctrl+C); true when it exited with status 0.
    bool Stop() {
        if (process_.Pid() <= 0) {
            return true;
        }
        StopDrainInternal();
        process_.Signal(SIGINT);
        const bool clean =
            ZAVServerProcess::ExitedWithZero(process_.WaitForExit(std::chrono::seconds(30)));
        process_.Kill();
        return clean;
    }

    uint16_t Port() const noexcept { return port_; }
    pid_t Pid() const noexcept { return process_.Pid(); }

    /// "Connected: " lines seen so far.
    int64_t ConnectedLines() const {
        std::lock_guard<std::mutex> lock(linesLock_);
        return connected_;
    }

    /// Resident memory in bytes (VmRSS), or nothing.
    std::optional<int64_t> ResidentBytes() const {
        std::ifstream status("/proc/" + std::to_string(Pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                std::istringstream fields(line.substr(6));
                int64_t kib = 0;
                fields >> kib;
                return kib * 1024;
            }
        }
        return std::nullopt;
    }

    /// Processor time (user and system, all threads) in seconds, or nothing.
    std::optional<double> CpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(Pid()) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name may hold blanks; the fields counted from after its closing bracket.
        const auto close = all.rfind(')');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        std::istringstream fields(all.substr(close + 2));
        std::string field;
        uint64_t utime = 0;
        uint64_t stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) {
                utime = std::stoull(field);
            } else if (i == 15) {
                stime = std::stoull(field);
            }
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

private:
    void DrainInternal() {
        while (!stopDrain_.load()) {
            auto line = process_.ReadLine(std::chrono::milliseconds(50));
            if (!line) {
                continue;
            }
            if (line->rfind("Connected: ", 0) == 0) {
                std::lock_guard<std::mutex> lock(linesLock_);
                ++connected_;
            }
        }
    }

    void StopDrainInternal() {
        if (drain_.joinable()) {
            stopDrain_.store(true);
            drain_.join();
        }
    }

    std::string executable_;
    std::string storagePath_;
    ZAVServerProcess process_;
    uint16_t port_ = 0;
    std::thread drain_;
    std::atomic<bool> stopDrain_{false};
    mutable std::mutex linesLock_; // guards connected_
    int64_t connected_ = 0;
};

} // namespace zav::load
