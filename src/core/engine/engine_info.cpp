// Engine information: version lines and the hardware encoders that work with this FFmpeg.

#include "engine_info.hpp"

#include "../jobs/hardware.hpp"
#include "../process.hpp"
#include "locator.hpp"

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

} // namespace

Result<std::string> first_version_line(const std::string& tool_path)
{
    auto run = run_captured(tool_path, { "-version" });
    if (!run)
        return failure(run.error());
    if (!run->status.success())
        return failure("The media engine could not be started.");
    if (run->out.empty())
        return std::string("Unknown version");
    return first_line(decode_utf8_lossy(run->out));
}

Result<EngineInfo> engine_info()
{
    auto ffmpeg = executable("ffmpeg");
    if (!ffmpeg)
        return failure(ffmpeg.error());
    auto ffprobe = executable("ffprobe");
    if (!ffprobe)
        return failure(ffprobe.error());

    // The listing's exit status is not examined: whatever it printed is searched.
    auto listing = run_captured(*ffmpeg, { "-hide_banner", "-encoders" });
    if (!listing)
        return failure(listing.error());

    EngineInfo info;
    for (VideoEncoder& encoder : usable_hardware_encoders(*ffmpeg, listing->out))
        info.hardwareEncoders.push_back(std::move(encoder.name));
    auto ffmpeg_version = first_version_line(*ffmpeg);
    if (!ffmpeg_version)
        return failure(ffmpeg_version.error());
    auto ffprobe_version = first_version_line(*ffprobe);
    if (!ffprobe_version)
        return failure(ffprobe_version.error());
    info.ffmpegVersion = std::move(*ffmpeg_version);
    info.ffprobeVersion = std::move(*ffprobe_version);
    return info;
}

} // namespace brindlecast
