// The error text shown to the user, from any FFmpeg output and any two paths: one
// non-empty line of valid UTF-8.

#include "check.hpp"
#include "jobs/execution.hpp"
#include "jobs/text.hpp"

#include <cstdint>
#include <string_view>

using brindlecast::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The input is the collected text, a NUL byte, the input path, a NUL byte, the output path.
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    auto take = [&rest] {
        std::size_t end = rest.find('\0');
        std::string_view part = rest.substr(0, end);
        rest.remove_prefix(end == rest.npos ? rest.size() : end + 1);
        return part;
    };
    std::string_view collected = take();
    std::string input(take());
    std::string output(take());

    std::string message = brindlecast::safe_error(collected, input, output);
    require(!message.empty(), "the message is never empty");
    require(message.find('\n') == message.npos, "the message is one line");
    require(brindlecast::decode_utf8(message).has_value(), "the message is valid UTF-8");
    return 0;
}
