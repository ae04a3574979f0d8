#include "arguments.hpp"

#include "../engine/tool_answers.hpp"
#include "../process.hpp"
#include "paths.hpp"
#include "text.hpp"

#include <algorithm>
#include <cmath>

namespace brindlecast {

namespace fs = std::filesystem;

namespace {

struct EncoderCandidates {
    std::string_view hardware;
    std::string_view software;
};

std::optional<EncoderCandidates> candidates_for(std::string_view video_codec)
{
    if (video_codec == "h264")
        return EncoderCandidates{"h264_videotoolbox", "libx264"};
    if (video_codec == "h265")
        return EncoderCandidates{"hevc_videotoolbox", "libx265"};
    return std::nullopt;
}

// Whole words only, split at any Unicode white space, so "libx264rgb" is not "libx264".
bool lists_word(const std::u32string& text, std::u32string_view word)
{
    std::size_t start = 0;
    while (start < text.size()) {
        while (start < text.size() && is_white_space(text[start]))
            ++start;
        std::size_t end = start;
        while (end < text.size() && !is_white_space(text[end]))
            ++end;
        if (end > start && std::u32string_view(text).substr(start, end - start) == word)
            return true;
        start = end;
    }
    return false;
}

std::uint32_t base_bitrate(std::uint32_t height)
{
    if (height <= 480)
        return 1500;
    if (height <= 720)
        return 3000;
    if (height <= 1080)
        return 6000;
    if (height <= 2160)
        return 18000;
    return 35000;
}

std::string hardware_bitrate(const PipelineRequest& request)
{
    double base = base_bitrate(request.height.value_or(1080));
    double factor = std::min(30.0, std::max(8.0, 35.0 - request.quality)) / 15.0;
    double kbits = std::clamp(std::round(factor * base), 0.0, 4294967295.0);
    return std::to_string(static_cast<std::uint64_t>(kbits)) + "k";
}

// Apple's players open H.265 in MP4 only under the "hvc1" tag; FFmpeg writes "hev1" unless told.
bool writes_hevc_into_mp4(const PipelineRequest& request, const MediaInfo& source)
{
    return request.container == "mp4"
        && (request.videoCodec == "h265" || (request.videoCodec == "copy" && source.videoCodec == "hevc"));
}

// The first video stream that is no attached picture, so that cover art never becomes the
// video, and the first audio stream: the streams the probe reports and the checks judged.
void add_video_args(std::vector<std::string>& args, const PipelineRequest& request,
                    const std::optional<std::string>& encoder, const MediaInfo& source)
{
    if (request.videoCodec == "none") {
        args.push_back("-vn");
        return;
    }
    args.insert(args.end(), {"-map", "0:V:0?"});
    if (request.videoCodec == "copy") {
        args.insert(args.end(), {"-c:v", "copy"});
    } else {
        std::string name = encoder.value_or("");
        args.insert(args.end(), {"-c:v", name});
        add_video_quality_args(args, request, name);
        if (request.videoCodec == "h264")
            args.insert(args.end(), {"-pix_fmt", "yuv420p"});
    }
    if (writes_hevc_into_mp4(request, source))
        args.insert(args.end(), {"-tag:v", "hvc1"});
    if (request.height && request.videoCodec != "copy")
        args.insert(args.end(), {"-vf", "scale=-2:" + std::to_string(*request.height)});
}

void add_audio_args(std::vector<std::string>& args, std::string_view audio_codec)
{
    if (audio_codec == "none") {
        args.push_back("-an");
        return;
    }
    args.insert(args.end(), {"-map", "0:a:0?"});
    if (audio_codec == "aac")
        args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k"});
    else if (audio_codec == "mp3")
        args.insert(args.end(), {"-c:a", "libmp3lame", "-q:a", "4"});
    else if (audio_codec == "pcm")
        args.insert(args.end(), {"-c:a", "pcm_s16le"});
    else
        args.insert(args.end(), {"-c:a", "copy"});
}

// The muxer FFmpeg would pick from the container's extension: the output is written under a
// part name whose extension tells it nothing.
std::string_view muxer_for(std::string_view container)
{
    return container == "m4a" ? "ipod" : container;
}

} // namespace

Result<fs::path> unique_output_path(const fs::path& output)
{
    if (!entry_exists(output))
        return output;
    PathParts parts = split_path(output.native());
    if (!parts.parent)
        return failure("The output path has no parent folder.");
    std::optional<NameParts> name;
    if (parts.file_name)
        name = split_extension(*parts.file_name);
    if (!name || !decode_utf8(name->stem))
        return failure("The output filename is invalid.");
    if (!name->extension || !decode_utf8(*name->extension))
        return failure("The output extension is invalid.");

    std::string stem(name->stem);
    std::string extension(*name->extension);
    for (int n = 2; n <= 10000; ++n) {
        fs::path candidate = fs::path(*parts.parent) / (stem + "-" + std::to_string(n) + "." + extension);
        if (!entry_exists(candidate))
            return candidate;
    }
    return failure("A collision-free output filename could not be created.");
}

Result<std::string> choose_listed_encoder(std::string_view encoder_list, std::string_view video_codec)
{
    auto candidates = candidates_for(video_codec);
    if (candidates) {
        // The lossy decoding always gives valid text, so this decodes.
        std::u32string text = decode_utf8(decode_utf8_lossy(encoder_list)).value_or(U"");
        for (std::string_view candidate : {candidates->hardware, candidates->software}) {
            std::u32string word(candidate.begin(), candidate.end());
            if (lists_word(text, word))
                return std::string(candidate);
        }
    }
    return failure("This FFmpeg build does not provide a " + std::string(video_codec) + " encoder.");
}

Result<std::string> select_video_encoder(const std::string& ffmpeg, std::string_view video_codec)
{
    auto listing = ask_tool(ffmpeg, {"-hide_banner", "-encoders"});
    if (!listing)
        return failure("The media engine's encoders could not be inspected.");
    return choose_listed_encoder(listing->out, video_codec);
}

void add_video_quality_args(std::vector<std::string>& args, const PipelineRequest& request,
                            std::string_view encoder)
{
    if (encoder.ends_with("_videotoolbox"))
        args.insert(args.end(), {"-allow_sw", "1", "-b:v", hardware_bitrate(request)});
    else
        args.insert(args.end(), {"-crf", std::to_string(request.quality)});
}

std::vector<std::string> build_ffmpeg_args(const PipelineRequest& request, const fs::path& input,
                                           const fs::path& output, const std::optional<std::string>& encoder,
                                           const MediaInfo& source)
{
    std::vector<std::string> args{"-hide_banner", "-n", "-i", input.native(), "-progress", "pipe:2", "-nostats"};
    add_video_args(args, request, encoder, source);
    add_audio_args(args, request.audioCodec);
    if (request.removeMetadata)
        args.insert(args.end(), {"-map_metadata", "-1"});
    if (request.container == "mp4")
        args.insert(args.end(), {"-movflags", "+faststart"});
    args.insert(args.end(), {"-f", std::string(muxer_for(request.container)), output.native()});
    return args;
}

} // namespace brindlecast
