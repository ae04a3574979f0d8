// Lossy UTF-8 decoding and the decimal number form, one row per case.

#include "engine/media_probe.hpp"
#include "process.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

namespace brindlecast {
namespace {

// U+FFFD, the replacement character, in its three UTF-8 bytes.
constexpr std::string_view fffd = "\xEF\xBF\xBD";

// Joins literals and `fffd` into the expected text. A string_view cannot be pasted to a literal,
// and separate parts also keep a letter from being read as a further digit of a hex escape.
std::string replaced(std::initializer_list<std::string_view> parts)
{
    std::string text;
    for (auto part : parts)
        text += part;
    return text;
}

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::string text;
};

class Utf8Lossy : public testing::TestWithParam<Utf8Case> { };

// A sequence that starts well and breaks off becomes one replacement, however many bytes it had; a
// byte that can neither start nor continue a sequence becomes one of its own.
TEST_P(Utf8Lossy, ReplacesEachMaximalInvalidSubpart)
{
    EXPECT_EQ(decode_utf8_lossy(GetParam().bytes), GetParam().text);
}

// E2 82 is a good start of three bytes, so it gives one replacement. In E0 80 80 the second byte
// is already outside what may follow E0, so all three bytes are replaced singly; surrogates (ED
// A0) and values above U+10FFFF (F4 90) work the same way. Texts with a NUL are given their
// length, since a plain literal would end there.
INSTANTIATE_TEST_SUITE_P(Table, Utf8Lossy,
    testing::Values(
        Utf8Case { "empty", "", "" },
        Utf8Case { "ascii", "ffmpeg version 5.1", "ffmpeg version 5.1" },
        Utf8Case { "two_bytes", "caf\xC3\xA9", "caf\xC3\xA9" },
        Utf8Case { "four_bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80" },
        Utf8Case { "nul_kept", std::string("a\0b", 3), std::string("a\0b", 3) },
        Utf8Case { "lone_continuation", "a\x80" "b", replaced({ "a", fffd, "b" }) },
        Utf8Case { "invalid_byte", "\xFF", std::string(fffd) },
        Utf8Case { "truncated_at_end", "\xC3", std::string(fffd) },
        Utf8Case { "truncated_before_ascii", "\xC3(", replaced({ fffd, "(" }) },
        Utf8Case { "truncated_three", "\xE2\x82", std::string(fffd) },
        Utf8Case { "truncated_three_before_ascii", "\xE2\x82(", replaced({ fffd, "(" }) },
        Utf8Case { "truncated_four", "\xF0\x9F\x98", std::string(fffd) },
        Utf8Case { "overlong_two", "\xC0\xAF", replaced({ fffd, fffd }) },
        Utf8Case { "overlong_three", "\xE0\x80\x80", replaced({ fffd, fffd, fffd }) },
        Utf8Case { "surrogate", "\xED\xA0\x80", replaced({ fffd, fffd, fffd }) },
        Utf8Case { "above_unicode", "\xF4\x90\x80\x80", replaced({ fffd, fffd, fffd, fffd }) },
        Utf8Case { "f5_lead", "\xF5\x80", replaced({ fffd, fffd }) },
        Utf8Case { "mixed", "ok\xFF\xC3\xA9\xE2\x82", replaced({ "ok", fffd, "\xC3\xA9", fffd }) }),
    test::RowName());

struct DecimalCase {
    const char* name;
    const char* text;
    // No value means that the text must be refused, which is different from reading it as zero.
    std::optional<double> value;
};

class DecimalNumbers : public testing::TestWithParam<DecimalCase> { };

TEST_P(DecimalNumbers, ReadOnlyTheDecimalForm)
{
    auto value = read_decimal(GetParam().text);
    // Comparing presence first makes it certain that both sides hold a number when they are
    // dereferenced below.
    ASSERT_EQ(value.has_value(), GetParam().value.has_value()) << GetParam().text;
    if (value) {
        EXPECT_EQ(*value, *GetParam().value) << GetParam().text;
    }
}

// The whole text has to be a decimal number, so spaces, a line feed or a comma spoil it, and so do
// the hex, infinity and NaN forms that strtod would take. The range is treated unevenly: 1e-400 is
// too small for a double and reads as 0, while 0.5e310 is too large and is refused.
INSTANTIATE_TEST_SUITE_P(Table, DecimalNumbers,
    testing::Values(
        DecimalCase { "ffprobe_duration", "12.345000", 12.345 },
        DecimalCase { "integer", "42", 42.0 },
        DecimalCase { "negative", "-3.5", -3.5 },
        DecimalCase { "plus_sign", "+2", 2.0 },
        DecimalCase { "exponent", "1e3", 1000.0 },
        DecimalCase { "upper_exponent_signed", "25E-2", 0.25 },
        DecimalCase { "trailing_dot", "5.", 5.0 },
        DecimalCase { "leading_dot", ".5", 0.5 },
        DecimalCase { "tiny_is_zero", "1e-400", 0.0 },
        DecimalCase { "many_digits", "3.14159265358979323846264338327950288", 3.141592653589793 },
        DecimalCase { "not_available", "N/A", std::nullopt },
        DecimalCase { "empty", "", std::nullopt },
        DecimalCase { "sign_only", "-", std::nullopt },
        DecimalCase { "dot_only", ".", std::nullopt },
        DecimalCase { "space_before", " 1", std::nullopt },
        DecimalCase { "space_after", "1 ", std::nullopt },
        DecimalCase { "newline_after", "1\n", std::nullopt },
        DecimalCase { "comma", "1,5", std::nullopt },
        DecimalCase { "exponent_without_digits", "1e", std::nullopt },
        DecimalCase { "double_sign", "+-1", std::nullopt },
        DecimalCase { "hex", "0x10", std::nullopt },
        DecimalCase { "infinity", "inf", std::nullopt },
        DecimalCase { "infinity_word", "Infinity", std::nullopt },
        DecimalCase { "nan", "nan", std::nullopt },
        DecimalCase { "too_large", "1e400", std::nullopt },
        DecimalCase { "too_large_digits", "0.5e310", std::nullopt }),
    test::RowName());

} // namespace
} // namespace brindlecast
