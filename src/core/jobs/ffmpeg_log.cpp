/*
 * Finds the line of FFmpeg's error output that best explains a failure and words it for the user.
 * The search runs from the last line to the first: a line counts only if it holds a cause word,
 * and one that is also a generic closing line is merely remembered while the search goes on. The
 * chosen line is then turned into a plain sentence when it matches a known cause, and otherwise
 * returned as FFmpeg wrote it.
 */
#include "ffmpeg_log.hpp"

#include "compatibility.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace brindlecast {

namespace {

bool contains(std::string_view line, std::string_view part)
{
    return line.find(part) != std::string_view::npos;
}

bool contains_any(std::string_view line, std::span<const std::string_view> parts)
{
    return std::ranges::any_of(parts, [&](std::string_view part) { return contains(line, part); });
}

// Lines FFmpeg writes after the one that says why: they name the step that failed, not the cause.
constexpr std::array<std::string_view, 13> closing_lines{
    "Conversion failed!", "Error initializing output stream", "Could not write header for output file",
    "Error while opening encoder for output stream", "Error opening output file", "Last message repeated",
    "Error while processing the decoded data for stream", "Error reinitializing filters",
    "Failed to inject frame into filter network", "Nothing was written into output file",
    "Task finished with error code", "Terminating thread with return code", "Error sending frames to consumers",
};

// Words of FFmpeg's lines that name a cause; its many informative lines use none of them.
constexpr std::array<std::string_view, 14> cause_words{
    "Error", "Invalid", "failed", "supported", "Could not", "could not", "Unknown encoder", "No such file",
    "Permission denied", "No space left", "Read-only file system", "experimental", "not divisible", "already exists",
};

// FFmpeg names the codec after these words: "Could not find tag for codec h264 in stream #0".
std::optional<std::string> codec_in(std::string_view line)
{
    constexpr std::string_view before = "for codec ";
    std::size_t start = line.find(before);
    if (start == std::string_view::npos)
        return std::nullopt;
    // Moves past the marker to the name's first character. The name must be followed by a space,
    // so a line that ends right after it gives nothing.
    start += before.size();
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos || end == start)
        return std::nullopt;
    return std::string(line.substr(start, end - start));
}

std::string in_plain_words(std::string_view line)
{
    if (contains(line, "No space left on device"))
        return "The output drive is full.";
    // When no codec can be read from the line, control falls through and the line is returned
    // unchanged.
    if (contains(line, "codec not currently supported in container")) {
        if (auto codec = codec_in(line))
            return "The chosen container cannot hold " + codec_title(*codec) + ". Choose another container, or convert that stream.";
    }
    if (std::size_t at = line.find("Unknown encoder '"); at != std::string_view::npos) {
        // 17 is the length of "Unknown encoder '", so the name begins just after the opening
        // quote.
        std::string_view name = line.substr(at + 17);
        if (std::size_t end = name.find('\''); end != std::string_view::npos && end > 0)
            return "This FFmpeg build does not provide the " + std::string(name.substr(0, end)) + " encoder.";
    }
    return std::string(line);
}

} // namespace

std::optional<std::string> failure_cause(std::string_view collected)
{
    std::optional<std::string_view> closing; // the first closing line naming an error
    std::size_t end = collected.size();
    while (end > 0) {
        // `end` is exclusive and sits on the newline closing the line. For "a\nb\n" the lines come
        // out as "", "b" and "a".
        std::size_t start = collected.rfind('\n', end - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        std::string_view line = collected.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        end = start == 0 ? 0 : start - 1;
        if (!contains_any(line, cause_words))
            continue;
        // Closing lines such as "Conversion failed!" hold cause words too, so passing the first
        // test is not enough.
        if (!contains_any(line, closing_lines))
            return in_plain_words(line);
        // Overwritten at each match, so the backward walk leaves the earliest closing line.
        closing = line;
    }
    if (closing)
        return in_plain_words(*closing);
    return std::nullopt;
}

} // namespace brindlecast
