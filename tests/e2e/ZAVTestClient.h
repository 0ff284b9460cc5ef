#pragma once

// A small peer of the discovery server for tests and benchmarks: one TCP connection over
// loopback, frames written and read byte for byte in the wire format, independent of the
// library under test. Header-only so that every test and benchmark binary can use it.

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zav {

/// One frame as it came off the wire.
struct ZAVTestFrame {
    uint8_t Version = 0;
    uint8_t Type = 0;
    int64_t Timestamp = 0;
    uint16_t HeaderWord = 0;
    /// Everything after the 16-byte header (the text of a metadata frame).
    std::string Payload;
};

class ZAVTestClient {
public:
    static constexpr uint8_t MetadataType = 1;
    static constexpr std::string_view SubscribeMetadataText = R"(<ZAVSubscribe Metadata="true" />)";

    ZAVTestClient() = default;
    ZAVTestClient(const ZAVTestClient&) = delete;
    ZAVTestClient& operator=(const ZAVTestClient&) = delete;
    ~ZAVTestClient() { Close(); }

    /// Connects to host ("127.0.0.1" or "::1") and port within timeout.
    bool Connect(const std::string& host, uint16_t port,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        Close();
        sockaddr_storage address{};
        socklen_t length = 0;
        int family = AF_INET;
        if (host.find(':') != std::string::npos) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) {
                return false;
            }
            family = AF_INET6;
            length = sizeof(sockaddr_in6);
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) {
                return false;
            }
            length = sizeof(sockaddr_in);
        }
        int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return false;
        }
        if (receiveBuffer_ > 0) {
            // Before the connect, so that the window the peer is offered is this small from the
            // start.
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof(receiveBuffer_));
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            if (errno != EINPROGRESS || !PollInternal(fd, POLLOUT, timeout)) {
                ::close(fd);
                return false;
            }
            int error = 0;
            socklen_t errorLength = sizeof(error);
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength);
            if (error != 0) {
                ::close(fd);
                return false;
            }
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        fd_ = fd;
        host_ = host;
        buffer_.clear();
        closedByPeer_ = false;
        return true;
    }

    /// The receive buffer that the next Connect asks for (0: the system's default); a small one
    /// makes a peer that stops reading hold the server back after a few kilobytes.
    void SetReceiveBuffer(int bytes) noexcept { receiveBuffer_ = bytes; }
    /// Bytes taken off the socket so far (frames read and frames still buffered).
    uint64_t BytesReceived() const noexcept { return bytesReceived_; }

    bool IsOpen() const noexcept { return fd_ >= 0; }
    /// True once a read found the connection closed or reset by the server.
    bool ClosedByPeer() const noexcept { return closedByPeer_; }

    /// The kernel's state of this end of the connection (TCP_ESTABLISHED and so on), -1 when
    /// closed here. Unlike IsOpen it changes when the peer closes or resets the connection.
    int TcpState() const noexcept {
        tcp_info info{};
        socklen_t length = sizeof(info);
        if (fd_ < 0 || ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
            return -1;
        }
        return info.tcpi_state;
    }

    /// Sends bytes as they are; false when the connection is gone.
    bool SendRaw(std::string_view bytes) {
        size_t sent = 0;
        while (fd_ >= 0 && sent < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (!PollInternal(fd_, POLLOUT, std::chrono::milliseconds(5000))) {
                        return false;
                    }
                    continue;
                }
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return fd_ >= 0;
    }

    /// Sends one metadata frame carrying text.
    bool SendMetadata(std::string_view text, int64_t timestamp = 0) {
        return SendRaw(EncodeFrame(MetadataType, timestamp, text));
    }

    bool Subscribe() { return SendMetadata(SubscribeMetadataText); }

    /// Announces a source; the listed addresses are what the peer claims (the server ignores them).
    bool Announce(std::string_view fullName, int32_t port,
                  const std::vector<std::string>& addresses = {}) {
        return SendMetadata(AddressXml(fullName, std::to_string(port), addresses, std::nullopt));
    }

    /// Withdraws a source with removedText as the text of its Removed element.
    bool Withdraw(std::string_view fullName, int32_t port, std::string_view removedText = "True") {
        return SendMetadata(AddressXml(fullName, std::to_string(port), {}, removedText));
    }

    /// The next whole frame, or nothing when none came within timeout or the connection ended.
    std::optional<ZAVTestFrame> ReadFrame(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto frame = TakeFrameInternal()) {
                return frame;
            }
            if (fd_ < 0 || closedByPeer_) {
                return std::nullopt;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !PollInternal(fd_, POLLIN, left)) {
                return std::nullopt;
            }
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n > 0) {
                buffer_.append(chunk, static_cast<size_t>(n));
                bytesReceived_ += static_cast<uint64_t>(n);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                closedByPeer_ = true;
            }
        }
    }

    /// The text of the next frame, or nothing.
    std::optional<std::string> ReadText(std::chrono::milliseconds timeout) {
        auto frame = ReadFrame(timeout);
        if (!frame) {
            return std::nullopt;
        }
        return std::move(frame->Payload);
    }

    /// Waits until the server closes the connection; true when it did within timeout and no
    /// frame came before the end. Frames that did come are appended to framesBefore.
    bool WaitForClose(std::chrono::milliseconds timeout,
                      std::vector<ZAVTestFrame>* framesBefore = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        bool clean = true;
        while (!closedByPeer_ && fd_ >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            if (auto frame = ReadFrame(left)) {
                clean = false;
                if (framesBefore) {
                    framesBefore->push_back(std::move(*frame));
                }
            }
        }
        return clean && buffer_.empty();
    }

    /// Closes in order (FIN).
    void Close() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    /// Closes with a reset (RST): the server's receive fails instead of reading the end.
    void Reset() noexcept {
        if (fd_ >= 0) {
            linger option{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
            Close();
        }
    }

    uint16_t LocalPort() const {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return 0;
        }
        if (address.ss_family == AF_INET6) {
            return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
        }
        return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }

    /// The IP address as a dual-stack server writes it for this connection.
    std::string ServerSideAddressText() const {
        return host_.find(':') != std::string::npos ? host_ : "::ffff:" + host_;
    }

    /// This connection's endpoint as the server writes it: "[address]:port".
    std::string ServerSideEndPointText() const {
        return "[" + ServerSideAddressText() + "]:" + std::to_string(LocalPort());
    }

    /// A frame in the wire format: 16-byte little-endian header, then the payload.
    static std::string EncodeFrame(uint8_t type, int64_t timestamp, std::string_view payload,
                                   uint16_t headerWord = 0, uint8_t version = 1) {
        std::string bytes;
        bytes.reserve(16 + payload.size());
        bytes.push_back(static_cast<char>(version));
        bytes.push_back(static_cast<char>(type));
        AppendLittleEndian(bytes, static_cast<uint64_t>(timestamp), 8);
        AppendLittleEndian(bytes, headerWord, 2);
        AppendLittleEndian(bytes, static_cast<uint32_t>(payload.size()), 4);
        bytes.append(payload);
        return bytes;
    }

    /// An announce or withdraw text as peers write it (one line, no declaration); removed, when
    /// given, becomes the text of a Removed element.
    static std::string AddressXml(std::string_view fullName, std::string_view portText,
                                  const std::vector<std::string>& addresses,
                                  std::optional<std::string_view> removed) {
        std::string xml = "<ZAVAddress><Name>" + Escape(fullName) + "</Name><Port>" +
                          Escape(portText) + "</Port>";
        if (removed) {
            xml += "<Removed>" + Escape(*removed) + "</Removed>";
        }
        xml += "<Addresses>";
        for (const auto& address : addresses) {
            xml += "<IPAddress>" + Escape(address) + "</IPAddress>";
        }
        xml += "</Addresses></ZAVAddress>";
        return xml;
    }

    static std::string Escape(std::string_view text) {
        std::string out;
        for (char c : text) {
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out.push_back(c);
            }
        }
        return out;
    }

