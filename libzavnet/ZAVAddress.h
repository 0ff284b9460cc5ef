#pragma once

#include "ZAVIPAddress.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav {

/// One announced media source: machine name, source name, port, its ordered addresses
/// (IPv4-mapped first, no duplicates, no link-local IPv6) and whether it withdraws the source.
/// Its full name is MachineName + " (" + Name + ")", at most 63 UTF-16 code units when a cut of
/// the source name can make it so.
class ZAVAddress {
public:
    ZAVAddress(std::string machineName, std::string name, int32_t port);

    std::string MachineName;
    std::string Name;
    int32_t Port = 0;
    /// Replaced whole by AddAddress; the owner may replace it whole too.
    std::vector<ZAVIPAddress> Addresses;
    bool Removed = false;

    /// The full name.
    std::string ToString() const;
    bool AddAddress(const ZAVIPAddress& address);
    bool HasAddress(const ZAVIPAddress& address) const;
    /// The record's XML text, exactly as the wire carries it. Raises ZAVArgumentException for a
    /// name that is not well-formed UTF-8, such as one holding half a surrogate pair.
    std::string ToXML() const;

    static bool IsValid(const std::optional<std::string_view>& text);
    /// Splits a full name at its first "("; none for a text that is no full name; raises
    /// ZAVIndexOutOfRangeException when that "(" is the text's last character.
    static std::unique_ptr<ZAVAddress> Create(std::string_view fullName, int32_t port);
    /// Reads the XML form; none when it is not a ZAVAddress element with Name and Port;
    /// raises ZAVFormatException or ZAVOverflowException for a port text that is not a decimal
    /// 32-bit number, and what Create raises.
    static std::unique_ptr<ZAVAddress> FromXML(std::string_view text);

private:
    /// Cuts the source name so that the full name keeps to 63 UTF-16 code units, never between
    /// the two halves of a surrogate pair.
    void LimitNameLength();
};

struct ZAVUtils {
    static bool IsIPv4(const ZAVIPAddress* address) noexcept;
};

} // namespace zav
