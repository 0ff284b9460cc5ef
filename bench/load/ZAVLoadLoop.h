#pragma once

// The load tool's connection driver: one epoll instance and one thread drive many non-blocking
// TCP connections to the server. Frames are cut straight out of each read, so a peer sees every
// frame of a read with the one time stamp taken right after that read returned.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace zav::load {

using Clock = std::chrono::steady_clock;

class ZAVLoadLoop;

/// One peer of the server as a scenario sees it; every call comes on the loop's thread.
class ZAVLoadPeer {
public:
    virtual ~ZAVLoadPeer() = default;
    /// Queues bytes on this peer's connection.
    void Send(std::string_view bytes);
    /// The connection is established; the peer may send.
    virtual void OnConnected() {}
    /// One whole frame; payload is valid only during the call.
    virtual void OnFrame(uint8_t type, int64_t timestamp, std::string_view payload,
                         Clock::time_point received) = 0;
    /// The connection failed or the server closed it.
    virtual void OnClosed() {}
    /// Whether the connection got what it came for (or ended); a crew that limits the
    /// connects in flight waits for this.
    virtual bool Settled() const { return true; }

private:
    friend class ZAVLoadLoop;
    ZAVLoadLoop* loop_ = nullptr;
    int handle_ = -1;
};

class ZAVLoadLoop {
public:
    static constexpr size_t HeaderLength = 16;

    ZAVLoadLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
    ZAVLoadLoop(const ZAVLoadLoop&) = delete;
    ZAVLoadLoop& operator=(const ZAVLoadLoop&) = delete;
    ~ZAVLoadLoop() {
        CloseAll();
        ::close(epoll_);
    }

    /// Starts a non-blocking connect to 127.0.0.1:port for peer (which must outlive the loop's
    /// use of it); the handle names the connection in Send. Negative when no socket could be
    /// made (the descriptor limit, most likely).
    int Connect(uint16_t port, ZAVLoadPeer* peer) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return -1;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int handle = static_cast<int>(connections_.size());
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->peer = peer;
        const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        if (rc != 0 && errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        connection->connecting = rc != 0;
        peer->loop_ = this;
        peer->handle_ = handle;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | (connection->connecting ? EPOLLOUT : 0u);
        event.data.u32 = static_cast<uint32_t>(handle);
        connection->watchingOut = connection->connecting;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
        connections_.push_back(std::move(connection));
        if (!connections_.back()->connecting) {
            peer->OnConnected();
        }
        return handle;
    }

    /// Queues bytes on the connection and writes what the socket takes now.
    void Send(int handle, std::string_view bytes) {
        Connection& c = *connections_[static_cast<size_t>(handle)];
        if (c.fd < 0) {
            return;
        }
        c.out.append(bytes);
        if (!c.connecting) {
            FlushInternal(handle, c);
        }
    }

    /// Closes the connection (FIN); its peer is not told.
    void Close(int handle) {
        Connection& c = *connections_[static_cast<size_t>(handle)];
        if (c.fd >= 0) {
            ::close(c.fd);
            c.fd = -1;
        }
    }

    void CloseAll() {
        for (size_t i = 0; i < connections_.size(); ++i) {
            Close(static_cast<int>(i));
        }
    }

    /// Handles events until stop is set or until deadline.
    void Run(const std::atomic<bool>& stop, Clock::time_point deadline = Clock::time_point::max()) {
        while (!stop.load(std::memory_order_acquire) && Clock::now() < deadline) {
            if (!RunOnce(5)) {
                return;
            }
        }
    }

    /// One pass: waits at most timeoutMs for events and handles them; false when epoll failed.
    bool RunOnce(int timeoutMs) {
        epoll_event events[256];
        const int count = ::epoll_wait(epoll_, events, 256, timeoutMs);
        if (count < 0 && errno != EINTR) {
            return false;
        }
        for (int i = 0; i < count; ++i) {
            HandleInternal(static_cast<int>(events[i].data.u32), events[i].events);
        }
        return true;
    }

