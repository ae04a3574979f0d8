/*
 * Checks how a conversion request turns into an FFmpeg command line: a free output name is chosen,
 * an encoder is picked, and the argument list is built from the request, the encoder and the
 * probed source. The naming tests work on real files in a temporary folder, and the encoder
 * selection tests run a shell script that stands in for ffmpeg. The argument tests start no
 * process. They mostly compare whole vectors, so the order of the arguments counts as much as
 * their values. The quality arguments that are checked on their own appear again inside the full
 * command lines, so a changed bitrate or scale shows up in several tables.
 */
#include "jobs/arguments.hpp"
#include "job_test_support.hpp"
#include "support.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace brindlecast {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::TempDir;
using Args = std::vector<std::string>;

// The wanted name is returned unchanged when it is free, even if a numbered sibling exists.
// Otherwise counting starts at 2, because the file without a number counts as the first.
TEST(UniqueOutputPath, TakesTheFirstFreeNumberedName)
{
    struct Case {
        std::vector<std::string> existing;
        std::string wanted;
        std::string expected;
    };
    // The number goes between the stem and the last extension, with the letter case kept:
    // "take.1.mp4" splits into "take.1" and ".mp4" and becomes "take.1-2.mp4". A number already in
    // the name is not increased, so a taken "clip-2.mp4" gives "clip-2-2.mp4". In "..mp4" the stem
    // is a single dot, hence ".-2.mp4".
    const std::vector<Case> cases = {
        {{}, "clip.mp4", "clip.mp4"},
        {{"clip-2.mp4"}, "clip.mp4", "clip.mp4"},
        {{"clip.mp4"}, "clip.mp4", "clip-2.mp4"},
        {{"clip.mp4", "clip-2.mp4"}, "clip.mp4", "clip-3.mp4"},
        {{"Clip.MP4"}, "Clip.MP4", "Clip-2.MP4"},
        {{"take.1.mp4"}, "take.1.mp4", "take.1-2.mp4"},
        {{"clip-2.mp4"}, "clip-2.mp4", "clip-2-2.mp4"},
        {{"..mp4"}, "..mp4", ".-2.mp4"},
    };
    for (const auto& c : cases) {
        // Each case needs its own empty folder, or files left by an earlier case would take names
        // that a later one expects to be free.
        TempDir dir;
        for (const auto& name : c.existing)
            test::write_file(dir / name, "");
        auto chosen = unique_output_path(dir / c.wanted);
        // The assertion has to stop the test here, since the next statement dereferences the
        // result, which holds no path on failure.
        ASSERT_TRUE(chosen) << chosen.error();
        EXPECT_EQ(*chosen, dir / c.expected) << c.wanted;
    }
}

// A name is taken when a directory entry exists, whatever its kind. A check that follows links, as
// fs::exists does, would report a dangling link as absent and hand out a name that is already in
// use.
TEST(UniqueOutputPath, CountsFoldersAndDanglingLinksAsTaken)
{
    TempDir dir;
    fs::create_directory(dir / "a.mp4");
    fs::create_symlink(dir / "nowhere.mp4", dir / "b.mp4");
    EXPECT_EQ(unique_output_path(dir / "a.mp4").value_or(""), dir / "a-2.mp4");
    EXPECT_EQ(unique_output_path(dir / "b.mp4").value_or(""), dir / "b-2.mp4");
    // With "b-2.mp4" now a dangling link as well, the numbered candidates are shown to get the
    // same check as the wanted name.
    fs::create_symlink(dir / "nowhere.mp4", dir / "b-2.mp4");
    EXPECT_EQ(unique_output_path(dir / "b.mp4").value_or(""), dir / "b-3.mp4");
}

TEST(UniqueOutputPath, RefusesNamesItCannotNumber)
{
    TempDir dir;
    // A leading dot does not start an extension in std::filesystem, so ".hidden" has none and
    // fails like "noext". The byte 0xff cannot occur in valid UTF-8; it is reported as a bad
    // extension or a bad filename depending on which side of the last dot it stands.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {"/", "The output path has no parent folder."},
        {dir / ".hidden", "The output extension is invalid."},
        {dir / "noext", "The output extension is invalid."},
        {dir / "clip.mp\xff", "The output extension is invalid."},
        {dir / "\xff.mp4", "The output filename is invalid."},
    };
    for (const auto& [path, message] : cases) {
        // The other names are created first so that they are taken and a number is really needed.
        // The root already exists and cannot be written as a file.
        if (path != "/")
            test::write_file(path, "");
        EXPECT_EQ(error_of(unique_output_path(path)), message) << path;
    }
}

