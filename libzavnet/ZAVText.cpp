#include "ZAVText.h"

#include "ZAVExceptions.h"

namespace zav {
namespace {

constexpr std::string_view ReplacementCharacter = "\xEF\xBF\xBD";

using Decoded = ZAVText::CodePoint;

bool InRange(uint8_t b, uint8_t low, uint8_t high) noexcept {
    return b >= low && b <= high;
}

// One step of UTF-8 decoding after the table of well-formed byte sequences: the second byte's
// range depends on the lead byte (which rules out overlong forms, surrogates and values past
// U+10FFFF), every later byte is 80..BF. An ill-formed sequence is cut at the first byte that
// cannot continue it, so each maximal subpart is replaced once.
Decoded DecodeOne(const uint8_t* p, size_t n) noexcept {
    const uint8_t lead = p[0];
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    size_t need = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    char32_t cp = 0;
    if (InRange(lead, 0xC2, 0xDF)) {
        need = 1;
        cp = lead & 0x1F;
    } else if (InRange(lead, 0xE0, 0xEF)) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (InRange(lead, 0xF0, 0xF4)) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return {0, 1, false};
    }
    size_t i = 1;
    for (; i <= need; ++i) {
        if (i >= n || !InRange(p[i], i == 1 ? low : 0x80, i == 1 ? high : 0xBF)) {
            return {0, i, false};
        }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    return {cp, i, true};
}

// The byte length of the character that starts at text[at], read by its lead byte alone, so that
// a three-byte surrogate encoding counts as one character; stray continuation bytes stand alone.
size_t CharacterLength(std::string_view text, size_t at) noexcept {
    const auto lead = static_cast<uint8_t>(text[at]);
    size_t expected = 1;
    if (lead >= 0xF0) {
        expected = 4;
    } else if (lead >= 0xE0) {
        expected = 3;
    } else if (lead >= 0xC0) {
        expected = 2;
    }
    size_t length = 1;
    while (length < expected && at + length < text.size() &&
           (static_cast<uint8_t>(text[at + length]) & 0xC0) == 0x80) {
        ++length;
    }
    return length;
}

bool IsAsciiSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

ZAVText::CodePoint ZAVText::DecodeAt(std::string_view text, size_t at) noexcept {
    return DecodeOne(reinterpret_cast<const uint8_t*>(text.data()) + at, text.size() - at);
}

std::string ZAVText::DecodeUtf8(const uint8_t* data, size_t length) {
    std::string out;
    out.reserve(length);
    size_t at = 0;
    while (at < length) {
        // Runs of ASCII are by far the common case in XML texts.
        if (data[at] < 0x80) {
            size_t end = at + 1;
            while (end < length && data[end] < 0x80) {
                ++end;
            }
            out.append(reinterpret_cast<const char*>(data + at), end - at);
            at = end;
            continue;
        }
        const Decoded d = DecodeOne(data + at, length - at);
        if (d.wellFormed) {
            out.append(reinterpret_cast<const char*>(data + at), d.length);
        } else {
            out.append(ReplacementCharacter);
        }
        at += d.length;
    }
    return out;
}

bool ZAVText::IsWellFormedUtf8(std::string_view text) noexcept {
    for (size_t at = 0; at < text.size();) {
        const Decoded d = DecodeAt(text, at);
        if (!d.wellFormed) {
            return false;
        }
        at += d.length;
    }
    return true;
}

size_t ZAVText::Utf16Length(std::string_view text) noexcept {
    size_t units = 0;
    for (size_t at = 0; at < text.size();) {
        // A byte below 0x80 is a character of its own, one code unit, and names are mostly such.
        if (static_cast<uint8_t>(text[at]) < 0x80) {
            ++units;
            ++at;
            continue;
        }
        const size_t length = CharacterLength(text, at);
        units += length == 4 ? 2 : 1;
        at += length;
    }
    return units;
}

std::string_view ZAVText::Utf16Prefix(std::string_view text, size_t units) noexcept {
    size_t taken = 0;
    size_t at = 0;
    while (at < text.size()) {
        const size_t length =
            static_cast<uint8_t>(text[at]) < 0x80 ? 1 : CharacterLength(text, at);
        const size_t width = length == 4 ? 2 : 1;
        if (taken + width > units) {
            break;
        }
        taken += width;
        at += length;
    }
    return text.substr(0, at);
}

bool ZAVText::IsWhiteSpace(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view ZAVText::Trim(std::string_view text) noexcept {
    // A byte below 0x80 is never part of another character, so a text that begins and ends
    // with such a byte that is no space has nothing to trim; names nearly always do.
    const auto isKeptAscii = [](char c) {
        return static_cast<uint8_t>(c) < 0x80 && !IsWhiteSpace(static_cast<char32_t>(c));
    };
    if (!text.empty() && isKeptAscii(text.front()) && isKeptAscii(text.back())) {
        return text;
    }
    size_t begin = text.size();
    size_t end = 0;
    for (size_t at = 0; at < text.size();) {
        const Decoded d = DecodeAt(text, at);
        if (!d.wellFormed || !IsWhiteSpace(d.value)) {
            if (begin == text.size()) {
                begin = at;
            }
            end = at + d.length;
        }
        at += d.length;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string ZAVText::ToLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

int32_t ZAVText::ParseInt32(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsAsciiSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && IsAsciiSpace(text[end - 1])) {
        --end;
    }
    bool negative = false;
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
        negative = text[begin] == '-';
        ++begin;
    }
    if (begin == end) {
        throw ZAVFormatException("Input string was not in a correct format.");
    }
    for (size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            throw ZAVFormatException("Input string was not in a correct format.");
        }
    }
    // The form is checked in full first, so a long text with a stray character reads as a bad
    // form rather than as an overflow.
    const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
    int64_t value = 0;
    for (size_t i = begin; i < end; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > limit) {
            throw ZAVOverflowException("Value was either too large or too small for an Int32.");
        }
    }
    return static_cast<int32_t>(negative ? -value : value);
}

} // namespace zav
