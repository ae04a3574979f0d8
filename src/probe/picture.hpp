#pragma once

#include "media_file.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace brindlecast::probe {

// What a picture must fit: the box in display pixels (never enlarged into it) and its most bytes.
struct PictureLimits {
    int width = 0;
    int height = 0;
    std::size_t bytes = 0;
};

// A JPEG of the file's first video stream (cover pictures passed over) at the first frame
// from `seconds` in, shown upright; without such a stream, of its first cover picture.
// nullopt when there is neither, nothing decodes, or no quality fits the limits.
std::optional<std::string> picture_jpeg(AVFormatContext& context, double seconds, const PictureLimits& limits);

} // namespace brindlecast::probe
