/*
 * Turns a target size and a duration into an average bitrate: the aimed share of the target, less
 * the bytes already spoken for, spread over the seconds. fitting_kbps gives the rate to start
 * with, or a refusal naming the smallest size that works; corrected_kbps rescales a rate from the
 * size a run really wrote. Both take the fixed bytes as one sum, for which container_overhead and
 * reported_audio_bytes can supply parts. Nothing is kept between calls, and each division by the
 * duration relies on it being positive.
 */
#include "target_size.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace brindlecast {

namespace {

struct AudioRange {
    std::string_view codec;
    std::uint32_t highest_kbps;
};

// Higher than these, the encoders add bits no one hears.
constexpr std::array<AudioRange, 4> lossy_audio{{{"aac", 320}, {"mp3", 320}, {"opus", 256}, {"vorbis", 320}}};

constexpr std::array<std::string_view, 3> two_pass_encoders{"libx264", "libx265", "libvpx-vp9"};

// A fixed part for headers and indexes, and a part per second for each stream's packet
// entries (a frame or audio packet costs the container a dozen bytes or so).
constexpr std::uint64_t overhead_base = 16384;
constexpr double overhead_per_video_second = 600;
constexpr double overhead_per_audio_second = 400;

double stream_bytes_for(std::uint32_t kbps, double duration)
{
    return kbps * 1000.0 / 8 * duration;
}

std::uint32_t kbps_for(double stream_bytes, double duration)
{
    // Clamped before the cast, because converting a negative or too large double to 32 bits is
    // undefined; fixed bytes above the aim thus give 0. For example, 9500000 bytes over 60 s are
    // 1266.67, so 1266 kbit/s.
    return static_cast<std::uint32_t>(std::clamp(std::floor(stream_bytes * 8 / duration / 1000), 0.0, 4e9));
}

double aimed_bytes(const SizeGoal& goal)
{
    return static_cast<double>(goal.target_bytes) * goal.aim;
}

} // namespace

bool is_lossy_audio(std::string_view audio_codec)
{
    return std::ranges::find(lossy_audio, audio_codec, &AudioRange::codec) != lossy_audio.end();
}

std::uint32_t highest_audio_kbps(std::string_view audio_codec)
{
    auto range = std::ranges::find(lossy_audio, audio_codec, &AudioRange::codec);
    // A codec outside the table gets the lowest rate, so "flac" gives 32.
    return range == lossy_audio.end() ? lowest_audio_kbps : range->highest_kbps;
}

bool encodes_in_two_passes(std::string_view encoder)
{
    return std::ranges::find(two_pass_encoders, encoder) != two_pass_encoders.end();
}

std::uint64_t container_overhead(double duration_seconds, bool has_video, bool has_audio)
{
    double per_second = (has_video ? overhead_per_video_second : 0) + (has_audio ? overhead_per_audio_second : 0);
    return overhead_base + static_cast<std::uint64_t>(std::ceil(per_second * duration_seconds));
}

Result<std::uint32_t> fitting_kbps(const SizeGoal& goal, std::uint64_t fixed_bytes, std::uint32_t lowest,
                                   std::uint32_t highest)
{
    std::uint32_t kbps = kbps_for(aimed_bytes(goal) - static_cast<double>(fixed_bytes), goal.duration_seconds);
    if (kbps >= lowest)
        return std::min(kbps, highest);
    // With lowest 100, 600 s, 376384 fixed bytes and an aim of 0.95, this is (7500000 + 376384) /
    // 0.95, about 8290931 bytes, so the search starts at 9 MB.
    double needed = (stream_bytes_for(lowest, goal.duration_seconds) + static_cast<double>(fixed_bytes)) / goal.aim;
    auto megabytes = static_cast<std::uint64_t>(std::ceil(needed / bytes_per_megabyte));
    // Each candidate goes through the same rounding as the check above, so the size named in the
    // message is one that passes when it is asked for.
    for (SizeGoal larger = goal;; ++megabytes) {
        larger.target_bytes = megabytes * bytes_per_megabyte;
        if (kbps_for(aimed_bytes(larger) - static_cast<double>(fixed_bytes), goal.duration_seconds) >= lowest)
            break;
    }
    return failure("The target size is too small for this file: choose at least " + std::to_string(megabytes) + " MB.");
}

std::uint32_t corrected_kbps(const SizeGoal& goal, std::uint32_t kbps, std::uint64_t fixed_bytes,
                             std::uint64_t written_bytes, std::uint32_t highest)
{
    double wanted = aimed_bytes(goal) - static_cast<double>(fixed_bytes);
    double reached = static_cast<double>(written_bytes) - static_cast<double>(fixed_bytes);
    // Where no proportion can be formed, the rate is halved. Otherwise 9.5 million wanted against
    // 10 million reached gives 0.95, lowered to 0.9215, and 1000 kbit/s becomes 921.
    double scale = reached > 0 && wanted > 0 ? wanted / reached : 0.5;
    // Lowered a little below the straight proportion: an encoder given less tends to overshoot more.
    if (scale < 1)
        scale *= 0.97;
    return static_cast<std::uint32_t>(std::clamp(std::floor(kbps * scale), 1.0, static_cast<double>(highest)));
}

std::optional<std::uint64_t> reported_audio_bytes(std::string_view log)
{
    constexpr std::string_view marker = " audio:";
    std::size_t at = log.rfind(marker);
    // The last match counts, and "video:" must come somewhere before it.
    if (at == std::string_view::npos || log.rfind("video:", at) == std::string_view::npos)
        return std::nullopt;
    const char* digits = log.data() + at + marker.size();
    std::uint64_t kilobytes = 0;
    auto [end, error] = std::from_chars(digits, log.data() + log.size(), kilobytes);
    // A value without digits or with another unit gives nothing rather than a wrong size; "469kB"
    // gives 480256.
    if (error != std::errc() || end == digits || !std::string_view(end, log.data() + log.size()).starts_with("kB"))
        return std::nullopt;
    return kilobytes * 1024; // FFmpeg's kB are 1024 bytes
}

} // namespace brindlecast