// The search is bounded. With the plain name and numbers 2 to 9999 taken, 10000 is still handed
// out; once that is taken too, the call returns an error instead of counting on.
TEST(UniqueOutputPath, GivesUpAfterNumberTenThousand)
{
    TempDir dir;
    test::write_file(dir / "clip.mp4", "");
    for (int n = 2; n <= 9999; ++n)
        test::write_file(dir / ("clip-" + std::to_string(n) + ".mp4"), "");
    EXPECT_EQ(unique_output_path(dir / "clip.mp4").value_or(""), dir / "clip-10000.mp4");
    test::write_file(dir / "clip-10000.mp4", "");
    EXPECT_EQ(error_of(unique_output_path(dir / "clip.mp4")),
              "A collision-free output filename could not be created.");
}

// Only the software encoder for the codec is looked for, so a list that offers just h264_nvenc and
// h264_vaapi is an error for "h264". The name must match a complete word with exact case:
// "libx264rgb" and "LIBX264" do not count.
TEST(ChooseListedEncoder, TakesTheSoftwareEncoderListedAsAWholeWord)
{
    const std::string both = " V....D h264_videotoolbox  VideoToolbox H.264\n V....D libx264  libx264 H.264\n";
    struct Case {
        std::string list;
        std::string codec;
        std::string expected; // encoder, or the error text
    };
    // Words end at whitespace, which includes a carriage return and Unicode spaces. An invalid
    // byte is not a separator: in "\xfflibx264" it belongs to the word and spoils the match, while
    // in "\xff libx264" the space keeps the name intact.
    const std::vector<Case> cases = {
        {both, "h264", "libx264"},
        {" V....D h264_nvenc\n V....D h264_vaapi\n", "h264", "This FFmpeg build does not provide a h264 encoder."},
        {" V....D libx264  libx264 H.264\r\n", "h264", "libx264"},
        {" V....D libx264rgb  RGB variant\n", "h264", "This FFmpeg build does not provide a h264 encoder."},
        {" V....D hevc_videotoolbox\n V....D libx265\n", "h265", "libx265"},
        {both, "h265", "This FFmpeg build does not provide a h265 encoder."},
        {"V\xc2\xa0libx264\xe3\x80\x80x", "h264", "libx264"},  // no-break and ideographic spaces
        {"\xfflibx264 \xff", "h264", "This FFmpeg build does not provide a h264 encoder."},
        {"\xff libx264\t", "h264", "libx264"},
        {"Libx264 LIBX264", "h264", "This FFmpeg build does not provide a h264 encoder."},
    };
    for (const auto& c : cases) {
        auto chosen = choose_listed_encoder(c.list, c.codec);
        // The value and the error are both strings, so one column can hold either outcome.
        EXPECT_EQ(chosen ? *chosen : chosen.error(), c.expected) << c.list;
    }
}

TEST(SelectVideoEncoder, AsksTheLocatedFfmpegAndIgnoresItsExitStatus)
{
    TempDir dir;
    // The script records its arguments beside itself, lists libx264 on standard output and libx265
    // on standard error, then exits with status 3. This shows in one run which stream is read and
    // that the status is not.
    fs::path fake = test::write_script(dir / "ffmpeg", "echo \"$@\" > \"$0.args\"\n"
                                                      "echo ' V....D libx264 H.264'; echo 'libx265' >&2; exit 3");
    EXPECT_EQ(select_video_encoder(fake, "h264").value_or(VideoEncoder{}).name, "libx264");
    // Each run overwrites this file, so it also shows that the listing was the last run made for
    // this selection.
    EXPECT_EQ(test::read_file(dir / "ffmpeg.args"), "-hide_banner -encoders\n");
    // libx265 was printed on standard error only, so it must not be found. A program that cannot
    // be started gives a different message from one that lists no suitable encoder.
    EXPECT_EQ(error_of(select_video_encoder(fake, "h265")), "This FFmpeg build does not provide a h265 encoder.");
    EXPECT_EQ(error_of(select_video_encoder(dir / "missing", "h264")),
              "The media engine's encoders could not be inspected.");
}