    size_t Count() const noexcept { return connections_.size(); }

private:
    struct Connection {
        int fd = -1;
        ZAVLoadPeer* peer = nullptr;
        bool connecting = false;
        bool watchingOut = false;
        std::string in;
        std::string out;
        size_t outStart = 0;
    };

    void WatchOutInternal(int handle, Connection& c, bool on) {
        if (c.watchingOut == on || c.fd < 0) {
            return;
        }
        c.watchingOut = on;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
        event.data.u32 = static_cast<uint32_t>(handle);
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
    }

    void FlushInternal(int handle, Connection& c) {
        while (c.fd >= 0 && c.outStart < c.out.size()) {
            const ssize_t n =
                ::send(c.fd, c.out.data() + c.outStart, c.out.size() - c.outStart, MSG_NOSIGNAL);
            if (n > 0) {
                c.outStart += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                WatchOutInternal(handle, c, true);
                return;
            }
            FailInternal(c);
            return;
        }
        c.out.clear();
        c.outStart = 0;
        WatchOutInternal(handle, c, false);
    }

    void FailInternal(Connection& c) {
        if (c.fd >= 0) {
            ::close(c.fd);
            c.fd = -1;
            c.peer->OnClosed();
        }
    }

    void HandleInternal(int handle, uint32_t events) {
        Connection& c = *connections_[static_cast<size_t>(handle)];
        if (c.fd < 0) {
            return;
        }
        if (c.connecting) {
            if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) {
                return;
            }
            int error = 0;
            socklen_t length = sizeof(error);
            ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                FailInternal(c);
                return;
            }
            c.connecting = false;
            c.peer->OnConnected();
            FlushInternal(handle, c);
            if (c.fd < 0) {
                return;
            }
        } else if ((events & EPOLLOUT) != 0) {
            FlushInternal(handle, c);
        }
        if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
            ReadInternal(c);
        }
    }

    static uint64_t ReadLittleEndian(const char* bytes, int count) {
        uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
        }
        return value;
    }

    /// Hands every whole frame in [data, data + size) to the peer; the bytes used.
    static size_t CutInternal(Connection& c, const char* data, size_t size,
                              Clock::time_point received) {
        size_t used = 0;
        while (size - used >= HeaderLength) {
            const char* head = data + used;
            const auto length = static_cast<int32_t>(ReadLittleEndian(head + 12, 4));
            if (length < 0) {
                return size; // not a stream this tool can follow; the scenario sees the loss
            }
            if (size - used < HeaderLength + static_cast<size_t>(length)) {
                break;
            }
            c.peer->OnFrame(
                static_cast<uint8_t>(head[1]), static_cast<int64_t>(ReadLittleEndian(head + 2, 8)),
                std::string_view(head + HeaderLength, static_cast<size_t>(length)), received);
            used += HeaderLength + static_cast<size_t>(length);
        }
        return used;
    }

    void ReadInternal(Connection& c) {
        for (;;) {
            const ssize_t n = ::recv(c.fd, scratch_, sizeof(scratch_), 0);
            if (n == 0) {
                FailInternal(c);
                return;
            }
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    FailInternal(c);
                }
                return;
            }
            const auto received = Clock::now();
            const auto size = static_cast<size_t>(n);
            if (c.in.empty()) {
                // The common case: whole frames in the read, a tail kept for the next.
                const size_t used = CutInternal(c, scratch_, size, received);
                c.in.assign(scratch_ + used, size - used);
            } else {
                c.in.append(scratch_, size);
                const size_t used = CutInternal(c, c.in.data(), c.in.size(), received);
                c.in.erase(0, used);
            }
            if (c.fd < 0 || size < sizeof(scratch_)) {
                return;
            }
        }
    }

    int epoll_;
    std::vector<std::unique_ptr<Connection>> connections_;
    char scratch_[256 * 1024];
};

inline void ZAVLoadPeer::Send(std::string_view bytes) {
    if (loop_ != nullptr) {
        loop_->Send(handle_, bytes);
    }
}

} // namespace zav::load
