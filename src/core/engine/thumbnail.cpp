// The picture of a file's row: made by the probe helper, or else by one FFmpeg run that
// decodes a frame (or the cover), scales it down and writes it as a JPEG.

#include "thumbnail.hpp"

#include "locator.hpp"
#include "media_probe.hpp"
#include "probe_helpers.hpp"
#include "tool_answers.hpp"

#include <algorithm>
#include <charconv>

namespace brindlecast {

namespace {

// JPEG quantiser scales, best first: the second is for pictures so busy that the first
// passes the size limit.
constexpr int picture_qualities[] = { 5, 31 };

constexpr double latest_frame_seconds = 30;

constexpr std::string_view url_prefix = "data:image/jpeg;base64,";

// The most JPEG bytes whose data URL stays within thumbnail_url_limit.
constexpr std::size_t largest_jpeg = (thumbnail_url_limit - url_prefix.size()) / 4 * 3;

// Scales to fit thumbnail_width × thumbnail_height in display pixels (the sample aspect
// applied), never enlarging and never to nothing.
std::string scale_filter()
{
    std::string fit = "min(1,min(" + std::to_string(thumbnail_width) + "/(iw*sar)," + std::to_string(thumbnail_height) + "/ih))";
    return "scale=w='max(1,round(iw*sar*" + fit + "))':h='max(1,round(ih*" + fit + "))',setsar=1";
}

std::string seconds_text(double seconds)
{
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 3);
    return std::string(buffer, end);
}

// A video's frame from `seek` seconds in; without a seek the first picture stream, which for
// an audio file is its cover ("V" would pass covers over).
std::vector<std::string> picture_arguments(const std::string& path, std::optional<double> seek, int quality)
{
    std::vector<std::string> arguments { "-nostdin", "-v", "error" };
    if (seek)
        arguments.insert(arguments.end(), { "-ss", seconds_text(*seek) });
    arguments.insert(arguments.end(), { "-i", file_argument(path), "-map", seek ? "0:V:0" : "0:v:0",
        "-frames:v", "1", "-vf", scale_filter(), "-q:v", std::to_string(quality), "-f", "image2pipe", "-c:v", "mjpeg",
        "pipe:1" });
    return arguments;
}

bool is_jpeg(std::string_view bytes) { return bytes.starts_with("\xFF\xD8\xFF"); }

// The data URL of the picture FFmpeg makes, at the best quality that fits; nullopt when it
// makes none.
Result<std::optional<std::string>> picture_url(const std::string& ffmpeg, const std::string& path, std::optional<double> seek)
{
    for (int quality : picture_qualities) {
        auto run = ask_tool(ffmpeg, picture_arguments(path, seek, quality), path);
        if (!run)
            return failure(run.error());
        if (!run->status.success() || !is_jpeg(run->out))
            return std::nullopt;
        if (auto url = jpeg_data_url(run->out); url.size() <= thumbnail_url_limit)
            return url;
    }
    return std::nullopt;
}

} // namespace

double thumbnail_time(double duration_seconds)
{
    return std::clamp(duration_seconds / 10, 0.0, latest_frame_seconds);
}

std::string jpeg_data_url(std::string_view jpeg)
{
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string url(url_prefix);
    url.reserve(url.size() + (jpeg.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < jpeg.size(); at += 3) {
        std::size_t count = std::min<std::size_t>(3, jpeg.size() - at);
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 3; ++i)
            group = group << 8 | (i < count ? static_cast<unsigned char>(jpeg[at + i]) : 0u);
        for (std::size_t i = 0; i < 4; ++i)
            url += i <= count ? digits[(group >> (18 - 6 * i)) & 0x3F] : '=';
    }
    return url;
}

Result<Thumbnail> make_thumbnail(const std::string& path)
{
    if (!is_regular_file(path))
        return failure("The selected input file no longer exists.");
    auto info = inspect_media(path);
    if (!info)
        return Thumbnail {};
    double seconds = thumbnail_time(info->durationSeconds);
    if (auto helped = ask_probe_helper("picture " + seconds_text(seconds) + " " + std::to_string(thumbnail_width) + " "
                + std::to_string(thumbnail_height) + " " + std::to_string(largest_jpeg),
            path)) {
        if (!*helped)
            return failure(helped->error());
        if (!(*helped)->status.success() || !is_jpeg((*helped)->out))
            return Thumbnail {};
        return Thumbnail { jpeg_data_url((*helped)->out) };
    }
    auto ffmpeg = executable("ffmpeg");
    if (!ffmpeg)
        return failure(ffmpeg.error());
    std::optional<double> seek; // none: the file has no video, only perhaps a cover
    if (info->videoCodec || info->width)
        seek = seconds;
    auto url = picture_url(*ffmpeg, path, seek);
    // A tenth of the stated length may lie past the last frame of a short or oddly timed video.
    if (url && !*url && seek > 0.0)
        url = picture_url(*ffmpeg, path, 0.0);
    if (!url)
        return failure(url.error());
    return Thumbnail { std::move(*url) };
}

} // namespace brindlecast