TEST(SelectVideoEncoder, PrefersTheFirstUsableHardwareEncoderUnlessSoftwareIsAsked)
{
    // Every encoder is listed; hevc_nvenc, h264_qsv and av1_qsv fail their test encodes.
    TempDir dir;
    // The first case statement answers the listing and exits. Any other call is a test encode,
    // whose arguments contain the encoder's name; the second statement makes it fail for three
    // names and lets the rest succeed with the script's normal exit status.
    fs::path fake = test::write_script(dir / "ffmpeg",
        "case \"$*\" in *-encoders*) echo 'h264_nvenc hevc_nvenc h264_qsv hevc_qsv vp9_qsv av1_qsv libx264 libx265 "
        "libsvtav1 libvpx-vp9'; exit 0;; esac\n"
        "case \"$*\" in *hevc_nvenc*|*h264_qsv*|*av1_qsv*) exit 1;; esac");
    // For "h265" the listed hevc_nvenc fails its test encode, so the choice moves on to hevc_qsv.
    // For "av1" the one listed hardware encoder fails, so the software encoder is used even though
    // hardware was asked for.
    const std::vector<std::tuple<std::string, bool, std::string>> cases = {
        {"h264", true, "h264_nvenc"}, {"h265", true, "hevc_qsv"}, {"vp9", true, "vp9_qsv"}, {"av1", true, "libsvtav1"},
        {"h264", false, "libx264"}, {"h265", false, "libx265"}, {"vp9", false, "libvpx-vp9"}, {"av1", false, "libsvtav1"},
    };
    for (const auto& [codec, hardware, expected] : cases)
        EXPECT_EQ(select_video_encoder(fake, codec, hardware).value_or(VideoEncoder{}).name, expected) << codec;
}

// Builds a request from the fields that vary between cases. The three fixed strings never show up
// in the expected arguments, because the real paths are passed to the builder separately. The
// audio bitrate is no parameter here, so a test that needs one sets it on the result.
PipelineRequest request_of(std::string container, std::string video, std::string audio,
                           std::optional<std::uint32_t> height, std::uint8_t quality, bool remove_metadata)
{
    return {"job", "in", "out", std::move(container), std::move(video), std::move(audio), height, quality,
            remove_metadata};
}

TEST(AddVideoQualityArgs, ScalesTheHardwareBitrateByQualityAndHeight)
{
    // Q, height, expected bitrate: rows of the bitrate table and the boundaries of each class.
    const std::vector<std::tuple<int, std::optional<std::uint32_t>, std::string>> cases = {
        {0, 480, "3000k"},      {5, 720, "6000k"},      {0, 1080, "12000k"},  {5, 2160, "36000k"},
        {0, 4320, "70000k"},    {10, 480, "2500k"},     {10, 4320, "58333k"}, {20, 481, "3000k"},
        {20, 721, "6000k"},     {20, 1081, "18000k"},   {20, 2161, "35000k"}, {22, 480, "1300k"},
        {22, 4320, "30333k"},   {24, 720, "2200k"},     {24, 4320, "25667k"}, {26, 1080, "3600k"},
        {26, 2160, "10800k"},   {27, 1080, "3200k"},    {51, 1080, "3200k"},  {51, 4320, "18667k"},
        {20, std::nullopt, "6000k"}, {28, std::nullopt, "3200k"},
    };
    for (const auto& [quality, height, bitrate] : cases) {
        Args args;
        add_video_quality_args(args, request_of("mp4", "h264", "aac", height, quality, false), "h264_videotoolbox");
        EXPECT_EQ(args, (Args{"-allow_sw", "1", "-b:v", bitrate})) << quality << " at " << height.value_or(0);
    }
}

// The same request goes to each encoder, including the HEVC ones, which shows that the encoder's
// name and not the requested codec decides the arguments. "-allow_sw" is a VideoToolbox option, so
// it must not reach the others.
TEST(AddVideoQualityArgs, GivesOnlyVideoToolboxItsSoftwareFallback)
{
    for (const char* encoder : {"h264_nvenc", "hevc_nvenc", "h264_vaapi", "hevc_vaapi", "h264_qsv", "hevc_qsv"}) {
        Args args;
        add_video_quality_args(args, request_of("mp4", "h264", "aac", 720, 24, false), encoder);
        EXPECT_EQ(args, (Args{"-b:v", "2200k"})) << encoder;
    }
}

TEST(AddVideoQualityArgs, MapsTheQualityOntoEachSoftwareEncodersScale)
{
    // The request's 0 to 51 is the libx264 scale and passes through unchanged. The other mappings
    // are curves that meet their range's ends: for libvpx-vp9 quality 32 becomes 45, where a
    // straight line to 63 would give about 40. That encoder also needs "-b:v 0", since otherwise
    // "-crf" only caps the quality within a target bitrate.
    const std::vector<std::tuple<const char*, int, Args>> cases = {
        {"libx264", 0, {"-crf", "0"}},
        {"libx264", 23, {"-crf", "23"}},
        {"libx264", 51, {"-crf", "51"}},
        {"libx265", 0, {"-crf", "0"}},
        {"libx265", 20, {"-crf", "21"}},
        {"libx265", 23, {"-crf", "25"}},
        {"libx265", 51, {"-crf", "51"}},
        {"libsvtav1", 0, {"-crf", "1", "-preset", "10"}},
        {"libsvtav1", 26, {"-crf", "37", "-preset", "10"}},
        {"libsvtav1", 29, {"-crf", "45", "-preset", "10"}},
        {"libsvtav1", 51, {"-crf", "63", "-preset", "10"}},
        {"libvpx-vp9", 0, {"-crf", "0", "-b:v", "0", "-deadline", "realtime", "-cpu-used", "5", "-row-mt", "1"}},
        {"libvpx-vp9", 32, {"-crf", "45", "-b:v", "0", "-deadline", "realtime", "-cpu-used", "5", "-row-mt", "1"}},
        {"libvpx-vp9", 51, {"-crf", "63", "-b:v", "0", "-deadline", "realtime", "-cpu-used", "5", "-row-mt", "1"}},
    };
    for (const auto& [encoder, quality, expected] : cases) {
        Args args;
        add_video_quality_args(args, request_of("mkv", "h264", "aac", 720, quality, false), encoder);
        EXPECT_EQ(args, expected) << encoder << " at " << quality;
    }
}

