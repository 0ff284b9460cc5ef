/*
 * Turns address text into bytes and bytes back into text. TryParse sends text holding a colon to
 * ParseIPv6 and other text to ParseIPv4; the helpers under them cut the text into parts and refuse
 * the whole address at the first bad one. ToString rebuilds 16-bit groups from the stored bytes,
 * high byte first, and passes them to AppendHexGroups and AppendDotted, which append to one shared
 * string. AppendHexGroups looks at the end of that string to decide on a separator, so the order
 * of appends matters.
 */
#include "ZAVIPAddress.h"

#include <net/if.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zav {
namespace {

// Gives -1 for a character that is no hexadecimal digit. ParseIPv4Number also uses it for octal
// and decimal by comparing the result with its base.
int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool IsDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// One number of the classic IPv4 text: decimal, octal after a leading 0, hexadecimal after 0x
// or 0X. Values are capped just above 32 bits so that a long text cannot wrap around.
std::optional<uint64_t> ParseIPv4Number(std::string_view part) {
    // Refuses the empty parts of "1..2", "1." and an empty text, and makes the read of part[0]
    // below valid.
    if (part.empty()) {
        return std::nullopt;
    }
    unsigned base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
        if (part.empty()) {
            return std::nullopt;
        }
    } else if (part[0] == '0') {
        // A lone "0" also comes here and gives 0. "010" gives 8, while "08" is refused because the
        // digit 8 is not below the base.
        base = 8;
    }
    uint64_t value = 0;
    for (char c : part) {
        const int digit = HexValue(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) {
            return std::nullopt;
        }
        value = value * base + static_cast<unsigned>(digit);
        // Once capped, the value stays too large: the next digit multiplies it by at least 8
        // before it is capped again. The range checks in ParseIPv4 then refuse it.
        if (value > 0xFFFFFFFFull) {
            value = 0x100000000ull;
        }
    }
    return value;
}

// One to four numbers; each but the last is one byte, the last fills the bytes that remain.
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text) {
    std::vector<uint64_t> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        const auto number =
            ParseIPv4Number(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        // Tested before the push, so a fifth number is refused.
        if (!number || parts.size() == 4) {
            return std::nullopt;
        }
        parts.push_back(*number);
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    uint32_t value = 0;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] > 0xFF) {
            return std::nullopt;
        }
        value |= static_cast<uint32_t>(parts[i]) << (24 - 8 * i);
    }
    // For "10.1.258" there are three parts, so the last has 16 bits: 258 fits and fills two bytes,
    // giving 10.1.1.2. A single number gets all 32 bits, which is why the limit below is formed in
    // 64 bits.
    const unsigned lastBits = 32 - 8 * static_cast<unsigned>(parts.size() - 1);
    const uint64_t last = parts.back();
    if (last > ((uint64_t{1} << lastBits) - 1)) {
        return std::nullopt;
    }
    value |= static_cast<uint32_t>(last);
    return std::array<uint8_t, 4>{static_cast<uint8_t>(value >> 24),
                                  static_cast<uint8_t>(value >> 16),
                                  static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// The dotted decimal tail of an IPv6 text: exactly four numbers 0 to 255, without leading zeros.
bool ParseDottedQuad(std::string_view text, uint8_t* out) {
    for (int i = 0; i < 4; ++i) {
        const size_t dot = text.find('.');
        // The first three numbers must be followed by a dot and the fourth must not.
        if ((i < 3) == (dot == std::string_view::npos)) {
            return false;
        }
        const std::string_view part = text.substr(0, dot);
        // At most three digits keeps the value below 1000, so the sum cannot overflow.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) {
            return false;
        }
        unsigned value = 0;
        for (char c : part) {
            if (!IsDigit(c)) {
                return false;
            }
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) {
            return false;
        }
        out[i] = static_cast<uint8_t>(value);
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return true;
}

// Groups of hexadecimal text separated by single colons, the last possibly a dotted IPv4 tail;
// appends their bytes. An empty text gives no groups.
bool ParseGroups(std::string_view text, bool tailAllowed, std::vector<uint8_t>& bytes) {
    if (text.empty()) {
        return true;
    }
    while (true) {
        const size_t colon = text.find(':');
        const std::string_view group = text.substr(0, colon);
        // Only the last group may be dotted. ParseIPv6 passes false for the text before "::",
        // since an IPv4 tail must end the address.
        if (colon == std::string_view::npos && tailAllowed &&
            group.find('.') != std::string_view::npos) {
            uint8_t quad[4];
            if (!ParseDottedQuad(group, quad)) {
                return false;
            }
            bytes.insert(bytes.end(), quad, quad + 4);
            return true;
        }
        // An empty group comes from a leading or trailing single colon. Four digits are the most
        // that fit the two bytes pushed below.
        if (group.empty() || group.size() > 4) {
            return false;
        }
        unsigned value = 0;
        for (char c : group) {
            const int digit = HexValue(c);
            if (digit < 0) {
                return false;
            }
            value = value * 16 + static_cast<unsigned>(digit);
        }
        bytes.push_back(static_cast<uint8_t>(value >> 8));
        bytes.push_back(static_cast<uint8_t>(value));
        if (colon == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(colon + 1);
    }
}

// Nothing means the zone is refused and the address with it; 0 means an accepted address without a
// scope. A zone made of digits alone is taken as a number and is not looked up as a name.
std::optional<uint32_t> ParseZone(std::string_view zone) {
    if (zone.empty()) {
        return std::nullopt;
    }
    bool numeric = true;
    uint64_t value = 0;
    for (char c : zone) {
        if (!IsDigit(c)) {
            numeric = false;
            break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 0xFFFFFFFFull) {
            return std::nullopt;
        }
    }
    if (numeric) {
        return static_cast<uint32_t>(value);
    }
    // c_str() would end at the embedded null, and the lookup would see a shorter name than the
    // text holds.
    if (zone.find('\0') != std::string_view::npos) {
        return 0u;
    }
    // An interface name of this host; a name that matches none gives no scope.
    return static_cast<uint32_t>(if_nametoindex(std::string(zone).c_str()));
}

std::optional<ZAVIPAddress> ParseIPv6(std::string_view text) {
    std::optional<uint32_t> scope = 0u;
    if (const size_t percent = text.find('%'); percent != std::string_view::npos) {
        scope = ParseZone(text.substr(percent + 1));
        if (!scope) {
            return std::nullopt;
        }
        text = text.substr(0, percent);
    }
    std::vector<uint8_t> head;
    std::vector<uint8_t> tail;
    const size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!ParseGroups(text, true, head) || head.size() != 16) {
            return std::nullopt;
        }
    } else {
        const std::string_view after = text.substr(gap + 2);
        // Refuses a second "::" as well as ":::", where the rest begins with a colon.
        if (after.find("::") != std::string_view::npos || (!after.empty() && after[0] == ':')) {
            return std::nullopt;
        }
        // At most 14 bytes may be written out, so "::" stands for at least one zero group.
        if (!ParseGroups(text.substr(0, gap), false, head) || !ParseGroups(after, true, tail) ||
            head.size() + tail.size() > 14) {
            return std::nullopt;
        }
    }
    std::array<uint8_t, 16> bytes{};
    // The head fills from the front and the tail ends at the last byte; the zeros between them are
    // the gap. "1::2" gives 00 01, twelve zero bytes, then 00 02.
    std::copy(head.begin(), head.end(), bytes.begin());
    std::copy(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size()));
    return ZAVIPAddress::FromIPv6(bytes, *scope);
}

