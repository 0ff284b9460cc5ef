#pragma once

#include <cerrno>

// Loopback connections, wire-format builders and a readable log for the channel's tests.

#include "ZAVChannel.h"
#include "ZAVLogging.h"
#include "ZAVSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zav::channeltest {

using Bytes = std::vector<uint8_t>;

inline void Append(Bytes& to, const Bytes& from) {
    to.insert(to.end(), from.begin(), from.end());
}

inline void PutLE(Bytes& to, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
        to.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

/// The 16-byte header as it travels.
inline Bytes Header(uint8_t version, uint8_t type, int64_t timestamp, int32_t dataLength) {
    Bytes b;
    b.push_back(version);
    b.push_back(type);
    PutLE(b, static_cast<uint64_t>(timestamp), 8);
    PutLE(b, 0, 2);
    PutLE(b, static_cast<uint32_t>(dataLength), 4);
    return b;
}

inline Bytes MetaFrame(std::string_view text, int64_t timestamp = 0) {
    Bytes b = Header(1, 1, timestamp, static_cast<int32_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

/// A video frame: zero extended header and payload bytes of the given count.
inline Bytes VideoFrame(int32_t payload) {
    Bytes b = Header(1, 2, 0, 32 + payload);
    b.resize(b.size() + 32 + static_cast<std::size_t>(payload), 0x5A);
    return b;
}

/// Waits for a condition, polling, at most timeout; gives whether it came true.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// The test's side of a connection: a plain blocking descriptor.
class Peer {
public:
    Peer() = default;
    explicit Peer(int fd) : fd_(fd) {}
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    Peer(Peer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Peer& operator=(Peer&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Peer() { Close(); }

    int Fd() const { return fd_; }

    void Write(const Bytes& bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("peer write failed");
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    /// Reads exactly count bytes, or fewer when the connection ends or the time runs out.
    Bytes Read(std::size_t count,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const {
        Bytes out(count);
        std::size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            ssize_t n = ::recv(fd_, out.data() + got, count - got, 0);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
        return out;
    }

    /// True once the other side has closed (end of stream or reset), within the timeout.
    bool SeesEnd(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        uint8_t scratch[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
            if (n <= 0) {
                return true;
            }
        }
        return false;
    }

    void ShutdownWrite() const { ::shutdown(fd_, SHUT_WR); }

    /// Closes with a zero linger time, so the other side sees the connection reset.
    void Reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }

    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

/// A connected loopback pair: the server's descriptor, adopted as a ZAVSocket, and the peer.
struct Connection {
    ZAVSocketPtr socket;
    int serverFd = -1;
    Peer peer;
};

/// peerReceiveBuffer > 0 shrinks the peer's receive buffer before connecting (a slow reader).
inline Connection Connect(int peerReceiveBuffer = 0) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0) {
        throw std::runtime_error("loopback listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (peerReceiveBuffer > 0) {
        ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &peerReceiveBuffer, sizeof peerReceiveBuffer);
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int code = errno;
        if (code == EINTR) {
            // A signal (the fuzzer's timer, for one) cut the wait short; the connection goes
            // on being made, and its outcome is the socket's error once it is writable.
            pollfd p{client, POLLOUT, 0};
            int ready = 0;
            while ((ready = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
            }
            socklen_t length = sizeof code;
            if (ready < 0 || ::getsockopt(client, SOL_SOCKET, SO_ERROR, &code, &length) != 0) {
                code = errno;
            }
        }
        if (code != 0) {
            throw std::runtime_error("loopback connect to port " +
                                     std::to_string(ntohs(addr.sin_port)) +
                                     " failed: " + std::strerror(code));
        }
    }
    int server = -1;
    while ((server = ::accept(listener, nullptr, nullptr)) < 0 && errno == EINTR) {
    }
    ::close(listener);
    if (server < 0) {
        throw std::runtime_error("loopback accept failed");
    }
    Connection c;
    c.serverFd = server;
    c.socket = ZAVSocket::Adopt(server);
    c.peer = Peer(client);
    return c;
}

/// Bytes that arrived on the descriptor and were not read yet.
inline int Unread(int fd) {
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

/// True once the peer's end of stream has reached the descriptor (the socket waits to close).
inline bool PeerHasClosed(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
           info.tcpi_state == TCP_CLOSE_WAIT;
}

/// Writes the chunks one after another, each only after the channel has taken the previous one
/// off its socket, so that each chunk arrives in a receive of its own.
inline void WriteChunks(const Connection& c, const std::vector<Bytes>& chunks) {
    for (const auto& chunk : chunks) {
        c.peer.Write(chunk);
        WaitUntil([&] { return Unread(c.serverFd) == 0; });
    }
}

/// The process's log, chosen once, read back line by line.
class TestLog {
public:
    static const std::string& Path() {
        static const std::string path = [] {
            const char* root = std::getenv("ZAV_STORAGE_PATH");
            std::filesystem::path dir =
                (root != nullptr && *root != 0) ? root : std::filesystem::temp_directory_path();
            std::filesystem::create_directories(dir);
            auto file = (dir / ("channel-test-" + std::to_string(::getpid()) + ".log")).string();
            ZAVLogging::SetFilename(file);
            return file;
        }();
        return path;
    }

    /// Where the lines of the test that calls it begin.
    static std::uintmax_t Mark() {
        Path();
        ZAVLogging::Flush();
        std::error_code ec;
        auto size = std::filesystem::file_size(Path(), ec);
        return ec ? 0 : size;
    }

    /// The messages logged with source since the mark.
    static std::vector<std::string> Messages(std::uintmax_t mark, std::string_view source) {
        ZAVLogging::Flush();
        std::ifstream in(Path(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(mark));
        std::vector<std::string> out;
        std::string line;
        const std::string tag = ",[" + std::string(source) + "],";
        while (std::getline(in, line)) {
            auto at = line.find(tag);
            if (at != std::string::npos) {
                out.push_back(line.substr(at + tag.size()));
            }
        }
        return out;
    }
};

} // namespace zav::channeltest
