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
    if (video_codec == "av1")
        return "libsvtav1";
    if (video_codec == "vp9")
        return "libvpx-vp9";
    return std::nullopt;
}

// One quality scale for every codec: the request's number is x264's CRF, and the other
// software encoders get the value on their own scale that gives about the same picture
// (SSIM against the source within 0.01 of x264's at 20, 26 and 32; see the README).
// Between two rows the value is interpolated.
struct QualityRow {
    int quality; // x264 CRF, 0 to 51
    int h265;    // x265 CRF, 0 to 51
    int av1;     // SVT-AV1 CRF, 1 to 63
    int vp9;     // libvpx-vp9 CRF, 0 to 63
};

constexpr QualityRow quality_scale[] = {
    {0, 0, 1, 0}, {20, 21, 14, 24}, {26, 28, 37, 37}, {32, 35, 52, 45}, {51, 51, 63, 63},
};

int encoder_quality(int quality, int QualityRow::*scale)
{
    const QualityRow* upper =
        std::ranges::find_if(quality_scale, [&](const QualityRow& row) { return row.quality >= quality; });
    if (upper == std::end(quality_scale))
        return std::prev(upper)->*scale;
    if (upper == std::begin(quality_scale) || upper->quality == quality)
        return upper->*scale;
    const QualityRow* lower = std::prev(upper);
    double share = double(quality - lower->quality) / (upper->quality - lower->quality);
    return static_cast<int>(std::lround(lower->*scale + share * (upper->*scale - lower->*scale)));
}

// The speed settings keep the AV1 and VP9 encodes of a 1080p clip within libx264's time at its
// defaults. libvpx's "good" mode took over three times as long even at its fastest setting, so
// VP9 runs in the "realtime" mode, still with a constant quality.
void add_software_quality_args(std::vector<std::string>& args, int quality, std::string_view encoder)
{
    if (encoder == "libx265")
        args.insert(args.end(), {"-crf", std::to_string(encoder_quality(quality, &QualityRow::h265))});
    else if (encoder == "libsvtav1")
        args.insert(args.end(), {"-crf", std::to_string(encoder_quality(quality, &QualityRow::av1)), "-preset", "10"});
    else if (encoder == "libvpx-vp9")
        args.insert(args.end(), {"-crf", std::to_string(encoder_quality(quality, &QualityRow::vp9)), "-b:v", "0",
                                 "-deadline", "realtime", "-cpu-used", "5", "-row-mt", "1"});
    else
        args.insert(args.end(), {"-crf", std::to_string(quality)});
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

// The tag an MP4 gets for the video: Apple's players open H.265 only under "hvc1", which FFmpeg
// does not write unless told; AV1 is named "av01" whichever FFmpeg writes it.
std::optional<std::string_view> mp4_video_tag(const PipelineRequest& request, const MediaInfo& source)
{
    if (request.container != "mp4")
        return std::nullopt;
    bool copy = request.videoCodec == "copy";
    if (request.videoCodec == "h265" || (copy && source.videoCodec == "hevc"))
        return "hvc1";
    if (request.videoCodec == "av1" || (copy && source.videoCodec == "av1"))
        return "av01";
    return std::nullopt;
}

// The frames a decoder gives are in system memory. NVENC and Quick Sync take them in one
// pixel format (Quick Sync only NV12), VAAPI only as frames uploaded to its device, after
// any scaling; VideoToolbox and the software encoders get 8-bit 4:2:0, which every player
// decodes, for all but H.265.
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
    if (video_codec == "h265")
        return std::nullopt;
    return "yuv420p";
}

// One filter graph argument: the filters in order, each feeding the next.
std::string join_filters(const std::vector<std::string>& filters)
{
    std::string chain;
    for (const std::string& filter : filters)
        chain += (chain.empty() ? "" : ",") + filter;
    return chain;
}

bool is_odd(std::optional<std::uint32_t> size)
{
    return size && *size % 2 == 1;
}

// The height is a limit: only a source known to fit keeps its size, less a last odd row or
// column, which 4:2:0 pictures cannot have. A smaller picture is made with an even width.
std::optional<std::string> size_filter(const PipelineRequest& request, const MediaInfo& source)
{
    if (request.height && !(source.height && *source.height <= *request.height))
        return "scale=-2:" + std::to_string(*request.height);
    if (is_odd(source.width) || is_odd(source.height))
        return "crop=trunc(iw/2)*2:trunc(ih/2)*2";
    return std::nullopt;
}

std::optional<std::string> video_filter(const PipelineRequest& request, EncoderFamily family, const MediaInfo& source)
{
    std::vector<std::string> filters;
    if (auto size = size_filter(request, source))
        filters.push_back(std::move(*size));
    if (family == EncoderFamily::Vaapi)
        filters.push_back("format=nv12,hwupload");
    if (filters.empty())
        return std::nullopt;
    return join_filters(filters);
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
    if (auto tag = mp4_video_tag(request, source))
        args.insert(args.end(), {"-tag:v", std::string(*tag)});
    if (auto filter = video_filter(request, family_of(name), source); filter && !copy)
        args.insert(args.end(), {"-vf", *filter});
}

