// FFmpeg's standard error as the job reads it: any bytes, cut into reads of any size, are
// kept line by line exactly, and every progress event stays in range.

#include "check.hpp"
#include "dispatch.hpp"
#include "jobs/execution.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

using brindlecast::fuzz::require;

namespace {

class CheckingSink final : public brindlecast::EventSink {
public:
    std::size_t count = 0;
    double last = 0;

    void emit(std::string_view event, std::string payload_json) override
    {
        ++count;
        require(event == "job-progress", "only progress events");
        auto payload = nlohmann::json::parse(payload_json, nullptr, false);
        require(payload.is_object() && payload["jobId"] == "job", "the payload names the job");
        require(payload["progress"].is_number(), "the progress is a number");
        double progress = payload["progress"];
        require(progress >= 0 && progress <= 99.5, "a running job's progress stays within 0 to 99.5");
        require(progress >= last, "the progress never goes back");
        last = progress;
        require(payload["outTimeSeconds"].is_number(), "the time is a number");
    }
};

// The lines of the stream, each without its "\n" and one "\r" before it, then "\n".
std::string expected_collection(std::string_view stream)
{
    std::string collected;
    while (!stream.empty()) {
        std::size_t end = stream.find('\n');
        std::string_view line = stream.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        collected.append(line).push_back('\n');
        stream.remove_prefix(end == stream.npos ? stream.size() : end + 1);
    }
    return collected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first byte sets the size of each read, as a pipe may cut the stream anywhere; the
    // stream is read in two passes of a plan, split where the second byte says.
    if (size < 2)
        return 0;
    std::size_t chunk = data[0] % 16 + 1;
    double split = data[1] % 101;
    std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::size_t middle = stream.size() / 2;

    CheckingSink sink;
    brindlecast::JobProgress progress(sink, "job", 100);
    brindlecast::ProgressReader reader(progress);
    auto feed = [&](std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; at += chunk)
            reader.feed(stream.substr(at, std::min(chunk, to - at)));
    };
    progress.enter_pass(0, split);
    feed(0, middle);
    progress.enter_pass(split, 100);
    feed(middle, stream.size());
    reader.finish();

    require(reader.collected() == expected_collection(stream), "every line is kept whole and in order");
    std::size_t lines = static_cast<std::size_t>(std::count(reader.collected().begin(), reader.collected().end(), '\n'));
    require(sink.count <= lines, "at most one event per line");
    return 0;
}
