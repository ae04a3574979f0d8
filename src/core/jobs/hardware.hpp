#pragma once

// Which hardware video encoders work on this computer. FFmpeg builds list encoders whether
// or not the hardware behind them exists, so a listed one only counts once a tiny test
// encode with the arguments a job would give it has succeeded.

#include "arguments.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecast {

// Every hardware encoder a job may use, in order of preference.
inline constexpr std::string_view hardware_encoder_candidates[] = {
    "h264_videotoolbox", "hevc_videotoolbox", "h264_nvenc", "hevc_nvenc", "av1_nvenc",
    "h264_vaapi",        "hevc_vaapi",        "vp9_vaapi",  "av1_vaapi",  "h264_qsv",
    "hevc_qsv",          "vp9_qsv",           "av1_qsv",
};

// A test encode that has not ended by then is killed and counts as failed.
inline constexpr std::chrono::milliseconds test_encode_limit{10000};

// The request's video codec ("h264", "h265", "av1" or "vp9") that a candidate encodes.
std::string_view video_codec_of(std::string_view hardware_encoder);

// The DRM render nodes in `folder` ("renderD128" and up) as full paths, in number order.
std::vector<std::string> render_nodes(const std::filesystem::path& folder);

// Runs the test encode of every candidate the encoder list names as a whole word, all at
// once, each with standard input on the null device and killed after `limit`. A VAAPI
// candidate tries the render nodes one after another and keeps the first that works; with
// none it is not usable. Gives the candidates that passed, in candidate order. Blocking.
std::vector<VideoEncoder> test_hardware_encoders(const std::string& ffmpeg, std::string_view encoder_list,
                                                 const std::vector<std::string>& nodes,
                                                 std::chrono::milliseconds limit = test_encode_limit);

// test_hardware_encoders with this machine's render nodes, remembered per identity of the
// FFmpeg file the program name launches (see settled_identity()): an unchanged file is
// tested once, and callers meeting a test still running wait for its result. A file that is
// replaced or rewritten is tested again. Safe to call from any thread; blocking.
std::vector<VideoEncoder> usable_hardware_encoders(const std::string& ffmpeg, std::string_view encoder_list);

} // namespace brindlecast
