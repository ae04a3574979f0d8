#pragma once

// Unicode helpers for the few places where jobs read text by character rather than by byte.

#include <optional>
#include <string>
#include <string_view>

namespace brindlecast {

// The code points of a strictly valid UTF-8 text; nothing when any sequence is invalid.
std::optional<std::u32string> decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view code_points);

// Full Unicode lower-case mapping (so "İ" becomes "i" and U+0307); nothing for text that
// is not valid UTF-8.
std::optional<std::string> lower_case(std::string_view utf8);

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

} // namespace brindlecast