private:
    static void AppendLittleEndian(std::string& bytes, uint64_t value, int count) {
        for (int i = 0; i < count; ++i) {
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
    }

    static uint64_t ReadLittleEndian(const std::string& bytes, size_t offset, int count) {
        uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
        }
        return value;
    }

    static bool PollInternal(int fd, short events, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, events, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
            if (r > 0) {
                return true;
            }
            if (r == 0 || errno != EINTR) {
                return false;
            }
        }
    }

    std::optional<ZAVTestFrame> TakeFrameInternal() {
        if (buffer_.size() < 16) {
            return std::nullopt;
        }
        const auto dataLength = static_cast<int32_t>(ReadLittleEndian(buffer_, 12, 4));
        if (dataLength < 0 || buffer_.size() < 16 + static_cast<size_t>(dataLength)) {
            return std::nullopt;
        }
        ZAVTestFrame frame;
        frame.Version = static_cast<uint8_t>(buffer_[0]);
        frame.Type = static_cast<uint8_t>(buffer_[1]);
        frame.Timestamp = static_cast<int64_t>(ReadLittleEndian(buffer_, 2, 8));
        frame.HeaderWord = static_cast<uint16_t>(ReadLittleEndian(buffer_, 10, 2));
        frame.Payload = buffer_.substr(16, static_cast<size_t>(dataLength));
        buffer_.erase(0, 16 + static_cast<size_t>(dataLength));
        return frame;
    }

    int fd_ = -1;
    int receiveBuffer_ = 0;
    uint64_t bytesReceived_ = 0;
    std::string host_;
    std::string buffer_;
    bool closedByPeer_ = false;
};

} // namespace zav
