#pragma once

// Turning a checked request into one FFmpeg command line: a free output name, the video
// encoder this FFmpeg build offers, and the argument list itself.

#include "../records.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecast {

// The output path itself when nothing is there, else the first free "<stem>-<n>.<ext>"
// beside it, n from 2 to 10000. Any directory entry counts as taken, a dangling symbolic
// link included: following it would write wherever the link points.
Result<std::filesystem::path> unique_output_path(const std::filesystem::path& output);

// An encoder a job runs: FFmpeg's name for it and, for a VAAPI encoder, the render node it
// works on (empty for every other encoder).
struct VideoEncoder {
    std::string name;
    std::string device = {};
    bool operator==(const VideoEncoder&) const = default;
};

// Asks FFmpeg for its encoders and picks, for "h264", "h265", "av1" or "vp9", the first usable
// hardware encoder (see hardware.hpp) when hardware is allowed, else the listed software one.
Result<VideoEncoder> select_video_encoder(const std::string& ffmpeg, std::string_view video_codec,
                                          bool allow_hardware = true);

// The software encoder for a video codec from an encoder list that has already been read:
// libx264, libx265, libsvtav1 or libvpx-vp9.
Result<std::string> choose_listed_encoder(std::string_view encoder_list, std::string_view video_codec);

// Whether the encoder list names the encoder as a whole word.
bool lists_encoder(std::string_view encoder_list, std::string_view encoder);

// For software encoders the quality as x264's CRF, or mapped onto the encoder's own scale,
// with the encoder's speed and rate control settings; for hardware ones "-b:v <kbit/s>k", the
// bitrate scaled from the height class's base by the quality, after "-allow_sw 1" for
// VideoToolbox.
void add_video_quality_args(std::vector<std::string>& args, const PipelineRequest& request,
                            std::string_view encoder);

// What a pass of a job changes in its conversion beyond the request's own settings.
struct EncodeSettings {
    std::optional<std::string> audio_filter = {}; // applied to the converted audio
    std::optional<std::uint32_t> audio_kbps = {}; // an average bitrate in place of the codec's usual setting
    std::optional<std::uint32_t> video_kbps = {}; // an average bitrate in place of the quality
    int video_pass = 0;                           // 1 or 2 of a two-pass encode; 0 for one pass
    std::filesystem::path pass_log = {};          // where a two-pass encode keeps its statistics
};

// Every element goes to FFmpeg as one argument. The encoder is needed when the video is
// encoded. The probed source tells the codec of a copied video stream and the picture's size,
// which a request's height only ever makes smaller. The container is named ("-f"), so the
// output may be any file name.
std::vector<std::string> build_ffmpeg_args(const PipelineRequest& request, const std::filesystem::path& input,
                                           const std::filesystem::path& output,
                                           const std::optional<VideoEncoder>& encoder, const MediaInfo& source,
                                           const EncodeSettings& settings = {});

// The first pass of a two-pass encode: the video alone, into FFmpeg's null output, writing
// the statistics that the second pass reads. The source decides the picture's size, which
// both passes must share.
std::vector<std::string> build_first_pass_args(const PipelineRequest& request, const std::filesystem::path& input,
                                               const VideoEncoder& encoder, const MediaInfo& source,
                                               const EncodeSettings& settings);

// The converted audio alone, into FFmpeg's null output, whose closing summary tells its size.
std::vector<std::string> build_audio_size_args(const PipelineRequest& request, const std::filesystem::path& input,
                                               const EncodeSettings& settings);

// A few frames of a generated picture encoded to FFmpeg's null output, with the video
// arguments a job gives this encoder: whether it works here. The codec follows the name.
std::vector<std::string> build_test_encode_args(const VideoEncoder& encoder);

} // namespace brindlecast