void AppendHexGroups(std::string& out, const uint16_t* groups, int count) {
    // The first of the longest runs of two or more zero groups becomes "::".
    int bestStart = -1;
    // Starting at 1 with a strict comparison below leaves a single zero group written as "0" and
    // lets the first of equally long runs win.
    int bestLength = 1;
    for (int i = 0; i < count;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < count && groups[j] == 0) {
            ++j;
        }
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    char buffer[8];
    for (int i = 0; i < count; ++i) {
        if (i == bestStart) {
            out += "::";
            // The loop's own increment makes the last step. For 1,0,0,0,0,0,0,2 the run starts at
            // 1 with length 6, so i becomes 6, then 7, and the result is "1::2".
            i += bestLength - 1;
            continue;
        }
        // No separator is added at the start or after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
        out += buffer;
    }
}

void AppendDotted(std::string& out, const uint8_t* bytes) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            out += '.';
        }
        out += std::to_string(bytes[i]);
    }
}

} // namespace

std::optional<ZAVIPAddress> ZAVIPAddress::TryParse(std::string_view text) {
    if (text.find(':') != std::string_view::npos) {
        return ParseIPv6(text);
    }
    if (const auto bytes = ParseIPv4(text)) {
        return FromIPv4(*bytes);
    }
    return std::nullopt;
}

std::string ZAVIPAddress::ToString() const {
    std::string out;
    if (family_ == Family::IPv4) {
        AppendDotted(out, bytes_.data());
        return out;
    }
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) {
        groups[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
    }
    const bool compatibleOrMapped =
        groups[6] != 0 && groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
        ((groups[4] == 0 && groups[5] == 0) || (groups[4] == 0 && groups[5] == 0xFFFF) ||
         (groups[4] == 0xFFFF && groups[5] == 0));
    const bool isatap = groups[4] == 0 && groups[5] == 0x5EFE;
    if (compatibleOrMapped || isatap) {
        AppendHexGroups(out, groups, 6);
        if (out.back() != ':') {
            out += ':';
        }
        AppendDotted(out, bytes_.data() + 12);
    } else {
        AppendHexGroups(out, groups, 8);
    }
    if (scope_ != 0) {
        out += '%';
        out += std::to_string(scope_);
    }
    return out;
}

// GCC 12 at -O3 sees the prepended "[" (std::string::insert, inlined) as a memcpy of up to
// 2^63 bytes that may overlap itself: a false -Wrestrict (GCC bug 105329). The warning is off
// for this function only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string ZAVEndPoint::ToString() const {
    return "[" + address_.ToString() + "]:" + std::to_string(port_);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace zav
