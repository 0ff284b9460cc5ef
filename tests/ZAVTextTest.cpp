/*
 * Checks the helpers of ZAVText against tables of byte strings with exact expected results. Each
 * table is walked by one loop whose failure message names or prints the row, so a new input needs
 * only a new row. Text is handled as UTF-8 bytes in std::string; rows spell non-ASCII characters
 * as hex escapes, and several hold malformed sequences on purpose. Only the integer parser is
 * tested for throwing.
 */
#include "ZAVText.h"

#include "ZAVExceptions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zav {
namespace {

// U+FFFD, the replacement character, in its three UTF-8 bytes. Expected texts repeat it once for
// each replacement.
const std::string FFFD = "\xEF\xBF\xBD";

// Hands over data and length separately, so an embedded NUL reaches the decoder as an ordinary
// byte.
std::string Decode(const std::string& bytes) {
    return ZAVText::DecodeUtf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The texts are std::string, not const char*, because the row with a NUL has to give its length of
// 3 explicitly.
struct DecodeCase {
    const char* what;
    std::string input;
    std::string expected;
};

TEST(ZAVTextTest, DecodeUtf8KeepsWellFormedTextAndReplacesEachMaximalSubpart) {
    // A cut-off sequence that was valid so far is replaced as a whole: E2 82 at the end gives one
    // U+FFFD. Bytes that cannot belong together are replaced singly: E0 may not be followed by 80,
    // so E0 80 AF gives three.
    const DecodeCase cases[] = {
        {"empty", "", ""},
        {"ascii", "<ZAVAddress/>", "<ZAVAddress/>"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"leading byte-order mark kept", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        {"embedded NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"lone continuation byte", "a\x80z", "a" + FFFD + "z"},
        {"invalid lead bytes", "\xC0\xC1\xF5\xFF", FFFD + FFFD + FFFD + FFFD},
        {"overlong two-byte form", "\xC0\xAF", FFFD + FFFD},
        {"overlong three-byte form", "\xE0\x80\xAF", FFFD + FFFD + FFFD},
        {"surrogate encoding", "\xED\xA0\x80", FFFD + FFFD + FFFD},
        {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
        {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"truncated three-byte at end", "x\xE2\x82", "x" + FFFD},
        {"truncated four-byte then ASCII", "\xF0\x9F\x98z", FFFD + "z"},
        {"truncated sequence then new lead", "\xE2\x82\xE2\x82\xAC", FFFD + "\xE2\x82\xAC"},
        // The example of the Unicode standard for the maximal-subpart practice.
        {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + FFFD + FFFD + FFFD + "b" + FFFD + "c" + FFFD + FFFD + "d"},
    };
    for (const auto& c : cases) {
        const std::string decoded = Decode(c.input);
        EXPECT_EQ(decoded, c.expected) << c.what;
        // Whatever the input was, the decoded text must itself be well formed.
        EXPECT_TRUE(ZAVText::IsWellFormedUtf8(decoded)) << c.what;
        // Ties the two functions together: an input counts as well formed exactly when decoding is
        // expected to leave it unchanged.
        EXPECT_EQ(ZAVText::IsWellFormedUtf8(c.input), c.input == c.expected) << c.what;
    }
}

TEST(ZAVTextTest, Utf16LengthCountsCharactersOutsideTheBasicPlaneTwice) {
    EXPECT_EQ(ZAVText::Utf16Length(""), 0u);
    EXPECT_EQ(ZAVText::Utf16Length("abc"), 3u);
    EXPECT_EQ(ZAVText::Utf16Length("\xC3\xA9\xE2\x82\xAC"), 2u);
    // One unit for the letter and a surrogate pair for the four-byte character: 1 + 2 = 3.
    EXPECT_EQ(ZAVText::Utf16Length("a\xF0\x9F\x98\x80"), 3u);
    // A surrogate half in its three-byte form is one code unit.
    EXPECT_EQ(ZAVText::Utf16Length("a\xED\xA0\xBD"), 2u);
}

TEST(ZAVTextTest, Utf16PrefixNeverSplitsACharacter) {
    // The literal is split before b because b is a hex digit and would otherwise be read as part
    // of the \x80 escape. The four characters take 1, 2, 1 and 1 units, so 5 units cover the whole
    // text and larger limits change nothing.
    const std::string text = "a\xF0\x9F\x98\x80"
                             "b\xE2\x82\xAC";
    struct Case {
        size_t units;
        std::string expected;
    } cases[] = {
        {0, ""},
        {1, "a"},
        {2, "a"}, // the pair would be split: left out whole
        {3, "a\xF0\x9F\x98\x80"},
        {4, "a\xF0\x9F\x98\x80"
            "b"},
        {5, text},
        {100, text},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZAVText::Utf16Prefix(text, c.units), c.expected) << c.units;
    }
}

TEST(ZAVTextTest, TrimRemovesUnicodeWhiteSpaceOnly) {
    // Only the ends are trimmed; white space between other characters stays, as in "a b". The
    // multi-byte rows need whole characters to be recognised at both ends, and the surrogate row
    // shows that the input need not be well formed.
    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  a b  ", "a b"},
        {"\xC2\x85"
         "a"
         "\xC2\xA0",
         "a"}, // U+0085, U+00A0
        {"\xE1\x9A\x80"
         "a"
         "\xE2\x80\x8A",
         "a"}, // U+1680, U+200A
        {"\xE2\x80\xA8"
         "a"
         "\xE2\x80\xA9",
         "a"}, // line and paragraph separators
        {"\xE2\x80\xAF\xE2\x81\x9F"
         "a"
         "\xE3\x80\x80",
         "a"}, // U+202F, U+205F, U+3000
        {"\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"}, // U+200B is no white space
        {"\xE1\xA0\x8E"
         "a",
         "\xE1\xA0\x8E"
         "a"},                              // nor U+180E
        {"a\xEF\xBB\xBF", "a\xEF\xBB\xBF"}, // nor the byte-order mark
        {" \xED\xA0\xBD", "\xED\xA0\xBD"},  // a surrogate half is kept
        // Texts that begin or end with a plain character, or with white space next to one.
        {"a\tb", "a\tb"},
        {"a \n", "a"},
        {"\ra", "a"},
        {"a\xC2\xA0", "a"},
        {"\xE3\x80\x80" "a b", "a b"},
        {"x", "x"},
        {" ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZAVText::Trim(c.input), c.expected) << c.input;
    }
}

TEST(ZAVTextTest, ToLowerAsciiChangesOnlyAsciiLetters) {
    EXPECT_EQ(ZAVText::ToLowerAscii("TrUE"), "true");
    // @ and [ are the direct neighbours of A and Z in ASCII, so this row catches a range that is
    // one too wide on either side.
    EXPECT_EQ(ZAVText::ToLowerAscii("\xC3\x89@[Z"), "\xC3\x89@[z");
    // Unicode case mapping would turn this sign into a plain k; the ASCII rule must not.
    EXPECT_EQ(ZAVText::ToLowerAscii("\xE2\x84\xAA"), "\xE2\x84\xAA"); // KELVIN SIGN stays
}

// Tells the loop below which check a row gets; the value of a row is compared only for Value.
enum class Outcome { Value, Format, Overflow };

TEST(ZAVTextTest, ParseInt32ReadsTheDecimalGrammarAndRaisesOtherwise) {
    // The grammar is judged before the range: a long run of nines overflows, but the same run
    // followed by x is a format error. Leading zeros do not count towards overflow, and the
    // negative limit reaches one further than the positive one, so -2147483648 is read while
    // 2147483648 is not.
    struct Case {
        std::string text;
        Outcome outcome;
        int32_t value;
    } cases[] = {
        {"0", Outcome::Value, 0},
        {"6399", Outcome::Value, 6399},
        {" \t\n\v\f\r6399 \t\n\v\f\r", Outcome::Value, 6399},
        {"+7", Outcome::Value, 7},
        {"-1", Outcome::Value, -1},
        {"-0", Outcome::Value, 0},
        {"007", Outcome::Value, 7},
        {"2147483647", Outcome::Value, 2147483647},
        {"-2147483648", Outcome::Value, INT32_MIN},
        {"000000000000002147483647", Outcome::Value, 2147483647},
        {"2147483648", Outcome::Overflow, 0},
        {"-2147483649", Outcome::Overflow, 0},
        {"99999999999999999999999", Outcome::Overflow, 0},
        {"", Outcome::Format, 0},
        {"   ", Outcome::Format, 0},
        {"+", Outcome::Format, 0},
        {"-", Outcome::Format, 0},
        {"7a", Outcome::Format, 0},
        {"99999999999999999999999x", Outcome::Format, 0},
        {"+-7", Outcome::Format, 0},
        {"- 7", Outcome::Format, 0},
        {"7 7", Outcome::Format, 0},
        {"0x10", Outcome::Format, 0},
        {"1e3", Outcome::Format, 0},
        {"1.0", Outcome::Format, 0},
        {"1,000", Outcome::Format, 0},
        {std::string("7\0", 2), Outcome::Format, 0},
        {"\xC2\xA0"
         "7",
         Outcome::Format, 0},                 // U+00A0 is not in the grammar
        {"\xD9\xA3", Outcome::Format, 0},     // ARABIC-INDIC DIGIT THREE
        {"\xEF\xBC\x97", Outcome::Format, 0}, // FULLWIDTH DIGIT SEVEN
    };
    for (const auto& c : cases) {
        switch (c.outcome) {
        case Outcome::Value:
            EXPECT_EQ(ZAVText::ParseInt32(c.text), c.value) << c.text;
            break;
        case Outcome::Format:
            // Fails as well when the call returns a number instead of throwing.
            EXPECT_THROW(ZAVText::ParseInt32(c.text), ZAVFormatException) << c.text;
            break;
        case Outcome::Overflow:
            EXPECT_THROW(ZAVText::ParseInt32(c.text), ZAVOverflowException) << c.text;
            break;
        }
    }
}

} // namespace
} // namespace zav
