#include "compatibility.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace brindlecast {

namespace {

using Codecs = std::span<const std::string_view>;

// What each container's FFmpeg muxer accepts without "-strict", narrowed to what common
// players open: MP4 refuses VP8, Theora, ProRes or PCM; MJPEG, PNG and Vorbis in MP4 are
// written but rarely play; WAV would take AAC or MP3, which next to no player reads.
constexpr std::array<std::string_view, 7> mp4_video{"h264", "hevc", "av1", "vp9", "mpeg4", "mpeg2video", "mpeg1video"};
constexpr std::array<std::string_view, 7> mp4_audio{"aac", "mp3", "mp2", "alac", "ac3", "eac3", "opus"};
constexpr std::array<std::string_view, 2> mp4_encodes{"aac", "mp3"};
constexpr std::array<std::string_view, 3> webm_video{"vp8", "vp9", "av1"};
constexpr std::array<std::string_view, 2> webm_audio{"opus", "vorbis"};
constexpr std::array<std::string_view, 1> mp3_audio{"mp3"};
constexpr std::array<std::string_view, 2> m4a_audio{"aac", "alac"};
constexpr std::array<std::string_view, 1> m4a_encodes{"aac"};
constexpr std::array<std::string_view, 6> wav_audio{"pcm_s16le", "pcm_s24le", "pcm_s32le", "pcm_f32le", "pcm_f64le", "pcm_u8"};
constexpr std::array<std::string_view, 1> wav_encodes{"pcm"};

// One container's rules, and the words that name them in its refusals.
struct ContainerRules {
    std::string_view container;
    std::string_view title;
    Codecs video_copies; // empty: an audio container
    std::string_view video_copies_named;
    std::string_view video_advice;
    Codecs audio_copies;
    std::string_view audio_copies_named;
    std::string_view audio_copy_advice;
    Codecs audio_encodes; // the request's own values
    std::string_view audio_encodes_named;
    std::string_view audio_encode_advice;
};

constexpr std::array<ContainerRules, 5> containers{{
    {"mp4", "MP4", mp4_video, "H.264, H.265, AV1, VP9, MPEG-4, MPEG-2 or MPEG-1", "Choose H.264 or H.265 to convert it.",
     mp4_audio, "AAC, MP3, MP2, ALAC, AC-3, E-AC-3 or Opus", "Choose AAC or MP3 to convert it.", mp4_encodes,
     "AAC or MP3 audio", "Choose AAC or MP3."},
    {"webm", "WebM", webm_video, "VP8, VP9 or AV1", "Choose MP4, or convert the video.", webm_audio,
     "Vorbis or Opus", "Choose MP4, or choose No audio.", {}, "Opus or Vorbis audio",
     "Choose MP4, or copy Opus or Vorbis audio."},
    {"mp3", "MP3", {}, "", "", mp3_audio, "MP3", "Choose MP3 to convert it.", mp3_audio, "MP3 audio",
     "Choose MP3 for the audio."},
    {"m4a", "M4A", {}, "", "", m4a_audio, "AAC or ALAC", "Choose AAC to convert it.", m4a_encodes, "AAC audio",
     "Choose AAC for the audio."},
    {"wav", "WAV", {}, "", "", wav_audio, "PCM", "Choose PCM (uncompressed) to convert it.", wav_encodes,
     "PCM (uncompressed) audio", "Choose PCM (uncompressed); most players refuse other audio in WAV."},
}};

bool holds(Codecs codecs, std::string_view codec)
{
    return std::ranges::find(codecs, codec) != codecs.end();
}

std::string cannot_copy(std::string_view title, std::string_view named, std::string_view kind, std::string_view codec,
                        std::string_view advice)
{
    return std::string(title) + " can only copy " + std::string(named) + " " + std::string(kind) + "; this file's "
        + std::string(kind) + " is " + codec_title(codec) + ". " + std::string(advice);
}

Result<void> check_kept_streams(const PipelineRequest& request, const MediaInfo& source, const ContainerRules& rules)
{
    bool keeps_video = request.videoCodec != "none" && source.videoCodec;
    bool keeps_audio = request.audioCodec != "none" && source.audioCodec;
    if (keeps_video || keeps_audio)
        return {};
    if (!source.videoCodec && !source.audioCodec)
        return failure("This file has no audio or video to convert.");
    if (!source.audioCodec) {
        return failure(rules.video_copies.empty() ? "This file has no audio. Choose MP4 to keep its video."
                                                  : "This file has no audio. Choose a video option to keep its video.");
    }
    return failure("This file has no video. Choose an audio option to keep its audio.");
}

Result<void> check_video(const PipelineRequest& request, const std::string& codec, const ContainerRules& rules)
{
    // Only a copy is judged here: the encoders' containers are settled by the request checks.
    if (request.videoCodec == "copy" && !holds(rules.video_copies, codec))
        return failure(cannot_copy(rules.title, rules.video_copies_named, "video", codec, rules.video_advice));
    return {};
}

Result<void> check_audio(const PipelineRequest& request, const std::string& codec, const ContainerRules& rules)
{
    if (request.audioCodec == "copy") {
        if (!holds(rules.audio_copies, codec))
            return failure(cannot_copy(rules.title, rules.audio_copies_named, "audio", codec, rules.audio_copy_advice));
        return {};
    }
    if (!holds(rules.audio_encodes, request.audioCodec)) {
        return failure(std::string(rules.title) + " files take " + std::string(rules.audio_encodes_named) + ", not "
                       + codec_title(request.audioCodec) + ". " + std::string(rules.audio_encode_advice));
    }
    return {};
}

} // namespace

std::string codec_title(std::string_view codec)
{
    constexpr std::array<std::pair<std::string_view, std::string_view>, 22> titles{{
        {"h264", "H.264"}, {"hevc", "H.265"}, {"av1", "AV1"}, {"vp8", "VP8"}, {"vp9", "VP9"},
        {"mpeg4", "MPEG-4"}, {"mpeg2video", "MPEG-2"}, {"mpeg1video", "MPEG-1"}, {"mjpeg", "Motion JPEG"},
        {"prores", "ProRes"}, {"theora", "Theora"}, {"aac", "AAC"}, {"mp3", "MP3"}, {"mp2", "MP2"},
        {"opus", "Opus"}, {"vorbis", "Vorbis"}, {"flac", "FLAC"}, {"alac", "ALAC"}, {"ac3", "AC-3"},
        {"eac3", "E-AC-3"}, {"dts", "DTS"}, {"truehd", "TrueHD"},
    }};
    if (codec == "pcm" || holds(wav_audio, codec))
        return "PCM";
    if (codec.starts_with("pcm_")) // big-endian, A-law and the like: WAV refuses these or players do
        return "PCM (" + std::string(codec) + ")";
    for (auto [name, title] : titles) {
        if (name == codec)
            return std::string(title);
    }
    std::string upper(codec);
    std::ranges::transform(upper, upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
    return upper;
}

Result<void> check_compatibility(const PipelineRequest& request, const MediaInfo& source)
{
    auto rules = std::ranges::find(containers, request.container, &ContainerRules::container);
    if (rules == containers.end())
        return failure("Unsupported output container.");
    if (auto kept = check_kept_streams(request, source, *rules); !kept)
        return kept;
    if (request.videoCodec != "none" && source.videoCodec) {
        if (auto video = check_video(request, *source.videoCodec, *rules); !video)
            return video;
    }
    if (request.audioCodec != "none" && source.audioCodec)
        return check_audio(request, *source.audioCodec, *rules);
    return {};
}

} // namespace brindlecast
