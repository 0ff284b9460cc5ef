#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zav {

/// Text helpers over UTF-8 strings, independent of any locale. Lengths are counted the way peers
/// count them: in UTF-16 code units (one for a character of the Basic Multilingual Plane, two for
/// any other). A three-byte surrogate encoding (ED A0..BF xx) counts as the one code unit it
/// stands for.
struct ZAVText {
    /// Decodes bytes received from a peer. Well-formed UTF-8 comes back unchanged, a leading
    /// byte-order mark included; each maximal subpart of an ill-formed sequence becomes U+FFFD.
    static std::string DecodeUtf8(const uint8_t* data, size_t length);

    /// One step of decoding: the character that starts at byte at, or the maximal ill-formed
    /// subpart found there.
    struct CodePoint {
        char32_t value = 0;
        size_t length = 1;
        bool wellFormed = false;
    };
    static CodePoint DecodeAt(std::string_view text, size_t at) noexcept;

    /// True when text is well-formed UTF-8 (no surrogate encodings, no overlong forms).
    static bool IsWellFormedUtf8(std::string_view text) noexcept;

    /// The number of UTF-16 code units of text.
    static size_t Utf16Length(std::string_view text) noexcept;

    /// The longest beginning of text that holds at most units UTF-16 code units and does not
    /// split a character; a character of two code units that would be split is left out whole.
    static std::string_view Utf16Prefix(std::string_view text, size_t units) noexcept;

    /// Whether the code point has the Unicode White_Space property.
    static bool IsWhiteSpace(char32_t c) noexcept;

    /// text without the Unicode white space at both ends.
    static std::string_view Trim(std::string_view text) noexcept;

    /// text with A to Z lower-cased and every other byte unchanged.
    static std::string ToLowerAscii(std::string_view text);

    /// Reads a signed 32-bit decimal integer: optional white space (tab, line feed, vertical tab,
    /// form feed, carriage return, blank) around, one optional sign, one or more digits 0 to 9.
    /// Raises ZAVFormatException for a text of any other form, the empty text included, and
    /// ZAVOverflowException for a value outside the 32-bit range.
    static int32_t ParseInt32(std::string_view text);
};

} // namespace zav
