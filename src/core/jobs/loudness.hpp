#pragma once

// Even loudness in two passes: the first measures the input's loudness with FFmpeg's
// loudnorm filter, the second applies the audio filter that brings it to the target.

#include "../result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecast {

// The highest true peak a normalized output may have, in dBTP. A lossy encoder's output peaks
// up to a decibel above its input (MP3 on noisy sound most), so its input gets more room.
inline constexpr double loudness_peak_ceiling = -1;
inline constexpr double lossy_loudness_peak_ceiling = -2;

// What the measuring pass found, in LUFS, dBTP and LU; the integrated loudness is nothing
// for an input too quiet to measure (silence).
struct LoudnessMeasure {
    std::optional<double> integrated;
    double true_peak = 0;
    double range = 0;
    double threshold = 0;
    double offset = 0;
    std::uint32_t sample_rate = 0; // of the measured stream
};

// The measuring pass: the input's first audio stream through loudnorm with this target,
// printing its summary, into FFmpeg's null output.
std::vector<std::string> build_loudness_measure_args(const std::filesystem::path& input, int target_lufs);

// Reads the summary and the measured stream's sample rate from the measuring pass's
// standard error; "The loudness of this file could not be measured." when either is missing.
Result<LoudnessMeasure> read_loudness_measure(std::string_view log);

// The filter for the converted audio: one linear gain when that reaches the target without
// the true peak going above the ceiling, else loudnorm's dynamic mode to the target with
// that ceiling, resampled back to the source's rate. Nothing for a silent input.
std::optional<std::string> loudness_filter(const LoudnessMeasure& measure, int target_lufs,
                                           double peak_ceiling = loudness_peak_ceiling);

} // namespace brindlecast
