#pragma once

// The records that cross the page/core bridge, how the core writes them as JSON,
// and how it reads a call's arguments.

#include "result.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecast {

struct EngineInfo {
    std::string ffmpegVersion;
    std::string ffprobeVersion;
    std::vector<std::string> hardwareEncoders;
    std::uint32_t cores = 1; // the processors this process may run on
};

struct MediaInfo {
    double durationSeconds = 0;
    std::string formatName;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> videoCodec;
    std::optional<std::string> audioCodec;
    // Initialised here so that a record written with only the fields above stays complete.
    std::optional<double> frameRate {}; // of the video stream, to three decimals
    std::optional<std::uint32_t> audioChannels {};
    std::optional<std::uint32_t> audioSampleRate {}; // Hz
    std::optional<std::uint64_t> bitRate {};          // the whole file's, bit/s
    std::uint64_t sizeBytes = 0;
};

// The reply of thumbnail: a JPEG as a data URL, or none when the file has no usable picture.
struct Thumbnail {
    std::optional<std::string> dataUrl;
};

struct PipelineRequest {
    std::string jobId;
    std::string inputPath;
    std::string outputPath;
    std::string container;
    std::string videoCodec;
    std::string audioCodec;
    std::optional<std::uint32_t> height;
    std::uint8_t quality = 0;
    bool removeMetadata = false;
    bool allowHardware = true; // false: a person asked for the software encoder
    bool makeFolders = false;  // create the output's missing folders as the job starts
    bool keepDates = false;    // give the output the input's modification time
    std::optional<std::uint32_t> audioBitrate = {};  // kbit/s; empty: the audio encoder's own default
    std::optional<std::int32_t> loudness = {};      // integrated loudness to reach, in LUFS
    std::optional<std::uint32_t> targetSizeMB = {}; // the size to fit in, in megabytes of 1,000,000 bytes
};

// The reply of collect_media.
struct MediaCollection {
    std::vector<std::string> files; // absolute paths, each listed once, in the order found
    std::size_t skipped = 0;        // given paths, folders and names that could not be read
    // Per file, the folder it was found in relative to the parent of the folder given, "/"-
    // joined: "Album", "Album/CD 2"; "" for a file given itself.
    std::vector<std::string> relativeFolders;
};

struct ProgressEvent {
    std::string jobId;
    double progress = 0;
    double outTimeSeconds = 0;
};

// Compact JSON, every key in table order, absent optionals as null, non-finite numbers as null.
std::string to_json(const EngineInfo&);
std::string to_json(const MediaInfo&);
std::string to_json(const ProgressEvent&);
std::string to_json(const MediaCollection&);
std::string to_json(const Thumbnail&); // null without a picture
std::string to_json_string(std::string_view text);

// Argument reading. Failures read "invalid args `<key>` for command `<command>`: <reason>".
Result<std::string> read_text_argument(const nlohmann::json& args, std::string_view key, std::string_view command);
// A non-empty array of strings.
Result<std::vector<std::string>> read_text_list_argument(const nlohmann::json& args, std::string_view key,
                                                         std::string_view command);
Result<PipelineRequest> read_request_argument(const nlohmann::json& args, std::string_view command);

} // namespace brindlecast