// Walks through each quality value to catch a dip or an overshoot between the points of the table
// above. Equal neighbours are allowed and for libx265 unavoidable: 20 maps to 21 and 51 to 51, so
// 31 steps have only 30 values to climb.
TEST(AddVideoQualityArgs, EveryEncodersScaleRisesWithTheQualityWithinItsRange)
{
    const std::vector<std::tuple<const char*, int, int>> encoders = {
        {"libx265", 0, 51}, {"libsvtav1", 1, 63}, {"libvpx-vp9", 0, 63}};
    for (const auto& [encoder, lowest, highest] : encoders) {
        // Starting at the lowest allowed value makes the first comparison double as the check of
        // the lower bound.
        int previous = lowest;
        for (int quality = 0; quality <= 51; ++quality) {
            Args args;
            add_video_quality_args(args, request_of("mkv", "h264", "aac", 720, quality, false), encoder);
            // The "-crf" value is read from index 1, directly after its flag, so the list must
            // hold at least two entries before it is indexed.
            ASSERT_GE(args.size(), 2u);
            int crf = std::stoi(args[1]);
            EXPECT_GE(crf, previous) << encoder << " at " << quality;
            EXPECT_LE(crf, highest) << encoder << " at " << quality;
            previous = crf;
        }
        // After the loop this is the result for quality 51, which must reach the end of the
        // encoder's range and not merely stay below it.
        EXPECT_EQ(previous, highest) << encoder;
    }
}

