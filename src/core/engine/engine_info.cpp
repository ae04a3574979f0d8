// Engine information: version lines and the hardware encoders that work with this FFmpeg.

#include "engine_info.hpp"

#include "../jobs/hardware.hpp"
#include "../process.hpp"
#include "locator.hpp"
#include "tool_answers.hpp"

#include <algorithm>
#include <cerrno>
#include <future>
#include <sched.h>
#include <thread>

namespace brindlecast {

namespace {

// The text before the first line feed, without one carriage return just before it.
std::string first_line(const std::string& text)
{
    auto end = text.find('\n');
    if (end == std::string::npos)
        return text;
    if (end > 0 && text[end - 1] == '\r')
        --end;
    return text.substr(0, end);
}

// The version line out of a "-version" run.
Result<std::string> version_line(const Result<CapturedRun>& run)
{
    if (!run)
        return failure(run.error());
    if (!run->status.success())
        return failure("The media engine could not be started.");
    if (run->out.empty())
        return std::string("Unknown version");
    return first_line(decode_utf8_lossy(run->out));
}

} // namespace

std::uint32_t usable_cores()
{
    // The set must be large enough for every processor the kernel knows: grow it until it is.
    for (int size = CPU_SETSIZE; size <= (1 << 16); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (!set)
            break;
        std::size_t bytes = CPU_ALLOC_SIZE(size);
        int asked = ::sched_getaffinity(0, bytes, set);
        int count = asked == 0 ? CPU_COUNT_S(bytes, set) : 0;
        int error = errno;
        CPU_FREE(set);
        if (asked == 0)
            return static_cast<std::uint32_t>(std::max(count, 1));
        if (error != EINVAL)
            break;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

Result<std::string> first_version_line(const std::string& tool_path)
{
    return version_line(ask_tool(tool_path, version_arguments));
}

Result<EngineInfo> engine_info()
{
    auto ffmpeg = find_tool("ffmpeg");
    if (!ffmpeg)
        return failure(ffmpeg.error());
    auto ffprobe = find_tool("ffprobe");
    if (!ffprobe) {
        // Asked one after the other, a search-path FFmpeg that does not launch is named first.
        if (ffmpeg->from_search_path && !ask_tool(ffmpeg->program, version_arguments))
            return failure(tool_not_found("ffmpeg"));
        return failure(ffprobe.error());
    }

    // The three runs at once. A search-path tool's "-version" run is also the one that shows
    // it launches; the answer is judged in the order of asking one after the other.
    auto ffprobe_run = std::async(std::launch::async, [&] { return ask_tool(ffprobe->program, version_arguments); });
    auto listing_run = std::async(std::launch::async,
        [&] { return ask_tool(ffmpeg->program, { "-hide_banner", "-encoders" }); });
    auto ffmpeg_version_run = ask_tool(ffmpeg->program, version_arguments);
    auto ffprobe_version_run = ffprobe_run.get();
    auto listing = listing_run.get();
    if (ffmpeg->from_search_path && !ffmpeg_version_run)
        return failure(tool_not_found("ffmpeg"));
    if (ffprobe->from_search_path && !ffprobe_version_run)
        return failure(tool_not_found("ffprobe"));

    // The listing's exit status is not examined: whatever it printed is searched.
    if (!listing)
        return failure(listing.error());

    EngineInfo info;
    for (VideoEncoder& encoder : usable_hardware_encoders(ffmpeg->program, listing->out))
        info.hardwareEncoders.push_back(std::move(encoder.name));
    auto ffmpeg_version = version_line(ffmpeg_version_run);
    if (!ffmpeg_version)
        return failure(ffmpeg_version.error());
    auto ffprobe_version = version_line(ffprobe_version_run);
    if (!ffprobe_version)
        return failure(ffprobe_version.error());
    info.ffmpegVersion = std::move(*ffmpeg_version);
    info.ffprobeVersion = std::move(*ffprobe_version);
    info.cores = usable_cores();
    return info;
}

} // namespace brindlecast
