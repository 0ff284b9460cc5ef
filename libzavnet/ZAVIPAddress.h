#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zav {

/// An IPv4 or IPv6 address; an IPv6 address also carries a scope number (0 for none).
/// Two addresses are equal when family, bytes and scope are equal.
class ZAVIPAddress {
public:
    enum class Family : uint8_t { IPv4, IPv6 };

    /// The IPv6 any-address (::).
    ZAVIPAddress() noexcept = default;

    static ZAVIPAddress FromIPv4(const std::array<uint8_t, 4>& bytes) noexcept;
    static ZAVIPAddress FromIPv6(const std::array<uint8_t, 16>& bytes, uint32_t scope = 0) noexcept;
    static ZAVIPAddress IPv6Any() noexcept { return ZAVIPAddress(); }
    static ZAVIPAddress IPv6Loopback() noexcept;
    static ZAVIPAddress IPv4Loopback() noexcept;

    /// Reads an address from text: a text holding ":" as IPv6 (RFC 4291 2.2, optional "%" zone,
    /// a number or an interface name), any other as IPv4 in the one-to-four-number decimal, octal
    /// and hexadecimal forms. Gives nothing for a text of another form.
    static std::optional<ZAVIPAddress> TryParse(std::string_view text);

    Family GetFamily() const noexcept { return family_; }
    bool IsIPv4() const noexcept { return family_ == Family::IPv4; }
    bool IsIPv6() const noexcept { return family_ == Family::IPv6; }
    /// 4 meaningful bytes for IPv4 (bytes()[0..3]), 16 for IPv6.
    const std::array<uint8_t, 16>& Bytes() const noexcept { return bytes_; }
    uint32_t ScopeId() const noexcept { return scope_; }

    /// IPv6 in fe80::/10.
    bool IsIPv6LinkLocal() const noexcept;
    /// ::ffff:a.b.c.d
    bool IsIPv4MappedToIPv6() const noexcept;
    /// An IPv4 address in its IPv4-mapped IPv6 form (scope 0); an IPv6 address unchanged.
    ZAVIPAddress MapToIPv6() const noexcept;

    /// The standard text form: dotted decimal for IPv4; RFC 5952 for IPv6 with the embedded
    /// IPv4 forms and "%" + scope when the scope is not 0.
    std::string ToString() const;

    friend bool operator==(const ZAVIPAddress& a, const ZAVIPAddress& b) noexcept {
        return a.family_ == b.family_ && a.bytes_ == b.bytes_ && a.scope_ == b.scope_;
    }

private:
    Family family_ = Family::IPv6;
    std::array<uint8_t, 16> bytes_{};
    uint32_t scope_ = 0;
};

/// An IP address and a port. A connection's endpoint is one shared, immutable object
/// (ZAVEndPointPtr); the listener tells connections apart by the identity of that object.
class ZAVEndPoint {
public:
    ZAVEndPoint() noexcept = default;
    ZAVEndPoint(const ZAVIPAddress& address, int32_t port) noexcept
        : address_(address), port_(port) {}

    const ZAVIPAddress& Address() const noexcept { return address_; }
    int32_t Port() const noexcept { return port_; }

    /// "[" + address text + "]:" + port, the form used in every log and console line.
    std::string ToString() const;

private:
    ZAVIPAddress address_;
    int32_t port_ = 0;
};

using ZAVEndPointPtr = std::shared_ptr<const ZAVEndPoint>;

inline ZAVIPAddress ZAVIPAddress::FromIPv4(const std::array<uint8_t, 4>& bytes) noexcept {
    ZAVIPAddress a;
    a.family_ = Family::IPv4;
    for (int i = 0; i < 4; ++i) {
        a.bytes_[i] = bytes[i];
    }
    return a;
}

inline ZAVIPAddress ZAVIPAddress::FromIPv6(const std::array<uint8_t, 16>& bytes,
                                           uint32_t scope) noexcept {
    ZAVIPAddress a;
    a.family_ = Family::IPv6;
    a.bytes_ = bytes;
    a.scope_ = scope;
    return a;
}

inline ZAVIPAddress ZAVIPAddress::IPv6Loopback() noexcept {
    std::array<uint8_t, 16> b{};
    b[15] = 1;
    return FromIPv6(b);
}

inline ZAVIPAddress ZAVIPAddress::IPv4Loopback() noexcept {
    return FromIPv4({127, 0, 0, 1});
}

inline bool ZAVIPAddress::IsIPv6LinkLocal() const noexcept {
    return family_ == Family::IPv6 && bytes_[0] == 0xFE && (bytes_[1] & 0xC0) == 0x80;
}

inline bool ZAVIPAddress::IsIPv4MappedToIPv6() const noexcept {
    if (family_ != Family::IPv6) {
        return false;
    }
    for (int i = 0; i < 10; ++i) {
        if (bytes_[i] != 0) {
            return false;
        }
    }
    return bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

inline ZAVIPAddress ZAVIPAddress::MapToIPv6() const noexcept {
    if (family_ == Family::IPv6) {
        return *this;
    }
    std::array<uint8_t, 16> b{};
    b[10] = 0xFF;
    b[11] = 0xFF;
    for (int i = 0; i < 4; ++i) {
        b[12 + i] = bytes_[i];
    }
    return FromIPv6(b);
}

} // namespace zav
