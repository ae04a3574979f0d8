/*
 * Checks whether the streams a request keeps fit its container, using a constant table with one
 * row per container. check_compatibility finds the row, makes sure at least one stream would be
 * kept, then judges the video and after it the audio; the first refusal ends the check. Rows list
 * separately what may be copied and what may be encoded, and refusals are sentences built from the
 * row's own words and codec_title.
 */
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
// Matroska holds nearly anything, through its own codec names or the AVI and WAV tags; what
// FFmpeg's muxer still refuses is listed instead.
constexpr std::array<std::string_view, 7> mp4_video{"h264", "hevc", "av1", "vp9", "mpeg4", "mpeg2video", "mpeg1video"};
// The encode lists hold request values and the copy lists FFprobe's names: H.265 is "h265" here
// but "hevc" in mp4_video, and an entry in the other spelling would not match.
constexpr std::array<std::string_view, 3> mp4_video_encodes{"h264", "h265", "av1"};
constexpr std::array<std::string_view, 7> mp4_audio{"aac", "mp3", "mp2", "alac", "ac3", "eac3", "opus"};
constexpr std::array<std::string_view, 3> mp4_audio_encodes{"aac", "mp3", "alac"};
constexpr std::array<std::string_view, 4> mkv_video_refused{"rv10", "rv20", "rv30", "rv40"};
constexpr std::array<std::string_view, 4> mkv_video_encodes{"h264", "h265", "av1", "vp9"};
constexpr std::array<std::string_view, 3> mkv_audio_refused{"nellymoser", "pcm_dvd", "pcm_bluray"};
constexpr std::array<std::string_view, 7> mkv_audio_encodes{"aac", "mp3", "opus", "vorbis", "flac", "alac", "pcm"};
constexpr std::array<std::string_view, 3> webm_video{"vp8", "vp9", "av1"};
constexpr std::array<std::string_view, 2> webm_video_encodes{"vp9", "av1"};
// Serves as both copy and encode list, which works because both vocabularies spell these codecs
// alike. WAV needs its own wav_encodes, since a request says "pcm" where FFprobe says "pcm_s16le".
constexpr std::array<std::string_view, 2> webm_audio{"opus", "vorbis"};
constexpr std::array<std::string_view, 1> mp3_audio{"mp3"};
constexpr std::array<std::string_view, 2> m4a_audio{"aac", "alac"};
// codec_title reads this list too, so an entry added here also changes that codec's name in
// messages to plain "PCM".
constexpr std::array<std::string_view, 6> wav_audio{"pcm_s16le", "pcm_s24le", "pcm_s32le", "pcm_f32le", "pcm_f64le", "pcm_u8"};
constexpr std::array<std::string_view, 1> wav_encodes{"pcm"};
constexpr std::array<std::string_view, 1> flac_audio{"flac"};
constexpr std::array<std::string_view, 1> opus_audio{"opus"};
constexpr std::array<std::string_view, 2> ogg_audio{"vorbis", "opus"};

// What a container takes of one kind of stream, and the words that name it in its refusals.
struct StreamRules {
    Codecs copies; // FFprobe's names
    bool copies_all_but = false; // true: `copies` are the only ones it refuses
    std::string_view copies_named = "";
    std::string_view copy_advice = "";
    Codecs encodes = {}; // the request's own values; empty for video: an audio container
    std::string_view encodes_named = "";
    std::string_view encode_advice = "";
};

struct ContainerRules {
    std::string_view container;
    std::string_view title;
    // An audio container leaves this at {}: with no codecs listed and copies_all_but false, a
    // video stream is refused whether copied or encoded.
    StreamRules video;
    StreamRules audio;
};

// Rows are filled by position, so reordering the text fields of StreamRules would put sentences in
// the wrong place without a compile error. A new row needs the array's size raised.
constexpr std::array<ContainerRules, 9> containers{{
    {"mp4", "MP4",
     {mp4_video, false, "H.264, H.265, AV1, VP9, MPEG-4, MPEG-2 or MPEG-1", "Choose H.264, H.265 or AV1 to convert it.",
      mp4_video_encodes, "H.264, H.265 or AV1 video", "Choose H.264, H.265 or AV1, or choose MKV."},
     {mp4_audio, false, "AAC, MP3, MP2, ALAC, AC-3, E-AC-3 or Opus", "Choose AAC or MP3 to convert it.",
      mp4_audio_encodes, "AAC, MP3 or ALAC audio", "Choose AAC, MP3 or ALAC, or choose MKV."}},
    {"mkv", "MKV",
     {mkv_video_refused, true, "", "Choose H.264, H.265, AV1 or VP9 to convert it.", mkv_video_encodes},
     {mkv_audio_refused, true, "", "Choose FLAC, AAC or Opus to convert it.", mkv_audio_encodes}},
    {"webm", "WebM",
     {webm_video, false, "VP8, VP9 or AV1", "Choose VP9 or AV1 to convert it.", webm_video_encodes,
      "VP9 or AV1 video", "Choose VP9 or AV1, or choose MP4 or MKV."},
     {webm_audio, false, "Vorbis or Opus", "Choose Opus or Vorbis to convert it.", webm_audio, "Opus or Vorbis audio",
      "Choose Opus or Vorbis, or choose MKV."}},
    {"mp3", "MP3", {},
     {mp3_audio, false, "MP3", "Choose MP3 to convert it.", mp3_audio, "MP3 audio", "Choose MP3 for the audio."}},
    {"m4a", "M4A", {},
     {m4a_audio, false, "AAC or ALAC", "Choose AAC to convert it.", m4a_audio, "AAC or ALAC audio",
      "Choose AAC or ALAC for the audio."}},
    {"wav", "WAV", {},
     {wav_audio, false, "PCM", "Choose PCM (uncompressed) to convert it.", wav_encodes, "PCM (uncompressed) audio",
      "Choose PCM (uncompressed); most players refuse other audio in WAV."}},
    {"flac", "FLAC", {},
     {flac_audio, false, "FLAC", "Choose FLAC to convert it.", flac_audio, "FLAC audio", "Choose FLAC for the audio."}},
    {"opus", "Opus", {},
     {opus_audio, false, "Opus", "Choose Opus to convert it.", opus_audio, "Opus audio", "Choose Opus for the audio."}},
    {"ogg", "OGG", {},
     {ogg_audio, false, "Vorbis or Opus", "Choose Vorbis or Opus to convert it.", ogg_audio, "Vorbis or Opus audio",
      "Choose Vorbis or Opus for the audio."}},
}};

