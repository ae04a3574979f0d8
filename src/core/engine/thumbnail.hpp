#pragma once

#include "../records.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindlecast {

// The picture of a file's row: at most this size with its shape kept (never enlarged), as a
// data URL of at most thumbnail_url_limit characters.
inline constexpr std::uint32_t thumbnail_width = 160;
inline constexpr std::uint32_t thumbnail_height = 90;
inline constexpr std::size_t thumbnail_url_limit = 16 * 1024;

// A JPEG of the file: for a video a frame a tenth of the way in (at most 30 s in; its first
// frame when none comes from there), else its cover picture. No dataUrl when there is no usable picture: no video and no cover, or a
// file that cannot be read or decoded. Made by the probe helper (see ask_probe_helper()),
// else by FFmpeg. Fails only for a path that is no regular file ("The selected input file
// no longer exists.") and, without a helper, when FFmpeg cannot be found or launched. An
// unchanged file is not decoded again (see ask_tool()). Blocking; any thread.
Result<Thumbnail> make_thumbnail(const std::string& path);

// Where the frame of a video is taken, in seconds.
double thumbnail_time(double duration_seconds);

// "data:image/jpeg;base64,..." of the bytes.
std::string jpeg_data_url(std::string_view jpeg);

} // namespace brindlecast
