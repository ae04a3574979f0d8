#pragma once

// A file that fits: the average bitrate that brings a file of known duration to a target
// size, and what the encoders need for it.

#include "../result.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace brindlecast {

inline constexpr std::uint64_t bytes_per_megabyte = 1000000;

// The smallest average bitrates a target size may leave, in kbit/s.
inline constexpr std::uint32_t lowest_video_kbps = 100;
inline constexpr std::uint32_t lowest_audio_kbps = 32;

// Whether the request's audio codec is encoded lossily, at a bitrate that can be set.
bool is_lossy_audio(std::string_view audio_codec);

// The highest average bitrate worth giving the codec's encoder, in kbit/s.
std::uint32_t highest_audio_kbps(std::string_view audio_codec);

// Whether the video encoder reaches a bitrate in two passes, the first one writing statistics.
bool encodes_in_two_passes(std::string_view encoder);

struct SizeGoal {
    std::uint64_t target_bytes;
    double duration_seconds; // positive
    // The share of the target aimed at: the room left for the encoder's own error.
    double aim;
};

// What the container adds to the streams' own bytes, estimated generously.
std::uint64_t container_overhead(double duration_seconds, bool has_video, bool has_audio);

// The whole kbit/s that the one rate-controlled stream may take when `fixed_bytes` (the
// container, streams of a given size) come besides it, at most `highest`. Below `lowest`:
// "The target size is too small for this file: choose at least N MB." with the smallest
// whole N that leaves `lowest`.
Result<std::uint32_t> fitting_kbps(const SizeGoal& goal, std::uint64_t fixed_bytes, std::uint32_t lowest,
                                   std::uint32_t highest);

// The share of the target that a finished file must reach, unless the encoder's highest
// setting gives less.
inline constexpr double least_share_of_target = 0.85;

// The bitrate for a stream that came out `written_bytes` large in all at `kbps`, scaled so
// that the file lands at the aim; from 1 to `highest`.
std::uint32_t corrected_kbps(const SizeGoal& goal, std::uint32_t kbps, std::uint64_t fixed_bytes,
                             std::uint64_t written_bytes, std::uint32_t highest);

// The audio bytes FFmpeg reports in its closing summary ("audio:469kB") of a run.
std::optional<std::uint64_t> reported_audio_bytes(std::string_view log);

} // namespace brindlecast
