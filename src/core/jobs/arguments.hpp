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

// Asks FFmpeg for its encoders (once per FFmpeg file, see ask_tool()) and picks the
// hardware one for "h264"/"h265" when listed, else the software one.
Result<std::string> select_video_encoder(const std::string& ffmpeg, std::string_view video_codec);

// The same choice from an encoder list that has already been read.
Result<std::string> choose_listed_encoder(std::string_view encoder_list, std::string_view video_codec);

// "-crf <quality>" for software encoders; for hardware ones "-allow_sw 1 -b:v <kbit/s>k",
// the bitrate scaled from the height class's base by the quality.
void add_video_quality_args(std::vector<std::string>& args, const PipelineRequest& request,
                            std::string_view encoder);

// Every element goes to FFmpeg as one argument. The encoder is needed for "h264"/"h265" only;
// the probed source tells whether a copied video stream is H.265. The container is named
// ("-f"), so the output may be any file name.
std::vector<std::string> build_ffmpeg_args(const PipelineRequest& request, const std::filesystem::path& input,
                                           const std::filesystem::path& output,
                                           const std::optional<std::string>& encoder, const MediaInfo& source);

} // namespace brindlecast
