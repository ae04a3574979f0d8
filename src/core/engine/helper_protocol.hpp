#pragma once

// How the core and the brindlecast-probe helper talk over the helper's standard input and
// output. Shared by both sides; header only, as the helper links nothing of the core.
//
// The helper first writes `helper_greeting`. Then, one at a time, the core sends a question
// and the helper answers it. Both are messages: a head line of words separated by single
// spaces whose last word is the payload's length in decimal, a line feed, then the payload.
//   question: "probe <n>\n<path>"                    the FFprobe-form JSON document
//             "picture <s> <w> <h> <max> <n>\n<path>" a JPEG of at most w×h pixels and max
//                                                     bytes, a video's frame taken s seconds in
//   answer:   "ok <n>\n<bytes>", or "no 0\n" when the file cannot be read (or has no picture).

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecast::helper_protocol {

inline constexpr std::string_view helper_greeting = "brindlecast-probe 1\n";

// Far beyond any real answer or path: a longer message is a fault, not something to wait for.
inline constexpr std::size_t longest_head = 256;
inline constexpr std::size_t longest_payload = 64 * 1024 * 1024;

struct Message {
    std::vector<std::string> words; // the head without its length
    std::string payload;
};

inline std::string message(std::string_view head, std::string_view payload)
{
    std::string text(head);
    text += ' ';
    text += std::to_string(payload.size());
    text += '\n';
    text += payload;
    return text;
}

enum class Taken { Whole, Partial, Malformed };

// Takes the first message off the front of `buffer` when it holds a whole one (Whole, and
// `taken` filled); Partial when more must be read first; Malformed when no message can
// begin as the buffer does.
inline Taken take_message(std::string& buffer, Message& taken)
{
    auto end = buffer.find('\n');
    if (end == std::string::npos)
        return buffer.size() > longest_head ? Taken::Malformed : Taken::Partial;
    if (end > longest_head)
        return Taken::Malformed;
    std::vector<std::string> words;
    std::string_view head(buffer.data(), end);
    for (std::size_t start = 0;;) {
        auto space = head.find(' ', start);
        words.emplace_back(head.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (words.back().empty())
            return Taken::Malformed;
        if (space == std::string_view::npos)
            break;
        start = space + 1;
    }
    const std::string& length_text = words.back();
    std::size_t length = 0;
    auto [stop, error] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if (words.size() < 2 || error != std::errc() || stop != length_text.data() + length_text.size() || length > longest_payload)
        return Taken::Malformed;
    if (buffer.size() - end - 1 < length)
        return Taken::Partial;
    words.pop_back();
    taken.words = std::move(words);
    taken.payload = buffer.substr(end + 1, length);
    buffer.erase(0, end + 1 + length);
    return Taken::Whole;
}

} // namespace brindlecast::helper_protocol
