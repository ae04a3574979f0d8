/*
 * Checks a request step by step and turns its two paths into absolute ones. The settings come
 * first, since they need no file access, then the input, the output folder and name, the
 * extension, the clash between the two paths, and last loudness and target size. Each step returns
 * at its first failure, so moving a step changes which message a request with several faults gets.
 * Later steps also build on earlier ones: the clash test compares paths that are already resolved.
 */
#include "validation.hpp"

#include "paths.hpp"
#include "target_size.hpp"
#include "text.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace brindlecast {

namespace fs = std::filesystem;

namespace {

// These names double as file extensions: extension_matches compares a lower-cased extension with
// them, so an entry must be in lower case and spelled like its extension.
constexpr std::array<std::string_view, 9> containers{"mp4", "mkv", "webm", "mp3", "m4a", "wav", "flac", "opus", "ogg"};
constexpr std::array<std::string_view, 6> video_codecs{"h264", "h265", "av1", "vp9", "copy", "none"};
constexpr std::array<std::string_view, 9> audio_codecs{"aac", "mp3", "opus", "vorbis", "flac", "alac", "pcm", "copy", "none"};
// A subset of `containers`. A new audio-only container belongs in both lists, or it would be
// accepted together with video.
constexpr std::array<std::string_view, 6> audio_containers{"mp3", "m4a", "wav", "flac", "opus", "ogg"};
constexpr std::array<std::uint32_t, 7> audio_bitrates{64, 96, 128, 160, 192, 256, 320};

template <typename T, std::size_t N, typename V>
bool is_one_of(const std::array<T, N>& values, const V& value)
{
    return std::ranges::find(values, value) != values.end();
}

// The rules on the settings alone, before the file system is looked at.
Result<void> check_settings(const PipelineRequest& request)
{
    if (request.jobId.empty() || request.jobId.size() > 100)
        return failure("Invalid job identifier.");
    if (request.quality > 51)
        return failure("Quality must be between 0 and 51.");
    if (request.height && (*request.height < 144 || *request.height > 4320))
        return failure("Height must be between 144 and 4320 pixels.");
    if (!is_one_of(containers, request.container))
        return failure("Unsupported output container.");
    if (!is_one_of(video_codecs, request.videoCodec))
        return failure("Unsupported video codec.");
    if (!is_one_of(audio_codecs, request.audioCodec))
        return failure("Unsupported audio codec.");
    if (request.audioBitrate && !is_one_of(audio_bitrates, *request.audioBitrate))
        return failure("Unsupported audio bitrate.");
    // Even "copy" is refused here; an audio container needs exactly "none".
    if (is_one_of(audio_containers, request.container) && request.videoCodec != "none")
        return failure("Audio containers cannot include video.");
    if (request.videoCodec == "none" && request.audioCodec == "none")
        return failure("The pipeline must include audio or video.");
    return {};
}

// The loudness and target-size rules, after every other rule.
Result<void> check_loudness_and_size(const PipelineRequest& request)
{
    // Both ends are allowed: -31 and -5 pass.
    if (request.loudness && (*request.loudness < -31 || *request.loudness > -5))
        return failure("Loudness must be between -31 and -5 LUFS.");
    if (request.loudness && (request.audioCodec == "copy" || request.audioCodec == "none"))
        return failure("Loudness can only be set when the audio is converted.");
    if (request.targetSizeMB && (*request.targetSizeMB < 1 || *request.targetSizeMB > 100000))
        return failure("Target size must be between 1 and 100000 MB.");
    bool lossy_audio = is_lossy_audio(request.audioCodec);
    // The size is met by setting one stream's bitrate, so one must be adjustable. "flac" with
    // "h264" passes because the video can give way; "flac" with "none" does not.
    if (request.targetSizeMB && (request.videoCodec == "copy" || (request.videoCodec == "none" && !lossy_audio)))
        return failure("A target size needs a video or lossy audio encoder.");
    return {};
}

// A NUL byte ends a path for the system, which would resolve, test or write a shorter path
// than the one given; no real name holds one.
bool holds_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

// Works only for a path that exists, and follows its links. The reason for a failure is dropped,
// so callers choose their own message.
std::optional<fs::path> canonical(const std::string& path)
{
    if (holds_nul(path))
        return std::nullopt;
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error)
        return std::nullopt;
    return resolved;
}