TEST(BuildFfmpegArgs, MatchesEveryWorkedExample)
{
    struct Case {
        PipelineRequest request;
        std::optional<VideoEncoder> encoder;
        Args tail; // up to the output path, which FFmpeg is told the container of
        // The source's video codec as probed. It matters when the stream is copied, because the
        // MP4 tag then follows the source: "hevc" leads to "hvc1" and "av1" to "av01". Empty
        // stands for a source without video.
        std::optional<std::string> source_video = "h264";
    };
    // Every kept stream is picked by "-map": the first video stream that is no cover art, the
    // first audio stream.
    const std::vector<Case> cases = {
        {request_of("mp4", "h264", "aac", 1080, 20, true), VideoEncoder{"h264_videotoolbox"},
         {"-map", "0:V:0?", "-c:v", "h264_videotoolbox", "-allow_sw", "1", "-b:v", "6000k", "-pix_fmt", "yuv420p",
          "-vf", "scale=-2:1080", "-map", "0:a:0?", "-c:a", "aac", "-b:a", "192k", "-map_metadata", "-1", "-movflags",
          "+faststart", "-f", "mp4"}},
        {request_of("mp4", "h264", "aac", 1080, 20, true), VideoEncoder{"libx264"},
         {"-map", "0:V:0?", "-c:v", "libx264", "-crf", "20", "-pix_fmt", "yuv420p", "-vf", "scale=-2:1080", "-map",
          "0:a:0?", "-c:a", "aac", "-b:a", "192k", "-map_metadata", "-1", "-movflags", "+faststart", "-f", "mp4"}},
        {request_of("mp4", "h264", "aac", 720, 26, true), VideoEncoder{"h264_videotoolbox"},
         {"-map", "0:V:0?", "-c:v", "h264_videotoolbox", "-allow_sw", "1", "-b:v", "1800k", "-pix_fmt", "yuv420p",
          "-vf", "scale=-2:720", "-map", "0:a:0?", "-c:a", "aac", "-b:a", "192k", "-map_metadata", "-1", "-movflags",
          "+faststart", "-f", "mp4"}},
        {request_of("mp4", "h265", "aac", std::nullopt, 28, false), VideoEncoder{"hevc_videotoolbox"},
         {"-map", "0:V:0?", "-c:v", "hevc_videotoolbox", "-allow_sw", "1", "-b:v", "3200k", "-tag:v", "hvc1", "-map",
          "0:a:0?", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "-f", "mp4"}},
        // H.265 in MP4 is tagged "hvc1" by every encoder, and when copied.
        {request_of("mp4", "h265", "aac", std::nullopt, 28, false), VideoEncoder{"libx265"},
         {"-map", "0:V:0?", "-c:v", "libx265", "-crf", "30", "-tag:v", "hvc1", "-map", "0:a:0?", "-c:a", "aac", "-b:a",
          "192k", "-movflags", "+faststart", "-f", "mp4"}},
        {request_of("mp4", "copy", "copy", 720, 20, false), std::nullopt,
         {"-map", "0:V:0?", "-c:v", "copy", "-tag:v", "hvc1", "-map", "0:a:0?", "-c:a", "copy", "-movflags",
          "+faststart", "-f", "mp4"},
         "hevc"},
        {request_of("mp3", "none", "mp3", std::nullopt, 4, true), std::nullopt,
         {"-vn", "-map", "0:a:0?", "-c:a", "libmp3lame", "-q:a", "4", "-map_metadata", "-1", "-f", "mp3"}},
        {request_of("m4a", "none", "aac", 720, 20, false), std::nullopt,
         {"-vn", "-map", "0:a:0?", "-c:a", "aac", "-b:a", "192k", "-f", "ipod"}},
        {request_of("webm", "copy", "copy", 1080, 20, false), std::nullopt,
         {"-map", "0:V:0?", "-c:v", "copy", "-map", "0:a:0?", "-c:a", "copy", "-f", "webm"}, "vp9"},
        {request_of("mp4", "copy", "none", std::nullopt, 20, true), std::nullopt,
         {"-map", "0:V:0?", "-c:v", "copy", "-an", "-map_metadata", "-1", "-movflags", "+faststart", "-f", "mp4"}},
        {request_of("mp4", "h265", "copy", 480, 20, false), VideoEncoder{"libx265"},
         {"-map", "0:V:0?", "-c:v", "libx265", "-crf", "21", "-tag:v", "hvc1", "-vf", "scale=-2:480", "-map", "0:a:0?",
          "-c:a", "copy", "-movflags", "+faststart", "-f", "mp4"}},
        {request_of("mp4", "none", "aac", std::nullopt, 20, false), std::nullopt,
         {"-vn", "-map", "0:a:0?", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "-f", "mp4"}, std::nullopt},
        {request_of("wav", "none", "pcm", std::nullopt, 20, false), std::nullopt,
         {"-vn", "-map", "0:a:0?", "-c:a", "pcm_s16le", "-f", "wav"}},
        {request_of("wav", "none", "copy", std::nullopt, 20, false), std::nullopt,
         {"-vn", "-map", "0:a:0?", "-c:a", "copy", "-f", "wav"}},
        // AV1 in MP4 is tagged "av01", encoded or copied.
        {request_of("mp4", "av1", "alac", 720, 26, true), VideoEncoder{"libsvtav1"},
         {"-map", "0:V:0?", "-c:v", "libsvtav1", "-crf", "37", "-preset", "10", "-pix_fmt", "yuv420p", "-tag:v", "av01",
          "-vf", "scale=-2:720", "-map", "0:a:0?", "-c:a", "alac", "-map_metadata", "-1", "-movflags", "+faststart", "-f",
          "mp4"}},
        {request_of("mp4", "copy", "copy", std::nullopt, 20, false), std::nullopt,
         {"-map", "0:V:0?", "-c:v", "copy", "-tag:v", "av01", "-map", "0:a:0?", "-c:a", "copy", "-movflags",
          "+faststart", "-f", "mp4"},
         "av1"},
        {request_of("mkv", "av1", "opus", std::nullopt, 32, false), VideoEncoder{"libsvtav1"},
         {"-map", "0:V:0?", "-c:v", "libsvtav1", "-crf", "52", "-preset", "10", "-pix_fmt", "yuv420p", "-map", "0:a:0?",
          "-c:a", "libopus", "-b:a", "128k", "-af", "aformat=channel_layouts=mono|stereo|3.0|quad|5.0|5.1|6.1|7.1", "-f",
          "matroska"}},
        {request_of("webm", "vp9", "vorbis", 1080, 20, true), VideoEncoder{"libvpx-vp9"},
         {"-map", "0:V:0?", "-c:v", "libvpx-vp9", "-crf", "24", "-b:v", "0", "-deadline", "realtime", "-cpu-used", "5",
          "-row-mt", "1", "-pix_fmt", "yuv420p", "-vf", "scale=-2:1080", "-map", "0:a:0?", "-c:a", "libvorbis", "-b:a",
          "160k", "-map_metadata", "-1", "-f", "webm"}},
        {request_of("mkv", "h265", "pcm", std::nullopt, 20, false), VideoEncoder{"libx265"},
         {"-map", "0:V:0?", "-c:v", "libx265", "-crf", "21", "-map", "0:a:0?", "-c:a", "pcm_s16le", "-f", "matroska"}},
        {request_of("flac", "none", "flac", std::nullopt, 20, true), std::nullopt,
         {"-vn", "-map", "0:a:0?", "-c:a", "flac", "-map_metadata", "-1", "-f", "flac"}},
        {request_of("opus", "none", "opus", std::nullopt, 20, false), std::nullopt,
         {"-vn", "-map", "0:a:0?", "-c:a", "libopus", "-b:a", "128k", "-af",
          "aformat=channel_layouts=mono|stereo|3.0|quad|5.0|5.1|6.1|7.1", "-f", "opus"}},
        {request_of("ogg", "none", "vorbis", std::nullopt, 20, false), std::nullopt,
         {"-vn", "-map", "0:a:0?", "-c:a", "libvorbis", "-b:a", "160k", "-f", "ogg"}},
    };
    const fs::path input = "/media/in put.mov";
    const fs::path output = "/out/clip.mp4";
    for (const auto& c : cases) {
        // "-n" makes FFmpeg refuse to overwrite an existing output, and "-progress pipe:2" sends
        // progress to standard error. The input path contains a space and must stay one unquoted
        // argument.
        Args expected{"-hide_banner", "-n", "-i", input, "-progress", "pipe:2", "-nostats"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        expected.push_back(output);
        // No picture size is set, so each re-encoding case with a height limit expects a scale
        // filter.
        MediaInfo source;
        source.videoCodec = c.source_video;
        source.audioCodec = "aac";
        EXPECT_EQ(build_ffmpeg_args(c.request, input, output, c.encoder, source), expected)
            << c.request.container << " " << c.request.videoCodec << " " << c.encoder.value_or(VideoEncoder{"-"}).name;
    }
}

// Lossless, PCM and copied audio ignore a requested bitrate, while lossy encoders have a default
// when none is given. For mp3 that default is "-q:a 4", which an explicit bitrate replaces; the
// request's quality is 20 here, so the 4 does not come from it. The "aformat" filter for Opus
// makes FFmpeg convert any other channel layout to one in the list.
TEST(BuildFfmpegArgs, GivesTheAudioBitrateToLossyEncodersOnly)
{
    const std::vector<std::tuple<std::string, std::optional<std::uint32_t>, Args>> cases = {
        {"aac", std::nullopt, {"-c:a", "aac", "-b:a", "192k"}},
        {"aac", 96, {"-c:a", "aac", "-b:a", "96k"}},
        {"mp3", std::nullopt, {"-c:a", "libmp3lame", "-q:a", "4"}},
        {"mp3", 320, {"-c:a", "libmp3lame", "-b:a", "320k"}},
        {"opus", 64, {"-c:a", "libopus", "-b:a", "64k", "-af", "aformat=channel_layouts=mono|stereo|3.0|quad|5.0|5.1|6.1|7.1"}},
        {"vorbis", std::nullopt, {"-c:a", "libvorbis", "-b:a", "160k"}},
        {"vorbis", 256, {"-c:a", "libvorbis", "-b:a", "256k"}},
        {"flac", 256, {"-c:a", "flac"}},
        {"alac", 128, {"-c:a", "alac"}},
        {"pcm", 192, {"-c:a", "pcm_s16le"}},
        {"copy", 64, {"-c:a", "copy"}},
    };
    for (const auto& [codec, bitrate, audio] : cases) {
        PipelineRequest request = request_of("mkv", "none", codec, std::nullopt, 20, false);
        request.audioBitrate = bitrate;
        Args expected{"-hide_banner", "-n", "-i", "/in.wav", "-progress", "pipe:2", "-nostats", "-vn", "-map", "0:a:0?"};
        expected.insert(expected.end(), audio.begin(), audio.end());
        expected.insert(expected.end(), {"-f", "matroska", "/out.mkv"});
        EXPECT_EQ(build_ffmpeg_args(request, "/in.wav", "/out.mkv", std::nullopt, MediaInfo{}), expected)
            << codec << " at " << bitrate.value_or(0);
    }
}

// The limit is compared with the probed height, and a picture already at or below it is not
// scaled. If the height is unknown, the scale filter is added, even when the width is known.
TEST(BuildFfmpegArgs, MakesAPictureSmallerButNeverLarger)
{
    struct Case {
        std::optional<std::uint32_t> limit;
        std::optional<std::uint32_t> width, height; // as probed
        VideoEncoder encoder;
        std::optional<std::string> filter;
    };
    // Rounds odd sides down to even ones, as 4:2:0 video needs: 721x480 becomes 720x480. It is
    // expected only where no scaling happens, because the -2 in "scale=-2:480" already yields an
    // even width.
    const std::string even = "crop=trunc(iw/2)*2:trunc(ih/2)*2";
    // VAAPI encodes from frames in GPU memory, so "format=nv12,hwupload" is needed even for an
    // unchanged picture and must come last, after the filters that work on frames in main memory.
    const std::vector<Case> cases = {
        {1080, 1280, 720, {"libx264"}, std::nullopt},
        {1080, 1920, 1080, {"libx264"}, std::nullopt},
        {720, 1920, 1080, {"libx264"}, "scale=-2:720"},
        {1080, std::nullopt, std::nullopt, {"libx264"}, "scale=-2:1080"},
        {1080, 1280, std::nullopt, {"libx264"}, "scale=-2:1080"},
        {480, 721, 1080, {"libvpx-vp9"}, "scale=-2:480"},
        {1080, 721, 480, {"libsvtav1"}, even},
        {1080, 720, 481, {"libx265"}, even},
        {std::nullopt, 721, 480, {"libx264"}, even},
        {std::nullopt, 1920, 1080, {"libx264"}, std::nullopt},
        {1080, 1280, 720, {"h264_vaapi", "/dev/dri/renderD128"}, "format=nv12,hwupload"},
        {1080, 1281, 720, {"h264_vaapi", "/dev/dri/renderD128"}, even + ",format=nv12,hwupload"},
        {720, 1920, 1080, {"h264_vaapi", "/dev/dri/renderD128"}, "scale=-2:720,format=nv12,hwupload"},
    };
    for (const auto& c : cases) {
        MediaInfo source;
        source.width = c.width;
        source.height = c.height;
        source.videoCodec = "h264";
        auto args = build_ffmpeg_args(request_of("mkv", "h264", "none", c.limit, 20, false), "/in", "/out", c.encoder, source);
        auto flag = std::ranges::find(args, "-vf");
        std::optional<std::string> filter;
        // The filter chain is the argument right after "-vf". A missing flag leaves the optional
        // empty, which is how a case says that no filter is expected.
        if (flag != args.end())
            filter = *std::next(flag);
        EXPECT_EQ(filter, c.filter) << c.limit.value_or(0) << " for " << c.width.value_or(0) << "x" << c.height.value_or(0);
    }
    // This source is both above the limit and odd in width, so either reason would add a filter if
    // the video were encoded. FFmpeg rejects filters on a copied stream.
    auto copied = build_ffmpeg_args(request_of("mkv", "copy", "none", 480, 20, false), "/in", "/out", std::nullopt,
                                    MediaInfo{1, "f", 721, 1080, "h264", {}});
    EXPECT_EQ(std::ranges::find(copied, "-vf"), copied.end()) << "a copied stream is never filtered";
}

// The pixel format depends on the encoder family: yuv420p for NVENC and nv12 for QSV, both through
// "-pix_fmt". VAAPI gets no such option, since its filter chain sets the format before the upload,
// but it needs its device named ahead of the input.
TEST(BuildFfmpegArgs, GivesEachHardwareEncoderWhatItNeeds)
{
    struct Case {
        PipelineRequest request;
        VideoEncoder encoder;
        Args head; // between "-n" and "-i"
        Args video;
    };
    // The cases share container, audio codec and metadata removal, so the arguments around the
    // video part can be fixed in the loop below.
    const std::vector<Case> cases = {
        {request_of("mp4", "h264", "aac", 1080, 20, true), {"h264_nvenc"}, {},
         {"-c:v", "h264_nvenc", "-b:v", "6000k", "-pix_fmt", "yuv420p", "-vf", "scale=-2:1080"}},
        {request_of("mp4", "h265", "aac", std::nullopt, 28, true), {"hevc_nvenc"}, {},
         {"-c:v", "hevc_nvenc", "-b:v", "3200k", "-pix_fmt", "yuv420p", "-tag:v", "hvc1"}},
        {request_of("mp4", "h265", "aac", 2160, 5, true), {"hevc_nvenc"}, {},
         {"-c:v", "hevc_nvenc", "-b:v", "36000k", "-pix_fmt", "yuv420p", "-tag:v", "hvc1", "-vf", "scale=-2:2160"}},
        {request_of("mp4", "h264", "aac", 720, 26, true), {"h264_vaapi", "/dev/dri/renderD128"},
         {"-vaapi_device", "/dev/dri/renderD128"},
         {"-c:v", "h264_vaapi", "-b:v", "1800k", "-vf", "scale=-2:720,format=nv12,hwupload"}},
        {request_of("mp4", "h264", "aac", std::nullopt, 20, true), {"h264_vaapi", "/dev/dri/renderD129"},
         {"-vaapi_device", "/dev/dri/renderD129"}, {"-c:v", "h264_vaapi", "-b:v", "6000k", "-vf", "format=nv12,hwupload"}},
        {request_of("mp4", "h265", "aac", 4320, 24, true), {"hevc_vaapi", "/dev/dri/renderD128"},
         {"-vaapi_device", "/dev/dri/renderD128"},
         {"-c:v", "hevc_vaapi", "-b:v", "25667k", "-tag:v", "hvc1", "-vf", "scale=-2:4320,format=nv12,hwupload"}},
        {request_of("mp4", "h264", "aac", 480, 10, true), {"h264_qsv"}, {},
         {"-c:v", "h264_qsv", "-b:v", "2500k", "-pix_fmt", "nv12", "-vf", "scale=-2:480"}},
        {request_of("mp4", "h265", "aac", 720, 51, true), {"hevc_qsv"}, {},
         {"-c:v", "hevc_qsv", "-b:v", "1600k", "-pix_fmt", "nv12", "-tag:v", "hvc1", "-vf", "scale=-2:720"}},
        {request_of("mp4", "av1", "aac", 1080, 20, true), {"av1_nvenc"}, {},
         {"-c:v", "av1_nvenc", "-b:v", "6000k", "-pix_fmt", "yuv420p", "-tag:v", "av01", "-vf", "scale=-2:1080"}},
        {request_of("mp4", "vp9", "aac", 720, 26, true), {"vp9_vaapi", "/dev/dri/renderD128"},
         {"-vaapi_device", "/dev/dri/renderD128"},
         {"-c:v", "vp9_vaapi", "-b:v", "1800k", "-vf", "scale=-2:720,format=nv12,hwupload"}},
        {request_of("mp4", "vp9", "aac", 480, 10, true), {"vp9_qsv"}, {},
         {"-c:v", "vp9_qsv", "-b:v", "2500k", "-pix_fmt", "nv12", "-vf", "scale=-2:480"}},
    };
    const fs::path input = "/media/in.mov";
    const fs::path output = "/out/clip.mp4";
    for (const auto& c : cases) {
        Args expected{"-hide_banner", "-n"};
        expected.insert(expected.end(), c.head.begin(), c.head.end());
        expected.insert(expected.end(), {"-i", input, "-progress", "pipe:2", "-nostats"});
        expected.insert(expected.end(), {"-map", "0:V:0?"});
        expected.insert(expected.end(), c.video.begin(), c.video.end());
        expected.insert(expected.end(), {"-map", "0:a:0?", "-c:a", "aac", "-b:a", "192k", "-map_metadata", "-1",
                                         "-movflags", "+faststart", "-f", "mp4", output});
        // With an empty MediaInfo the source height is unknown, so each case with a limit expects
        // scaling, even up to 4320 lines.
        EXPECT_EQ(build_ffmpeg_args(c.request, input, output, c.encoder, MediaInfo{}), expected) << c.encoder.name;
    }
}

// The trial must use the arguments a real job would, or an encoder could pass here and fail later.
// That is why the tag and the scale filter are expected, although the picture already has 360
// lines and the null output keeps nothing.
TEST(BuildTestEncodeArgs, EncodesAGeneratedPictureWithAJobsVideoArguments)
{
    // FFmpeg generates the picture itself, so no media file is needed, and five frames keep the
    // trial short. There is no audio part, and the "null" muxer discards the encoded result.
    const Args picture{"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-frames:v", "5", "-map", "0:V:0?"};
    const Args head{"-hide_banner", "-nostats", "-loglevel", "error"};
    const Args null_output{"-f", "null", "-"};
    auto join = [](std::initializer_list<Args> parts) {
        Args all;
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    EXPECT_EQ(build_test_encode_args({"h264_nvenc"}),
              join({head, picture, {"-c:v", "h264_nvenc", "-b:v", "1200k", "-pix_fmt", "yuv420p", "-vf", "scale=-2:360"},
                    null_output}));
    // The device option has to stand before the generated input, just as it precedes the input
    // file in a job.
    EXPECT_EQ(build_test_encode_args({"hevc_vaapi", "/dev/dri/renderD130"}),
              join({head, {"-vaapi_device", "/dev/dri/renderD130"}, picture,
                    {"-c:v", "hevc_vaapi", "-b:v", "1200k", "-tag:v", "hvc1", "-vf", "scale=-2:360,format=nv12,hwupload"},
                    null_output}));
    EXPECT_EQ(build_test_encode_args({"hevc_qsv"}),
              join({head, picture, {"-c:v", "hevc_qsv", "-b:v", "1200k", "-pix_fmt", "nv12", "-tag:v", "hvc1", "-vf", "scale=-2:360"},
                    null_output}));
}

} // namespace
} // namespace brindlecast
