// What each container can hold, through the bridge tool with the real FFmpeg: every choice
// either gives a file whose streams FFprobe reads as expected, or is refused with its
// sentence before any conversion is launched.

#include "engine/locator.hpp"
#include "process.hpp"
#include "support.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace brindlecast {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::BridgeSession;
using test::TempDir;

// Half-second clips from FFmpeg's own sources: sine tones, testsrc2 pictures, an MJPEG cover.
class CompatibilityTable : public testing::Test {
protected:
    // GoogleTest calls this once, before the first test of the suite, so the slow encodes are not
    // repeated. The tests share these clips as inputs and write their results into folders of
    // their own.
    static void SetUpTestSuite()
    {
        s_media = new TempDir;
        // Both pieces end in a space because they are joined end to end with what follows. Where
        // they are combined, the picture is input 0 and the tone input 1, and FFmpeg takes one
        // stream of each kind without being told.
        const std::string picture = "-f lavfi -i testsrc2=size=64x64:rate=10:duration=0.5 ";
        const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.5 ";
        make("h264_aac.mp4", picture + tone + "-c:v libx264 -pix_fmt yuv420p -c:a aac");
        // x265 prints its own messages regardless of FFmpeg's log level, so it is quieted
        // separately.
        make("hevc_opus.mkv", picture + tone + "-c:v libx265 -x265-params log-level=error -c:a libopus");
        make("vp9_opus.webm", picture + tone + "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus");
        make("av1_flac.mkv", picture + tone + "-c:v libsvtav1 -preset 12 -c:a flac");
        make("tone.wav", tone + "-c:a pcm_s16le");
        // A rate and a layout Opus does not take: AC-3 5.1 decodes to this layout.
        make("surround44.wav", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5 "
                               "-af 'pan=5.1(side)|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0' -c:a pcm_s16le");
        // The tone has an input of its own here because Nellymoser takes 44100 Hz but not the
        // 48000 Hz of the shared one.
        make("nellymoser.flv", picture + "-f lavfi -i sine=sample_rate=44100:duration=0.5 -c:v flv -c:a nellymoser");
        // Pictures to make smaller, or not: the limit is a source's height.
        make("720p.mp4", "-f lavfi -i testsrc2=size=1280x720:rate=10:duration=0.5 -c:v libx264 -pix_fmt yuv420p");
        make("1080p.mp4", "-f lavfi -i testsrc2=size=1920x1080:rate=10:duration=0.5 -c:v libx264 -pix_fmt yuv420p");
        // FFV1 is used because it keeps the odd size of 321x241, which H.264 with yuv420p would
        // refuse.
        make("odd.mkv", "-f lavfi -i testsrc2=size=321x241:rate=10:duration=0.5 -c:v ffv1");
        // With -map both inputs are picked by hand: the tone is input 0 and the picture input 1. A
        // single frame marked as attached_pic is what makes the picture cover art and not a video.
        make("cover.mp3", tone + "-f lavfi -i testsrc2=size=300x300:duration=0.1 -map 0:a -map 1:v -frames:v 1 "
                                 "-c:a libmp3lame -c:v mjpeg -disposition:v attached_pic");
    }

    static void TearDownTestSuite()
    {
        delete s_media;
        s_media = nullptr;
    }