Result<fs::path> canonical_input(const std::string& input_path)
{
    auto input = canonical(input_path);
    if (!input)
        return failure("The input file could not be opened.");
    std::error_code error;
    // Links are already resolved, so this tests the real target. A folder or device is refused,
    // and a failed query counts as false and ends in the same message.
    if (!fs::is_regular_file(*input, error))
        return failure("The input path is not a file.");
    return *input;
}

constexpr char const* folder_not_opened = "The output folder could not be opened.";
constexpr char const* folder_not_created = "The output folder could not be created.";

// The nearest folder on the written path that exists, resolved, joined with the folders
// below it that do not exist yet, which must be plain names: a job creates those. A path
// that runs through a file, or a "." or ".." among the missing names, creates nothing.
Result<fs::path> folder_to_make(const std::string& written)
{
    if (holds_nul(written))
        return failure(folder_not_opened);
    std::vector<std::string> missing;
    std::string existing = written;
    // Strips one name per turn until the rest exists. For "/media/out/a" with only "/media" there,
    // `missing` collects "a", then "out"; if "/media" is a link to "/disk", the result is
    // "/disk/out/a".
    for (;;) {
        std::error_code error;
        fs::path resolved = fs::canonical(existing, error);
        if (!error) {
            if (!fs::is_directory(resolved, error))
                return failure(folder_not_created);
            // The names were collected from the innermost outwards, so they are joined in reverse.
            for (auto name = missing.rbegin(); name != missing.rend(); ++name)
                resolved /= *name;
            return resolved;
        }
        // A file sits in the middle of the path, so no folder could be made below it, however many
        // names are stripped.
        if (error == std::errc::not_a_directory)
            return failure(folder_not_created);
        // Only a missing path lets the walk go on. After another error, such as denied access, it
        // is unknown whether the folder exists.
        if (error != std::errc::no_such_file_or_directory)
            return failure(folder_not_opened);
        PathParts parts = split_path(existing);
        if (!parts.parent)
            return failure(folder_not_opened);
        // A "." joined on later would stay in a path that is meant to be fully resolved.
        if (!parts.file_name || *parts.file_name == ".")
            return failure(folder_not_created);
        missing.push_back(std::move(*parts.file_name));
        // A relative path's first folder lies in the current one.
        existing = parts.parent->empty() ? "." : std::move(*parts.parent);
    }
}

Result<fs::path> resolved_output(const std::string& output_path, bool make_folders)
{
    PathParts parts = split_path(output_path);
    if (!parts.parent)
        return failure("The output path has no parent folder.");
    // Starts out as a failure, so that without `make_folders` a folder that cannot be resolved
    // keeps this message.
    Result<fs::path> folder = failure(folder_not_opened);
    if (make_folders)
        folder = folder_to_make(*parts.parent);
    else if (auto resolved = canonical(*parts.parent))
        folder = *resolved;
    if (!folder)
        return failure(folder.error());
    if (!parts.file_name || holds_nul(*parts.file_name))
        return failure("The output filename is invalid.");
    // The name is joined as written and not resolved, because the output need not exist yet.
    return *folder / *parts.file_name;
}

// "Clip.MP4" matches "mp4". A name without an extension, or with one that is not valid UTF-8,
// matches nothing.
bool extension_matches(const fs::path& output, std::string_view container)
{
    std::string file_name = output.filename().native();
    auto extension = split_extension(file_name).extension;
    if (!extension)
        return false;
    auto lowered = lower_case(*extension);
    return lowered && *lowered == container;
}

} // namespace

Result<JobPaths> validate_request(const PipelineRequest& request)
{
    if (auto settings = check_settings(request); !settings)
        return failure(settings.error());
    auto input = canonical_input(request.inputPath);
    if (!input)
        return failure(input.error());
    auto output = resolved_output(request.outputPath, request.makeFolders);
    if (!output)
        return failure(output.error());
    if (!extension_matches(*output, request.container))
        return failure("The output extension must match its container.");
    // Both folders have their links resolved by now, so an output that reaches the input's folder
    // through a link or ".." is still caught when the file names are equal.
    if (*output == *input)
        return failure("The output must not overwrite the input file.");
    // Runs after check_settings, so the codec names it compares are known to come from the
    // supported lists.
    if (auto sized = check_loudness_and_size(request); !sized)
        return failure(sized.error());
    return JobPaths{std::move(*input), std::move(*output)};
}

} // namespace brindlecast
