#pragma once

// Whether the chosen container can hold what a request would put in it, judged from the
// probed input before FFmpeg is started, so that a combination FFmpeg's muxer would refuse,
// or would write into a file common players refuse, ends in a sentence that says what to
// choose instead.

#include "../records.hpp"

#include <string>
#include <string_view>

namespace brindlecast {

// Looks at the streams the request keeps: the input's first video stream (cover art is no
// video) unless the video is left out, and its first audio stream unless the audio is.
Result<void> check_compatibility(const PipelineRequest& request, const MediaInfo& source);

// How people know a codec, from FFprobe's name ("hevc" gives "H.265", "pcm_s24le" "PCM") or
// a request's value ("pcm").
std::string codec_title(std::string_view codec);

} // namespace brindlecast