    // The arguments pass through a shell, so a filter with brackets or bars needs its own quotes,
    // as the pan filter above has. The function returns void because ASSERT_EQ needs that; a
    // failure leaves this function but does not keep the later clips from being made.
    static void make(const std::string& name, const std::string& arguments)
    {
        std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments + " '"
            + (s_media->path() / name).string() + "' </dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    static fs::path source(const std::string& name) { return s_media->path() / name; }

    // Sends one job and waits for its reply. The id serves as request id, job id and output name
    // alike, so each call in a test needs a new one: a repeated id would meet the earlier output
    // and be given another name.
    json run(int id, const std::string& input, const std::string& container, const std::string& video,
             const std::string& audio, json height = nullptr)
    {
        const fs::path output = output_of(id, container);
        return m_bridge.call(id, "run_pipeline",
                             {{"request",
                               {{"jobId", "job-" + std::to_string(id)}, {"inputPath", source(input).string()},
                                {"outputPath", output.string()}, {"container", container}, {"videoCodec", video},
                                {"audioCodec", audio}, {"height", height}, {"quality", 28},
                                {"removeMetadata", false}}}});
    }

    // The path asked for, such as "3.mp4" for id 3, which lets a test check after a refusal that
    // nothing was written there.
    fs::path output_of(int id, const std::string& container) const
    {
        return m_out / (std::to_string(id) + "." + container);
    }

    // The conversions the stand-in FFmpeg has started so far (its encoder queries not counted).
    int conversions_launched() const
    {
        // Before the first conversion there is no log; the stream then fails to open, no line is
        // read and the count is 0.
        std::ifstream log(m_tools / "conversions.log");
        int count = 0;
        for (std::string line; std::getline(log, line);)
            ++count;
        return count;
    }

    // Each stream of the file as "video hevc hvc1" (a video stream with its tag) or "audio aac".
    static std::vector<std::string> streams_of(const fs::path& file)
    {
        auto probe = run_captured(executable("ffprobe").value_or("ffprobe"), {"-v", "error", "-show_entries",
                                                       "stream=codec_type,codec_name,codec_tag_string:stream_disposition=attached_pic",
                                                       "-of", "json", file.string()});
        // A failed probe becomes a text that no row expects, so the comparison in the test fails
        // and shows it.
        if (!probe || !probe->status.success())
            return {"(unreadable)"};
        std::vector<std::string> streams;
        const json document = json::parse(probe->out);
        for (const json& stream : document["streams"]) {
            std::string text = stream["codec_type"].get<std::string>() + " " + stream["codec_name"].get<std::string>();
            // Only video tags are compared, since they tell "hvc1" from other ways to mark H.265
            // in MP4. Matroska and WebM have no such tag, and FFprobe then prints "[0][0][0][0]".
            if (stream["codec_type"] == "video")
                text += " " + stream["codec_tag_string"].get<std::string>();
            if (stream["disposition"]["attached_pic"] == 1)
                text += " cover";
            streams.push_back(text);
        }
        return streams;
    }

    // FFmpeg's complaints when it decodes the whole file: none for a sound one.
    static std::string decoding_errors(const fs::path& file)
    {
        // The null output makes FFmpeg decode every packet and write nothing. FFmpeg can report
        // damaged data and still exit with success, so the messages are returned as well as a
        // failure.
        auto decoded = run_captured(executable("ffmpeg").value_or("ffmpeg"),
                                    {"-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"});
        if (!decoded || !decoded->status.success())
            return "(FFmpeg failed) " + (decoded ? decoded->err : decoded.error());
        return decoded->err;
    }

    // The width and height of the file's first video stream, as "1280x720".
    static std::string picture_size(const fs::path& file)
    {
        // The capital V leaves out attached pictures, where a small v would count cover art as
        // video. The csv options drop the section name and put an "x" between the numbers, which
        // gives "1280x720" directly.
        auto probe = run_captured(executable("ffprobe").value_or("ffprobe"),
                                  {"-v", "error", "-select_streams", "V:0", "-show_entries", "stream=width,height", "-of",
                                   "csv=p=0:s=x", file.string()});
        if (!probe || !probe->status.success())
            return "(unreadable)";
        std::string size = probe->out;
        while (!size.empty() && (size.back() == '\n' || size.back() == '\r'))
            size.pop_back();
        return size;
    }

    // A pointer and not an object, so that the folder lasts exactly from the suite's setup to its
    // teardown and is shared by the fixtures made in between.
    static inline TempDir* s_media = nullptr;
    TempDir m_out;
    TempDir m_tools;
    test::ScopedEnv m_real_ffprobe{"BRINDLECAST_FFPROBE_PATH", nullptr};
    // Notes every conversion, then runs the real FFmpeg.
    fs::path m_ffmpeg = test::write_script(m_tools / "ffmpeg",
                                           "case \" $* \" in *' -progress '*) echo \"$*\" >> \"$(dirname \"$0\")/conversions.log\";; esac\n"
                                           "exec ffmpeg \"$@\"");
    // The script logs a command line only if it has -progress, which marks a conversion, and then
    // hands over to the FFmpeg on the search path.
    test::ScopedEnv m_ffmpeg_path{"BRINDLECAST_FFMPEG_PATH", m_ffmpeg.c_str()};
    // Members are made in the order they are declared, so the session has to stay last: the tool
    // must start with both overrides set and the script already written.
    BridgeSession m_bridge;
};

TEST_F(CompatibilityTable, EachContainerHoldsWhatItCanOrSaysWhatToChoose)
{
    // A row fills in either streams or refusal. An empty refusal means that the conversion must
    // succeed.
    struct Row {
        std::string input, container, video, audio;
        std::vector<std::string> streams; // what FFprobe reads in the output
        std::string refusal;              // or the sentence, with no conversion launched
        json height = nullptr;
    };
    // A choice can be refused for two reasons, each with its own wording: the container does not
    // take the chosen encoder, or it cannot hold a copy of what the source has. The second kind
    // depends on the input file, so the same choice of "copy" converts in one row and is refused
    // in another.
    const std::vector<Row> rows = {
        // MP4: H.264, H.265 or AV1 with AAC, MP3 or ALAC; H.265 tagged "hvc1" and AV1 "av01",
        // whether encoded or copied; the copies its muxer takes.
        {"h264_aac.mp4", "mp4", "h265", "aac", {"video hevc hvc1", "audio aac"}, ""},
        {"h264_aac.mp4", "mp4", "h264", "mp3", {"video h264 avc1", "audio mp3"}, ""},
        {"h264_aac.mp4", "mp4", "av1", "alac", {"video av1 av01", "audio alac"}, ""},
        {"hevc_opus.mkv", "mp4", "copy", "copy", {"video hevc hvc1", "audio opus"}, ""},
        {"av1_flac.mkv", "mp4", "copy", "aac", {"video av1 av01", "audio aac"}, ""},
        {"h264_aac.mp4", "mp4", "copy", "copy", {"video h264 avc1", "audio aac"}, ""},
        {"vp9_opus.webm", "mp4", "copy", "aac", {"video vp9 vp09", "audio aac"}, ""},
        {"tone.wav", "mp4", "none", "copy", {},
         "MP4 can only copy AAC, MP3, MP2, ALAC, AC-3, E-AC-3 or Opus audio; this file's audio is PCM. "
         "Choose AAC or MP3 to convert it."},
        {"h264_aac.mp4", "mp4", "h264", "pcm", {}, "MP4 files take AAC, MP3 or ALAC audio, not PCM. Choose AAC, MP3 or ALAC, or choose MKV."},
        {"h264_aac.mp4", "mp4", "h264", "opus", {}, "MP4 files take AAC, MP3 or ALAC audio, not Opus. Choose AAC, MP3 or ALAC, or choose MKV."},
        {"h264_aac.mp4", "mp4", "vp9", "aac", {}, "MP4 files take H.264, H.265 or AV1 video, not VP9. Choose H.264, H.265 or AV1, or choose MKV."},
        // MKV: every encoder, and the copies Matroska holds.
        {"h264_aac.mp4", "mkv", "h264", "aac", {"video h264 [0][0][0][0]", "audio aac"}, ""},
        {"h264_aac.mp4", "mkv", "h265", "mp3", {"video hevc [0][0][0][0]", "audio mp3"}, ""},
        {"h264_aac.mp4", "mkv", "av1", "opus", {"video av1 [0][0][0][0]", "audio opus"}, ""},
        {"h264_aac.mp4", "mkv", "vp9", "vorbis", {"video vp9 [0][0][0][0]", "audio vorbis"}, ""},
        {"h264_aac.mp4", "mkv", "h264", "flac", {"video h264 [0][0][0][0]", "audio flac"}, ""},
        {"h264_aac.mp4", "mkv", "none", "alac", {"audio alac"}, ""},
        {"h264_aac.mp4", "mkv", "copy", "pcm", {"video h264 [0][0][0][0]", "audio pcm_s16le"}, ""},
        {"vp9_opus.webm", "mkv", "copy", "copy", {"video vp9 [0][0][0][0]", "audio opus"}, ""},
        {"nellymoser.flv", "mkv", "copy", "copy", {},
         "MKV cannot hold a copy of Nellymoser audio. Choose FLAC, AAC or Opus to convert it."},
        // WebM: VP9 or AV1 with Opus or Vorbis; copies of VP8, VP9, AV1, Vorbis and Opus only.
        {"h264_aac.mp4", "webm", "vp9", "opus", {"video vp9 [0][0][0][0]", "audio opus"}, ""},
        {"h264_aac.mp4", "webm", "av1", "vorbis", {"video av1 [0][0][0][0]", "audio vorbis"}, ""},
        {"vp9_opus.webm", "webm", "copy", "copy", {"video vp9 [0][0][0][0]", "audio opus"}, ""},
        {"h264_aac.mp4", "webm", "h264", "opus", {},
         "WebM files take VP9 or AV1 video, not H.264. Choose VP9 or AV1, or choose MP4 or MKV."},
        {"h264_aac.mp4", "webm", "copy", "copy", {},
         "WebM can only copy VP8, VP9 or AV1 video; this file's video is H.264. Choose VP9 or AV1 to convert it."},
        {"hevc_opus.mkv", "webm", "copy", "copy", {},
         "WebM can only copy VP8, VP9 or AV1 video; this file's video is H.265. Choose VP9 or AV1 to convert it."},
        {"vp9_opus.webm", "webm", "copy", "aac", {},
         "WebM files take Opus or Vorbis audio, not AAC. Choose Opus or Vorbis, or choose MKV."},
        {"h264_aac.mp4", "webm", "none", "copy", {},
         "WebM can only copy Vorbis or Opus audio; this file's audio is AAC. Choose Opus or Vorbis to convert it."},
        // MP3: MP3 audio, made or copied.
        {"tone.wav", "mp3", "none", "mp3", {"audio mp3"}, ""},
        {"cover.mp3", "mp3", "none", "copy", {"audio mp3"}, ""},
        {"h264_aac.mp4", "mp3", "none", "aac", {}, "MP3 files take MP3 audio, not AAC. Choose MP3 for the audio."},
        {"h264_aac.mp4", "mp3", "none", "copy", {},
         "MP3 can only copy MP3 audio; this file's audio is AAC. Choose MP3 to convert it."},
        // M4A: AAC or ALAC audio, made or copied.
        {"h264_aac.mp4", "m4a", "none", "copy", {"audio aac"}, ""},
        {"cover.mp3", "m4a", "none", "aac", {"audio aac"}, ""},
        {"tone.wav", "m4a", "none", "alac", {"audio alac"}, ""},
        {"h264_aac.mp4", "m4a", "none", "mp3", {}, "M4A files take AAC or ALAC audio, not MP3. Choose AAC or ALAC for the audio."},
        {"cover.mp3", "m4a", "none", "copy", {},
         "M4A can only copy AAC or ALAC audio; this file's audio is MP3. Choose AAC to convert it."},
        // WAV: PCM that players read, made from anything or copied from PCM.
        {"h264_aac.mp4", "wav", "none", "pcm", {"audio pcm_s16le"}, ""},
        {"tone.wav", "wav", "none", "copy", {"audio pcm_s16le"}, ""},
        {"h264_aac.mp4", "wav", "none", "aac", {},
         "WAV files take PCM (uncompressed) audio, not AAC. Choose PCM (uncompressed); most players refuse other "
         "audio in WAV."},
        {"cover.mp3", "wav", "none", "copy", {},
         "WAV can only copy PCM audio; this file's audio is MP3. Choose PCM (uncompressed) to convert it."},
        // FLAC, Opus and OGG: their own audio, made or copied.
        {"h264_aac.mp4", "flac", "none", "flac", {"audio flac"}, ""},
        {"av1_flac.mkv", "flac", "none", "copy", {"audio flac"}, ""},
        {"tone.wav", "flac", "none", "mp3", {}, "FLAC files take FLAC audio, not MP3. Choose FLAC for the audio."},
        {"h264_aac.mp4", "flac", "none", "copy", {},
         "FLAC can only copy FLAC audio; this file's audio is AAC. Choose FLAC to convert it."},
        {"surround44.wav", "opus", "none", "opus", {"audio opus"}, ""},
        {"vp9_opus.webm", "opus", "none", "copy", {"audio opus"}, ""},
        {"tone.wav", "opus", "none", "vorbis", {}, "Opus files take Opus audio, not Vorbis. Choose Opus for the audio."},
        {"surround44.wav", "ogg", "none", "vorbis", {"audio vorbis"}, ""},
        {"h264_aac.mp4", "ogg", "none", "opus", {"audio opus"}, ""},
        {"hevc_opus.mkv", "ogg", "none", "copy", {"audio opus"}, ""},
        {"tone.wav", "ogg", "none", "aac", {},
         "OGG files take Vorbis or Opus audio, not AAC. Choose Vorbis or Opus for the audio."},
        {"cover.mp3", "ogg", "none", "copy", {},
         "OGG can only copy Vorbis or Opus audio; this file's audio is MP3. Choose Vorbis or Opus to convert it."},
        // Cover art is no video: a video preset gives the audio alone, and a video copy nothing.
        {"cover.mp3", "mp4", "h264", "aac", {"audio aac"}, "", 1080},
        {"cover.mp3", "mp4", "copy", "none", {}, "This file has no video. Choose an audio option to keep its audio."},
    };
    int id = 0;
    for (const auto& row : rows) {
        ++id;
        SCOPED_TRACE(row.input + " -> " + row.container + " " + row.video + " " + row.audio);
        // Taken before each row, as the log keeps growing through the test; only the difference
        // belongs to this row.
        const int launched = conversions_launched();
        const json reply = run(id, row.input, row.container, row.video, row.audio, row.height);
        if (row.refusal.empty()) {
            // An ASSERT and not an EXPECT, because the next lines read reply["ok"], which an error
            // reply does not have. A failure here also ends the test, with the later rows
            // unchecked.
            ASSERT_TRUE(reply.contains("ok")) << reply.dump();
            EXPECT_EQ(streams_of(reply["ok"].get<std::string>()), row.streams);
            // The right stream names only show that the headers are in order. Decoding the whole
            // file also finds a copy whose data does not fit its new container.
            EXPECT_EQ(decoding_errors(reply["ok"].get<std::string>()), "");
            // Exactly one launch: the result may not come from a second attempt after a failed
            // first one.
            EXPECT_EQ(conversions_launched(), launched + 1);
        } else {
            EXPECT_EQ(reply, (json{{"id", id}, {"err", row.refusal}}));
            // The unchanged count shows that the refusal came from a check beforehand and not from
            // an FFmpeg that was started and failed.
            EXPECT_EQ(conversions_launched(), launched);
            EXPECT_FALSE(fs::exists(output_of(id, row.container)));
        }
    }
}

TEST_F(CompatibilityTable, AHeightMakesAPictureSmallerButNeverLarger)
{
    struct Row {
        std::string input, video;
        json height;
        std::string size;
    };
    // The height is an upper limit, the width follows the shape, and both come out even. From
    // 1080p, a limit of 720 gives 1920 * 720 / 1080 = 1280. From 720p, a limit of 480 gives 853.3,
    // which becomes 854. The 321x241 source is under a limit of 1080 but still loses a pixel each
    // way to become 320x240, also when no height is given; at 144 its width is 191.8, hence 192.
    const std::vector<Row> rows = {
        {"720p.mp4", "h264", 1080, "1280x720"},
        {"1080p.mp4", "h264", 720, "1280x720"},
        {"1080p.mp4", "av1", 1080, "1920x1080"},
        {"720p.mp4", "vp9", 480, "854x480"},
        {"odd.mkv", "h264", 1080, "320x240"},
        {"odd.mkv", "h265", nullptr, "320x240"},
        {"odd.mkv", "av1", 144, "192x144"},
    };
    int id = 0;
    for (const auto& row : rows) {
        ++id;
        SCOPED_TRACE(row.input + " " + row.video + " at " + row.height.dump());
        // MKV takes all the encoders in the rows, so the container refuses none of them, and the
        // audio is "none" because these sources have no sound.
        const json reply = run(id, row.input, "mkv", row.video, "none", row.height);
        ASSERT_TRUE(reply.contains("ok")) << reply.dump();
        EXPECT_EQ(picture_size(reply["ok"].get<std::string>()), row.size);
    }
}

TEST_F(CompatibilityTable, CoverArtIsNoVideoInTheProbe)
{
    const json reply = m_bridge.call(1, "probe_media", {{"path", source("cover.mp3").string()}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    // The values are present as null. The width and height of the cover must not be reported
    // either, as a caller could take them for those of a video.
    EXPECT_EQ(reply["ok"]["videoCodec"], nullptr);
    EXPECT_EQ(reply["ok"]["width"], nullptr);
    EXPECT_EQ(reply["ok"]["height"], nullptr);
    EXPECT_EQ(reply["ok"]["audioCodec"], "mp3");
    // The counterpart of the checks above: FFprobe does list the cover as an MJPEG video stream,
    // so the nulls come from the tool leaving it out and not from a source without a picture.
    EXPECT_EQ(streams_of(source("cover.mp3")), (std::vector<std::string>{"audio mp3", "video mjpeg [0][0][0][0] cover"}));
}

} // namespace
} // namespace brindlecast