bool holds(Codecs codecs, std::string_view codec)
{
    return std::ranges::find(codecs, codec) != codecs.end();
}

// The flag turns the list's meaning round. For MKV video, "h264" is not listed, so false != true
// allows it, while "rv40" is listed and true != true refuses it. For MP4, "vp8" gives false !=
// false and is refused.
bool copies(const StreamRules& rules, std::string_view codec)
{
    return holds(rules.copies, codec) != rules.copies_all_but;
}

bool is_audio_container(const ContainerRules& rules)
{
    return rules.video.encodes.empty();
}

// A row that lists refusals names just the codec at hand, as in "MKV cannot hold a copy of RV40
// video."; a row that lists what it accepts also tells what would fit.
std::string cannot_copy(std::string_view title, const StreamRules& rules, std::string_view kind, std::string_view codec)
{
    std::string kind_text(kind);
    if (rules.copies_all_but) {
        return std::string(title) + " cannot hold a copy of " + codec_title(codec) + " " + kind_text + ". "
            + std::string(rules.copy_advice);
    }
    return std::string(title) + " can only copy " + std::string(rules.copies_named) + " " + kind_text + "; this file's "
        + kind_text + " is " + codec_title(codec) + ". " + std::string(rules.copy_advice);
}

// Fails only when nothing would be left to write; one kept stream is enough, even if the request
// also asks for one the source lacks.
Result<void> check_kept_streams(const PipelineRequest& request, const MediaInfo& source, const ContainerRules& rules)
{
    bool keeps_video = request.videoCodec != "none" && source.videoCodec;
    bool keeps_audio = request.audioCodec != "none" && source.audioCodec;
    if (keeps_video || keeps_audio)
        return {};
    if (!source.videoCodec && !source.audioCodec)
        return failure("This file has no audio or video to convert.");
    // Without audio at this point, the source has video and the request leaves it out. An audio
    // container cannot take that video, so the advice there is to change the container.
    if (!source.audioCodec) {
        return failure(is_audio_container(rules) ? "This file has no audio. Choose MP4 to keep its video."
                                                 : "This file has no audio. Choose a video option to keep its video.");
    }
    return failure("This file has no video. Choose an audio option to keep its audio.");
}

// A copy is judged by the probed codec, an encode by the request's value.
Result<void> check_stream(std::string_view title, const StreamRules& rules, std::string_view kind,
                          const std::string& chosen, const std::string& source_codec)
{
    if (chosen == "copy") {
        if (!copies(rules, source_codec))
            return failure(cannot_copy(title, rules, kind, source_codec));
        return {};
    }
    if (!holds(rules.encodes, chosen)) {
        return failure(std::string(title) + " files take " + std::string(rules.encodes_named) + ", not "
                       + codec_title(chosen) + ". " + std::string(rules.encode_advice));
    }
    return {};
}

} // namespace

// Takes FFprobe's names and request values alike, hence both "hevc" and "h265" in the table. An
// unknown name falls through to its upper-case form: "wmav2" becomes "WMAV2".
std::string codec_title(std::string_view codec)
{
    constexpr std::array<std::pair<std::string_view, std::string_view>, 24> titles{{
        {"h264", "H.264"}, {"hevc", "H.265"}, {"h265", "H.265"}, {"av1", "AV1"}, {"vp8", "VP8"}, {"vp9", "VP9"},
        {"mpeg4", "MPEG-4"}, {"mpeg2video", "MPEG-2"}, {"mpeg1video", "MPEG-1"}, {"mjpeg", "Motion JPEG"},
        {"prores", "ProRes"}, {"theora", "Theora"}, {"aac", "AAC"}, {"mp3", "MP3"}, {"mp2", "MP2"},
        {"opus", "Opus"}, {"vorbis", "Vorbis"}, {"flac", "FLAC"}, {"alac", "ALAC"}, {"ac3", "AC-3"},
        {"eac3", "E-AC-3"}, {"dts", "DTS"}, {"truehd", "TrueHD"},
        {"nellymoser", "Nellymoser"},
    }};
    // Comes before the prefix test, which would otherwise turn "pcm_s16le" into "PCM (pcm_s16le)".
    // The longer form is left for names such as "pcm_s16be", so that WAV's refusal does not say it
    // takes only PCM and the file has PCM.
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
    // The same condition as in check_kept_streams, and the two must stay in step. It also guards
    // the dereference of the optional codec; an encode asked for a stream the source lacks is
    // skipped, not refused.
    if (request.videoCodec != "none" && source.videoCodec) {
        if (auto video = check_stream(rules->title, rules->video, "video", request.videoCodec, *source.videoCodec); !video)
            return video;
    }
    if (request.audioCodec != "none" && source.audioCodec)
        return check_stream(rules->title, rules->audio, "audio", request.audioCodec, *source.audioCodec);
    return {};
}

} // namespace brindlecast
