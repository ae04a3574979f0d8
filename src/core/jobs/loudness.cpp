#include "loudness.hpp"

#include "../engine/media_probe.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace brindlecast {

namespace {

constexpr char const* not_measured = "The loudness of this file could not be measured.";

// FFmpeg's filter options take numbers with a dot whatever the locale.
std::string decimal(double value)
{
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    return std::string(buffer, end);
}

std::string loudnorm_targets(int target_lufs, double range, double peak_ceiling)
{
    return "loudnorm=I=" + std::to_string(target_lufs) + ":TP=" + decimal(peak_ceiling) + ":LRA=" + decimal(range);
}

// loudnorm prints its summary as a JSON object of decimal texts, after a line naming it.
std::optional<nlohmann::json> loudnorm_summary(std::string_view log)
{
    std::size_t named = log.rfind("[Parsed_loudnorm_");
    if (named == std::string_view::npos)
        return std::nullopt;
    std::size_t open = log.find('{', named);
    std::size_t close = log.find('}', open);
    if (open == std::string_view::npos || close == std::string_view::npos)
        return std::nullopt;
    auto summary = nlohmann::json::parse(log.substr(open, close - open + 1), nullptr, false);
    if (!summary.is_object())
        return std::nullopt;
    return summary;
}

std::optional<double> summary_value(const nlohmann::json& summary, const char* key)
{
    auto value = summary.find(key);
    if (value == summary.end() || !value->is_string())
        return std::nullopt;
    return read_decimal(value->get_ref<const std::string&>());
}

// "  Stream #0:1(und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, stereo, ..." of the
// input: the first audio stream, which is the one measured.
std::optional<std::uint32_t> input_sample_rate(std::string_view log)
{
    std::size_t output = log.find("\nOutput #0");
    for (std::size_t at = log.find("Stream #0:"); at < output; at = log.find("Stream #0:", at + 1)) {
        std::string_view line = log.substr(at, log.find('\n', at) - at);
        if (line.find(": Audio: ") == std::string_view::npos)
            continue;
        std::size_t hertz = line.find(" Hz");
        if (hertz == std::string_view::npos)
            return std::nullopt;
        std::size_t digits = line.find_last_not_of("0123456789", hertz - 1) + 1;
        std::uint32_t rate = 0;
        auto [end, error] = std::from_chars(line.data() + digits, line.data() + hertz, rate);
        if (error != std::errc() || end != line.data() + hertz || rate == 0)
            return std::nullopt;
        return rate;
    }
    return std::nullopt;
}

} // namespace

std::vector<std::string> build_loudness_measure_args(const std::filesystem::path& input, int target_lufs)
{
    return {"-hide_banner", "-i", input.native(), "-progress", "pipe:2", "-nostats", "-map", "0:a:0",
            "-af", loudnorm_targets(target_lufs, 7, loudness_peak_ceiling) + ":print_format=json", "-f", "null", "-"};
}

Result<LoudnessMeasure> read_loudness_measure(std::string_view log)
{
    auto summary = loudnorm_summary(log);
    auto sample_rate = input_sample_rate(log);
    if (!summary || !sample_rate)
        return failure(not_measured);
    LoudnessMeasure measure;
    measure.integrated = summary_value(*summary, "input_i"); // "-inf" for silence
    auto peak = summary_value(*summary, "input_tp");
    auto range = summary_value(*summary, "input_lra");
    auto threshold = summary_value(*summary, "input_thresh");
    auto offset = summary_value(*summary, "target_offset");
    if (measure.integrated && (!peak || !range || !threshold || !offset))
        return failure(not_measured);
    measure.true_peak = peak.value_or(0);
    measure.range = range.value_or(0);
    measure.threshold = threshold.value_or(0);
    measure.offset = offset.value_or(0);
    measure.sample_rate = *sample_rate;
    return measure;
}

std::optional<std::string> loudness_filter(const LoudnessMeasure& measure, int target_lufs, double peak_ceiling)
{
    // EBU R128's absolute gate: quieter than this is silence, which no gain normalizes.
    if (!measure.integrated || *measure.integrated <= -70)
        return std::nullopt;
    double gain = target_lufs - *measure.integrated;
    if (measure.true_peak + gain <= peak_ceiling)
        return "volume=" + decimal(gain) + "dB";
    // The dynamic mode keeps the measured range rather than squeeze it. It works at 192 kHz;
    // asking for the source's rate lets FFmpeg resample whatever the channel layout.
    return loudnorm_targets(target_lufs, std::clamp(measure.range, 7.0, 50.0), peak_ceiling) + ":measured_I="
        + decimal(*measure.integrated) + ":measured_TP=" + decimal(measure.true_peak) + ":measured_LRA="
        + decimal(measure.range) + ":measured_thresh=" + decimal(measure.threshold) + ":offset="
        + decimal(measure.offset) + ":linear=false:print_format=none,aformat=sample_rates=" + std::to_string(measure.sample_rate);
}

} // namespace brindlecast
