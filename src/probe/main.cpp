// brindlecast-probe: reads media files with FFmpeg's libraries for the core, one question
// after another over standard input and output (see helper_protocol.hpp), so that the
// libraries are loaded once and not for every file. Ends at the end of its input.

#include "document.hpp"
#include "engine/helper_protocol.hpp"
#include "picture.hpp"
#include "process.hpp"

#include <cerrno>
#include <charconv>
#include <unistd.h>

namespace {

using namespace brindlecast;
namespace protocol = brindlecast::helper_protocol;

bool answer_with(std::string_view bytes) { return write_all(STDOUT_FILENO, bytes) == 0; }

// The next question; false at the end of input or when it cannot be read.
bool read_question(std::string& buffer, protocol::Message& question)
{
    for (;;) {
        switch (protocol::take_message(buffer, question)) {
        case protocol::Taken::Whole: return true;
        case protocol::Taken::Malformed: return false;
        case protocol::Taken::Partial: break;
        }
        char chunk[65536];
        ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(count));
    }
}

template <class Number>
bool read_number(const std::string& word, Number& value)
{
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return error == std::errc() && end == word.data() + word.size();
}

// The answer's payload, or nullopt for "no".
std::optional<std::string> answer(const protocol::Message& question)
{
    const auto& words = question.words;
    if (words[0] == "probe" && words.size() == 1) {
        auto media = probe::open_media(question.payload);
        return media ? std::optional(probe::probe_document(**media)) : std::nullopt;
    }
    probe::PictureLimits limits;
    double seconds = 0;
    if (words[0] == "picture" && words.size() == 5 && read_number(words[1], seconds) && read_number(words[2], limits.width)
        && read_number(words[3], limits.height) && read_number(words[4], limits.bytes) && limits.width > 0 && limits.height > 0) {
        auto media = probe::open_media(question.payload);
        return media ? probe::picture_jpeg(**media, seconds, limits) : std::nullopt;
    }
    return std::nullopt;
}

} // namespace

int main()
{
    av_log_set_level(AV_LOG_QUIET);
    if (!answer_with(protocol::helper_greeting))
        return 1;
    std::string buffer;
    protocol::Message question;
    while (read_question(buffer, question)) {
        auto payload = answer(question);
        if (!answer_with(payload ? protocol::message("ok", *payload) : protocol::message("no", "")))
            return 1;
    }
    return 0;
}
