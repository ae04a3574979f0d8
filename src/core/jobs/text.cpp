/*
 * Converts between UTF-8 and code points, and lower-cases text by decoding it, mapping each code
 * point and encoding the result. Decoding is the strict step: one bad sequence refuses the whole
 * text, so lower_case never returns a partly mapped string. The mapping finds its run of code
 * points by binary search and leaves a code point that no run covers as it is.
 */
#include "text.hpp"

#include "lower_case_table.hpp"

#include <algorithm>
#include <iterator>

namespace brindlecast {

namespace {

// Length of the sequence led by this byte, 0 for a byte that cannot lead one.
int sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    // 0xC0 and 0xC1 could only lead overlong forms of ASCII, so they are left out here and the
    // overlong test in decode_utf8 needs no case for two bytes.
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The simple lower case of one code point, from the generated table rather than the C
// library's locale tables, whose set-up is shared process state that worker threads raced on.
char32_t lower(char32_t c)
{
    const auto& runs = lower_case_runs::runs;
    // Finds the first run that starts after c, so the run before it is the only candidate. This
    // needs the runs sorted by their first code point.
    auto after = std::upper_bound(runs.begin(), runs.end(), c,
                                  [](char32_t value, const lower_case_runs::Run& run) { return value < run.first; });
    if (after == runs.begin())
        return c;
    const auto& run = *std::prev(after);
    char32_t offset = c - run.first;
    // A run may skip code points: with a stride of 2, an odd offset falls between two mapped ones
    // and stays unchanged, as does anything past the run's count.
    if (offset % run.stride != 0 || offset / run.stride >= run.count)
        return c;
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.delta);
}

} // namespace

std::optional<std::u32string> decode_utf8(std::string_view bytes)
{
    std::u32string decoded;
    for (std::size_t i = 0; i < bytes.size();) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        int length = sequence_length(lead);
        // Tested before the continuation bytes are read, so a sequence cut off at the end is
        // refused instead of read past.
        if (length == 0 || i + length > bytes.size())
            return std::nullopt;
        // The mask keeps the lead's payload bits, 0x0F for three bytes. E2 82 AC starts as 0x2,
        // grows to 0x82 and ends as 0x20AC.
        char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (int k = 1; k < length; ++k) {
            auto byte = static_cast<unsigned char>(bytes[i + k]);
            if (!is_continuation(byte))
                return std::nullopt;
            c = (c << 6) | (byte & 0x3F);
        }
        // Correct lead and continuation bytes can still spell a forbidden value: E0 80 80 comes to
        // 0, and F4 90 80 80 to 0x110000.
        bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
        bool surrogate = c >= 0xD800 && c <= 0xDFFF;
        if (overlong || surrogate || c > 0x10FFFF)
            return std::nullopt;
        decoded += c;
        i += length;
    }
    return decoded;
}

// Expects valid code points and does not check them: a surrogate would come out as three bytes
// that decode_utf8 refuses.
std::string encode_utf8(std::u32string_view code_points)
{
    std::string encoded;
    for (char32_t c : code_points) {
        if (c < 0x80) {
            encoded += static_cast<char>(c);
        } else if (c < 0x800) {
            encoded += static_cast<char>(0xC0 | (c >> 6));
            encoded += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            encoded += static_cast<char>(0xE0 | (c >> 12));
            encoded += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            encoded += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            encoded += static_cast<char>(0xF0 | (c >> 18));
            encoded += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            encoded += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            encoded += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return encoded;
}

std::optional<std::string> lower_case(std::string_view utf8)
{
    auto code_points = decode_utf8(utf8);
    if (!code_points)
        return std::nullopt;
    std::u32string lowered;
    for (char32_t c : *code_points) {
        // The one unconditional mapping to more than one character; the table holds one-to-one ones.
        if (c == U'\u0130')
            lowered += U"i\u0307";
        else
            lowered += lower(c);
    }
    return encode_utf8(lowered);
}

bool is_white_space(char32_t c)
{
    // The range ends at 0x200A, so the zero-width space 0x200B does not count.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

} // namespace brindlecast