// An audio encoder, and its setting when the request names no bitrate (none for the lossless
// ones, which take no bitrate).
struct AudioEncoder {
    std::string_view codec; // the request's value
    std::string_view encoder;
    std::string_view default_option = "";
    std::string_view default_value = "";
};

constexpr AudioEncoder audio_encoders[] = {
    {"aac", "aac", "-b:a", "192k"},
    {"mp3", "libmp3lame", "-q:a", "4"},
    {"opus", "libopus", "-b:a", "128k"},
    {"vorbis", "libvorbis", "-b:a", "160k"},
    {"flac", "flac"},
    {"alac", "alac"},
    {"pcm", "pcm_s16le"},
};

// What a pass asks of the audio (loudness first), then what the encoder needs: libopus
// refuses channel layouts outside the Vorbis order, such as the "5.1(side)" AC-3 decodes to,
// and FFmpeg only converts a layout for an encoder that lists its own. Sample rates need
// nothing, as libopus lists them.
std::vector<std::string> audio_filters(std::string_view audio_codec, const EncodeSettings& settings)
{
    std::vector<std::string> filters;
    if (settings.audio_filter)
        filters.push_back(*settings.audio_filter);
    if (audio_codec == "opus")
        filters.push_back("aformat=channel_layouts=mono|stereo|3.0|quad|5.0|5.1|6.1|7.1");
    return filters;
}

// A pass's average bitrate, else the chosen one, else the encoder's own setting; MP3 at a
// pass's bitrate in LAME's average mode, which takes any rate.
void add_audio_rate_args(std::vector<std::string>& args, const AudioEncoder& chosen, const PipelineRequest& request,
                         const EncodeSettings& settings)
{
    if (chosen.default_option.empty())
        return;
    if (settings.audio_kbps && chosen.codec == "mp3")
        args.insert(args.end(), {"-abr", "1"});
    if (auto kbps = settings.audio_kbps ? settings.audio_kbps : request.audioBitrate)
        args.insert(args.end(), {"-b:a", std::to_string(*kbps) + "k"});
    else
        args.insert(args.end(), {std::string(chosen.default_option), std::string(chosen.default_value)});
}

void add_audio_args(std::vector<std::string>& args, const PipelineRequest& request, const EncodeSettings& settings = {})
{
    if (request.audioCodec == "none") {
        args.push_back("-an");
        return;
    }
    args.insert(args.end(), {"-map", "0:a:0?"});
    auto chosen = std::ranges::find(audio_encoders, request.audioCodec, &AudioEncoder::codec);
    if (chosen == std::end(audio_encoders)) {
        args.insert(args.end(), {"-c:a", "copy"});
        return;
    }
    args.insert(args.end(), {"-c:a", std::string(chosen->encoder)});
    add_audio_rate_args(args, *chosen, request, settings);
    if (auto filters = audio_filters(request.audioCodec, settings); !filters.empty())
        args.insert(args.end(), {"-af", join_filters(filters)});
}

// The muxer FFmpeg would pick from the container's extension: the output is written under a
// part name whose extension tells it nothing.
std::string_view muxer_for(std::string_view container)
{
    if (container == "m4a")
        return "ipod";
    if (container == "mkv")
        return "matroska";
    return container;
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
        add_software_quality_args(args, request.quality, encoder);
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
    add_audio_args(args, request, settings);
    if (request.removeMetadata)
        args.insert(args.end(), {"-map_metadata", "-1"});
    if (request.container == "mp4")
        args.insert(args.end(), {"-movflags", "+faststart"});
    args.insert(args.end(), {"-f", std::string(muxer_for(request.container)), output.native()});
    return args;
}

std::vector<std::string> build_first_pass_args(const PipelineRequest& request, const fs::path& input,
                                               const VideoEncoder& encoder, const MediaInfo& source,
                                               const EncodeSettings& settings)
{
    std::vector<std::string> args{"-hide_banner", "-i", input.native(), "-progress", "pipe:2", "-nostats"};
    add_video_args(args, request, encoder, source, settings);
    args.insert(args.end(), {"-an", "-f", "null", "-"});
    return args;
}

std::vector<std::string> build_audio_size_args(const PipelineRequest& request, const fs::path& input,
                                               const EncodeSettings& settings)
{
    std::vector<std::string> args{"-hide_banner", "-i", input.native(), "-progress", "pipe:2", "-nostats", "-vn"};
    add_audio_args(args, request, settings);
    args.insert(args.end(), {"-f", "null", "-"});
    return args;
}

std::vector<std::string> build_test_encode_args(const VideoEncoder& encoder)
{
    // A small picture still goes through the scaling a sized job asks for.
    PipelineRequest request;
    request.container = "mp4"; // a job's MP4 arguments, tag included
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
