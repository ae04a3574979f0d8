#include "arguments.hpp"

#include "../engine/tool_answers.hpp"
#include "../process.hpp"
#include "hardware.hpp"
#include "paths.hpp"
#include "text.hpp"

#include <algorithm>
#include <cmath>

namespace brindlecast {

namespace fs = std::filesystem;

namespace {

std::optional<std::string_view> software_encoder_for(std::string_view video_codec)
{
    if (video_codec == "h264")
        return "libx264";
    if (video_codec == "h265")
        return "libx265";
    return std::nullopt;
}

// Hardware encoders by the interface they drive, which decides what they need besides a bitrate.
enum class EncoderFamily { Software, VideoToolbox, Nvenc, Vaapi, QuickSync };

EncoderFamily family_of(std::string_view encoder)
{
    if (encoder.ends_with("_videotoolbox"))
        return EncoderFamily::VideoToolbox;
    if (encoder.ends_with("_nvenc"))
        return EncoderFamily::Nvenc;
    if (encoder.ends_with("_vaapi"))
        return EncoderFamily::Vaapi;
    if (encoder.ends_with("_qsv"))
        return EncoderFamily::QuickSync;
    return EncoderFamily::Software;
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

// The frames a decoder gives are in system memory. NVENC and Quick Sync take them in one
// pixel format (Quick Sync only NV12), VAAPI only as frames uploaded to its device, after
// any scaling; VideoToolbox and the software encoders get "yuv420p" for H.264 only.
std::optional<std::string_view> pixel_format(std::string_view video_codec, EncoderFamily family)
{
    switch (family) {
    case EncoderFamily::Nvenc:
        return "yuv420p";
    case EncoderFamily::QuickSync:
        return "nv12";
    case EncoderFamily::Vaapi:
        return std::nullopt;
    case EncoderFamily::Software:
    case EncoderFamily::VideoToolbox:
        break;
    }
    if (video_codec == "h264")
        return "yuv420p";
    return std::nullopt;
}

std::optional<std::string> video_filter(const PipelineRequest& request, EncoderFamily family)
{
    std::vector<std::string> filters;
    if (request.height)
        filters.push_back("scale=-2:" + std::to_string(*request.height));
    if (family == EncoderFamily::Vaapi)
        filters.push_back("format=nv12,hwupload");
    if (filters.empty())
        return std::nullopt;
    std::string chain = filters.front();
    for (std::size_t i = 1; i < filters.size(); ++i)
        chain += "," + filters[i];
    return chain;
}

// VAAPI uploads to a device that must exist before the input is opened.
void add_device_args(std::vector<std::string>& args, const std::optional<VideoEncoder>& encoder)
{
    if (encoder && family_of(encoder->name) == EncoderFamily::Vaapi)
        args.insert(args.end(), {"-vaapi_device", encoder->device});
}

// An average bitrate, and for a two-pass encode which pass this is and where its statistics are.
void add_video_bitrate_args(std::vector<std::string>& args, const std::string& name, const EncodeSettings& settings)
{
    args.insert(args.end(), {"-b:v", std::to_string(*settings.video_kbps) + "k"});
    if (settings.video_pass == 0)
        return;
    std::string pass = std::to_string(settings.video_pass);
    if (name == "libx265") // its FFmpeg wrapper takes no "-pass"
        args.insert(args.end(), {"-x265-params", "pass=" + pass + ":stats=" + settings.pass_log.native()});
    else
        args.insert(args.end(), {"-pass", pass, "-passlogfile", settings.pass_log.native()});
}

void add_encoder_args(std::vector<std::string>& args, const PipelineRequest& request, const std::string& name,
                      const EncodeSettings& settings)
{
    args.insert(args.end(), {"-c:v", name});
    if (settings.video_kbps)
        add_video_bitrate_args(args, name, settings);
    else
        add_video_quality_args(args, request, name);
    if (auto format = pixel_format(request.videoCodec, family_of(name)))
        args.insert(args.end(), {"-pix_fmt", std::string(*format)});
}

// The first video stream that is no attached picture, so that cover art never becomes the
// video, and the first audio stream: the streams the probe reports and the checks judged.
void add_video_args(std::vector<std::string>& args, const PipelineRequest& request,
                    const std::optional<VideoEncoder>& encoder, const MediaInfo& source,
                    const EncodeSettings& settings = {})
{
    if (request.videoCodec == "none") {
        args.push_back("-vn");
        return;
    }
    bool copy = request.videoCodec == "copy";
    std::string name = copy ? "copy" : encoder.value_or(VideoEncoder{}).name;
    args.insert(args.end(), {"-map", "0:V:0?"});
    if (copy)
        args.insert(args.end(), {"-c:v", name});
    else
        add_encoder_args(args, request, name, settings);
    if (writes_hevc_into_mp4(request, source))
        args.insert(args.end(), {"-tag:v", "hvc1"});
    if (auto filter = video_filter(request, family_of(name)); filter && !copy)
        args.insert(args.end(), {"-vf", *filter});
}

// An average bitrate for a lossy audio encoder; MP3 in LAME's average mode, which takes any rate.
void add_audio_bitrate_args(std::vector<std::string>& args, std::string_view audio_codec, std::uint32_t kbps)
{
    if (audio_codec == "mp3")
        args.insert(args.end(), {"-c:a", "libmp3lame", "-abr", "1"});
    else
        args.insert(args.end(), {"-c:a", std::string(audio_codec)});
    args.insert(args.end(), {"-b:a", std::to_string(kbps) + "k"});
}

void add_audio_args(std::vector<std::string>& args, std::string_view audio_codec, const EncodeSettings& settings = {})
{
    if (audio_codec == "none") {
        args.push_back("-an");
        return;
    }
    args.insert(args.end(), {"-map", "0:a:0?"});
    if (settings.audio_filter)
        args.insert(args.end(), {"-af", *settings.audio_filter});
    if (settings.audio_kbps)
        add_audio_bitrate_args(args, audio_codec, *settings.audio_kbps);
    else if (audio_codec == "aac")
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

bool lists_encoder(std::string_view encoder_list, std::string_view encoder)
{
    // The lossy decoding always gives valid text, so this decodes.
    std::u32string text = decode_utf8(decode_utf8_lossy(encoder_list)).value_or(U"");
    return lists_word(text, std::u32string(encoder.begin(), encoder.end()));
}

Result<std::string> choose_listed_encoder(std::string_view encoder_list, std::string_view video_codec)
{
    auto software = software_encoder_for(video_codec);
    if (software && lists_encoder(encoder_list, *software))
        return std::string(*software);
    return failure("This FFmpeg build does not provide a " + std::string(video_codec) + " encoder.");
}

Result<VideoEncoder> select_video_encoder(const std::string& ffmpeg, std::string_view video_codec,
                                          bool allow_hardware)
{
    auto listing = ask_tool(ffmpeg, {"-hide_banner", "-encoders"});
    if (!listing)
        return failure("The media engine's encoders could not be inspected.");
    if (allow_hardware && software_encoder_for(video_codec)) {
        for (VideoEncoder& encoder : usable_hardware_encoders(ffmpeg, listing->out)) {
            if (video_codec_of(encoder.name) == video_codec)
                return std::move(encoder);
        }
    }
    auto software = choose_listed_encoder(listing->out, video_codec);
    if (!software)
        return failure(software.error());
    return VideoEncoder{std::move(*software), {}};
}

void add_video_quality_args(std::vector<std::string>& args, const PipelineRequest& request,
                            std::string_view encoder)
{
    EncoderFamily family = family_of(encoder);
    if (family == EncoderFamily::Software) {
        args.insert(args.end(), {"-crf", std::to_string(request.quality)});
        return;
    }
    if (family == EncoderFamily::VideoToolbox)
        args.insert(args.end(), {"-allow_sw", "1"});
    args.insert(args.end(), {"-b:v", hardware_bitrate(request)});
}

std::vector<std::string> build_ffmpeg_args(const PipelineRequest& request, const fs::path& input,
                                           const fs::path& output, const std::optional<VideoEncoder>& encoder,
                                           const MediaInfo& source, const EncodeSettings& settings)
{
    std::vector<std::string> args{"-hide_banner", "-n"};
    add_device_args(args, encoder);
    args.insert(args.end(), {"-i", input.native(), "-progress", "pipe:2", "-nostats"});
    add_video_args(args, request, encoder, source, settings);
    add_audio_args(args, request.audioCodec, settings);
    if (request.removeMetadata)
        args.insert(args.end(), {"-map_metadata", "-1"});
    if (request.container == "mp4")
        args.insert(args.end(), {"-movflags", "+faststart"});
    args.insert(args.end(), {"-f", std::string(muxer_for(request.container)), output.native()});
    return args;
}

std::vector<std::string> build_first_pass_args(const PipelineRequest& request, const fs::path& input,
                                               const VideoEncoder& encoder, const EncodeSettings& settings)
{
    std::vector<std::string> args{"-hide_banner", "-i", input.native(), "-progress", "pipe:2", "-nostats"};
    add_video_args(args, request, encoder, MediaInfo{}, settings);
    args.insert(args.end(), {"-an", "-f", "null", "-"});
    return args;
}

std::vector<std::string> build_audio_size_args(const PipelineRequest& request, const fs::path& input,
                                               const EncodeSettings& settings)
{
    std::vector<std::string> args{"-hide_banner", "-i", input.native(), "-progress", "pipe:2", "-nostats", "-vn"};
    add_audio_args(args, request.audioCodec, settings);
    args.insert(args.end(), {"-f", "null", "-"});
    return args;
}

std::vector<std::string> build_test_encode_args(const VideoEncoder& encoder)
{
    // A small picture still goes through the scaling a sized job asks for.
    PipelineRequest request;
    request.container = "mp4"; // the one container that takes H.264 and H.265 from an encoder
    request.videoCodec = video_codec_of(encoder.name);
    request.height = 360;
    request.quality = 23;
    std::vector<std::string> args{"-hide_banner", "-nostats", "-loglevel", "error"};
    add_device_args(args, encoder);
    args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-frames:v", "5"});
    add_video_args(args, request, encoder, MediaInfo{});
    args.insert(args.end(), {"-f", "null", "-"});
    return args;
}

} // namespace brindlecast
