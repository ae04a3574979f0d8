// The row picture: where a video's frame is taken, its size limits, covers and files without a
// picture, with the real helper and FFmpeg; what is run and remembered, with fake tools.

#include "engine/locator.hpp"
#include "engine/media_probe.hpp"
#include "engine/thumbnail.hpp"
#include "fake_tools.hpp"

#include <gtest/gtest.h>

namespace brindlecast {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

constexpr std::string_view url_prefix = "data:image/jpeg;base64,";

// Collects six bits per character in group and gives out a byte as soon as eight are pending. For
// "TWE=" the values are 19, 22 and 4: after W there are 12 bits, so "M" goes out and 4 stay; after
// E there are 10, so "a" goes out and the last 2 are dropped at the "=".
std::string decode_base64(std::string_view text)
{
    static constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    std::uint32_t group = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=')
            break;
        auto value = digits.find(c);
        EXPECT_NE(value, std::string_view::npos) << "not base64: " << c;
        // Bits already given out are not cleared. They move up and fall off the top of the
        // unsigned 32-bit value, and the mask below keeps them out of the next byte.
        group = group << 6 | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((group >> bits) & 0xFF);
        }
    }
    return bytes;
}

TEST(JpegDataUrl, EncodesEveryTailLength)
{
    EXPECT_EQ(jpeg_data_url(""), url_prefix);
    EXPECT_EQ(jpeg_data_url("M"), std::string(url_prefix) + "TQ==");
    EXPECT_EQ(jpeg_data_url("Ma"), std::string(url_prefix) + "TWE=");
    EXPECT_EQ(jpeg_data_url("Man"), std::string(url_prefix) + "TWFu");
    // All 256 byte values go there and back, so signed characters and zero bytes are covered. 256
    // is 85 groups of three and one byte over, so the text ends in "==".
    std::string all_bytes;
    for (int b = 0; b < 256; ++b)
        all_bytes += static_cast<char>(b);
    EXPECT_EQ(decode_base64(jpeg_data_url(all_bytes).substr(url_prefix.size())), all_bytes);
}

// 300 s is where the two rules meet, as a tenth of it is exactly 30. For 7200 s a tenth would be
// 720, so the cap decides.
TEST(ThumbnailTime, ATenthInAtMostThirtySeconds)
{
    EXPECT_EQ(thumbnail_time(0), 0);
    EXPECT_EQ(thumbnail_time(10), 1);
    EXPECT_EQ(thumbnail_time(300), 30);
    EXPECT_EQ(thumbnail_time(7200), 30);
}

// The real engine on generated media, the picture read back with the probe: made by the
// probe helper, and by FFmpeg where there is no helper (a chosen FFprobe).
class RealThumbnail : public testing::TestWithParam<const char*> {
protected:
    TempDir dir;
    ScopedEnv ffmpeg_override { "BRINDLECAST_FFMPEG_PATH", nullptr };
    // Members are set up in this order, so FFprobe is looked up before the override below changes
    // the environment. The string must also outlive the use of its c_str() there.
    std::string chosen_ffprobe = resolve_program("ffprobe").value_or("ffprobe");
    // Comparing with a std::string compares the text of the parameter, not two pointers. "ffmpeg"
    // names an FFprobe explicitly, which rules the helper out; "helper" leaves the variable unset.
    ScopedEnv ffprobe_override { "BRINDLECAST_FFPROBE_PATH", GetParam() == std::string("ffmpeg") ? chosen_ffprobe.c_str() : nullptr };

    // The picture's JPEG, saved to a file; fails the test without one.
    fs::path picture_of(const fs::path& media)
    {
        auto thumbnail = make_thumbnail(media.string());
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // asked of a result that holds a value.
        EXPECT_TRUE(thumbnail) << thumbnail.error();
        // A failed call and a good answer without a picture both end here. The empty path tells
        // the calling test to skip its further checks, since the failure is already recorded.
        if (!thumbnail || !thumbnail->dataUrl) {
            ADD_FAILURE() << "no picture for " << media;
            return {};
        }
        EXPECT_TRUE(thumbnail->dataUrl->starts_with(url_prefix));
        EXPECT_LE(thumbnail->dataUrl->size(), thumbnail_url_limit);
        // The suffix is added to the whole name, as in "clip-10.mkv.jpg", so the picture never
        // overwrites its source.
        auto jpeg = dir / (media.filename().string() + ".jpg");
        test::write_file(jpeg, decode_base64(std::string_view(*thumbnail->dataUrl).substr(url_prefix.size())));
        return jpeg;
    }

    // Measures the saved picture by probing it like any input. A failed probe or a missing
    // dimension gives 0, which matches none of the expected sizes.
    std::pair<std::uint32_t, std::uint32_t> size_of(const fs::path& jpeg)
    {
        auto info = inspect_media(jpeg.string());
        EXPECT_TRUE(info) << info.error();
        return info ? std::pair { info->width.value_or(0), info->height.value_or(0) } : std::pair { 0u, 0u };
    }

    // The mean brightness of the picture, 0 to 255.
    int brightness_of(const fs::path& jpeg)
    {
        // Scaling to a single gray pixel lets FFmpeg do the averaging. Raw output of one such
        // frame is exactly one byte, which is why any other length counts as a failure.
        auto run = run_captured("ffmpeg", { "-v", "error", "-i", jpeg.string(), "-vf", "scale=1:1", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1" });
        EXPECT_TRUE(run && run->status.success() && run->out.size() == 1);
        // Without the unsigned cast a bright value such as 235 would come out negative where char
        // is signed. The -1 for a failed run stays below every threshold used here.
        return run && run->out.size() == 1 ? static_cast<unsigned char>(run->out[0]) : -1;
    }
};

TEST_P(RealThumbnail, VideoFrameIsTakenATenthInAndAtMostThirtySecondsIn)
{
    // For 10 s the frame is due at 1 s, inside 0.8 to 1.2. For 400 s a tenth would be 40 s, where
    // the video is black; only the cap of 30 s lands in the white stretch.
    struct Case {
        double seconds;
        double white_from, white_to; // the only white stretch of an otherwise black video
    } cases[] = { { 10, 0.8, 1.2 }, { 400, 29.5, 30.5 } };
    for (const auto& c : cases) {
        auto clip = dir / ("clip-" + std::to_string(static_cast<int>(c.seconds)) + ".mkv");
        // The long clip has 2 frames a second, 800 in all, to keep encoding short; its frames at
        // 29.5, 30 and 30.5 s are white. With "-g 50" keyframes may lie 5 s apart in the short
        // clip and 25 s in the long one, so the wanted frame need not be a keyframe.
        test::run_ffmpeg({ "-f", "lavfi", "-i", "color=c=black:s=64x36:r=" + std::string(c.seconds > 100 ? "2" : "10") + ":d=" + std::to_string(c.seconds),
            "-vf", "drawbox=c=white:t=fill:enable='between(t," + std::to_string(c.white_from) + "," + std::to_string(c.white_to) + ")'",
            "-c:v", "mpeg4", "-g", "50", clip.string() });
        auto jpeg = picture_of(clip);
        if (jpeg.empty())
            continue;
        EXPECT_GT(brightness_of(jpeg), 200) << c.seconds << " s";
    }
}

TEST_P(RealThumbnail, FitsTheBoxWithItsShapeKeptAndIsNeverEnlarged)
{
    // The box is 160x90 and the tighter side decides. 320x240 is scaled by 90/240 to 120x90, and
    // 90x1600 gives a width of 5.06, so 5. 4000x20 would be 0.8 high but keeps one row. 720x576
    // with 16:15 pixels is shown as 768x576, which is 4:3 and so 120x90.
    struct Case {
        const char* name;
        std::vector<std::string> video; // lavfi source, then options
        std::pair<std::uint32_t, std::uint32_t> size;
    } cases[] = {
        { "wide", { "testsrc=s=640x360:d=0.2" }, { 160, 90 } },
        { "four_by_three", { "testsrc=s=320x240:d=0.2" }, { 120, 90 } },
        { "tall", { "testsrc=s=90x1600:d=0.2" }, { 5, 90 } },
        { "very_wide", { "testsrc=s=4000x20:d=0.2" }, { 160, 1 } },
        { "small", { "testsrc=s=40x30:d=0.2" }, { 40, 30 } },
        { "anamorphic", { "testsrc=s=720x576:d=0.2", "-vf", "setsar=16/15" }, { 120, 90 } },
    };
    for (const auto& c : cases) {
        auto clip = dir / (std::string(c.name) + ".mkv");
        std::vector<std::string> arguments { "-f", "lavfi", "-i" };
        // The source has to come first in the list because it completes the "-i" just before it;
        // options after it then apply to the output.
        arguments.insert(arguments.end(), c.video.begin(), c.video.end());
        arguments.insert(arguments.end(), { "-c:v", "ffv1", clip.string() });
        test::run_ffmpeg(arguments);
        auto jpeg = picture_of(clip);
        if (!jpeg.empty()) {
            EXPECT_EQ(size_of(jpeg), c.size) << c.name;
        }
    }
}

// FFmpeg 5.1 writes no display matrix from a "rotate" tag: the track header of the MP4 gets
// a quarter turn by hand (its version 0 layout: the matrix 40 bytes after the box's name).
void turn_a_quarter(const fs::path& mp4)
{
    std::string bytes = test::read_file(mp4);
    // Finds the first track header, which is enough for a clip with a single video track. A failed
    // assertion leaves this function but not the calling test.
    auto header = bytes.find("tkhd");
    ASSERT_NE(header, std::string::npos);
    // The version is the byte right after the four-letter name. Version 1 has wider time fields,
    // which would move the matrix away from offset 44.
    ASSERT_EQ(bytes[header + 4], 0) << "a version 0 track header";
    // The first two columns are 16.16 fixed point, so 0x10000 is 1 and 0xFFFF0000 is -1; the last
    // column is 2.30, where 0x40000000 is 1. Together they swap the axes and negate one, a quarter
    // turn.
    const std::uint32_t matrix[9] = { 0, 0x10000, 0, 0xFFFF0000, 0, 0, 0, 0, 0x40000000 };
    for (std::size_t i = 0; i < 9; ++i) {
        // MP4 numbers are big-endian, so the highest byte goes first: 0x10000 is stored as 00 01
        // 00 00.
        for (std::size_t b = 0; b < 4; ++b)
            bytes[header + 44 + i * 4 + b] = static_cast<char>(matrix[i] >> (24 - 8 * b));
    }
    test::write_file(mp4, bytes);
}

TEST_P(RealThumbnail, ATurnedVideoIsShownUpright)
{
    // The stored frame is 320x180 and is shown as 180x320. Scaled by 90/320 the width is 50.625,
    // so 51; ignoring the turn would give 160x90.
    auto clip = dir / "turned.mp4";
    test::run_ffmpeg({ "-f", "lavfi", "-i", "testsrc=s=320x180:d=0.2", "-c:v", "libx264", "-preset", "ultrafast", clip.string() });
    turn_a_quarter(clip);
    auto jpeg = picture_of(clip);
    if (!jpeg.empty()) {
        EXPECT_EQ(size_of(jpeg), (std::pair<std::uint32_t, std::uint32_t> { 51, 90 }));
    }
}

TEST_P(RealThumbnail, ABusyPictureStaysWithinTheSizeLimit)
{
    auto clip = dir / "noise.mkv";
    // Independent noise in brightness and both colours is about the hardest thing for JPEG to
    // compress. The length limit itself is checked in picture_of; the size check below shows that
    // the picture was not made smaller to meet it.
    test::run_ffmpeg({ "-f", "lavfi", "-i", "nullsrc=s=1280x720:d=0.04,geq=lum='random(1)*255':cb='random(2)*255':cr='random(3)*255'",
        "-c:v", "ffv1", clip.string() });
    auto jpeg = picture_of(clip);
    if (!jpeg.empty()) {
        EXPECT_EQ(size_of(jpeg), (std::pair<std::uint32_t, std::uint32_t> { 160, 90 }));
    }
}

TEST_P(RealThumbnail, AudioWithACoverGivesTheCover)
{
    auto song = dir / "song.mp3";
    // The second input becomes a one-frame stream marked as attached picture, which is how a cover
    // is stored. Being square, 600x600 fits the box as 90x90.
    test::run_ffmpeg({ "-f", "lavfi", "-i", "sine=duration=2", "-f", "lavfi", "-i", "color=c=white:s=600x600:d=0.1", "-map", "0", "-map", "1",
        "-c:a", "libmp3lame", "-c:v", "mjpeg", "-frames:v", "1", "-disposition:v", "attached_pic", song.string() });
    auto jpeg = picture_of(song);
    if (jpeg.empty())
        return;
    EXPECT_EQ(size_of(jpeg), (std::pair<std::uint32_t, std::uint32_t> { 90, 90 }));
    EXPECT_GT(brightness_of(jpeg), 200);
}

TEST_P(RealThumbnail, NoUsablePictureIsNoError)
{
    auto song = dir / "song.mp3";
    test::run_ffmpeg({ "-f", "lavfi", "-i", "sine=duration=1", song.string() });
    auto clip = dir / "clip.mp4";
    test::make_media(clip, 2);
    std::string bytes = test::read_file(clip);
    test::write_file(dir / "cut.mp4", bytes.substr(0, bytes.size() / 3));
    std::string noise;
    // Unsigned multiplication wraps, and the top byte of each product is taken. The bytes look
    // random but are the same in every run, so a failure can be repeated.
    for (unsigned i = 0; i < 20000; ++i)
        noise += static_cast<char>((i * 2654435761u) >> 24);
    test::write_file(dir / "noise.mp4", noise);
    test::write_file(dir / "empty.mp4", "");
    // Sound without a cover, a video cut to its first third, noise and an empty file all have to
    // succeed with no dataUrl. A file that is gone is different and gives an error.
    for (const char* name : { "song.mp3", "cut.mp4", "noise.mp4", "empty.mp4" }) {
        auto thumbnail = make_thumbnail((dir / name).string());
        ASSERT_TRUE(thumbnail) << name << ": " << thumbnail.error();
        EXPECT_EQ(thumbnail->dataUrl, std::nullopt) << name;
    }
    EXPECT_EQ(make_thumbnail((dir / "gone.mp4").string()).error(), "The selected input file no longer exists.");
}

// Each RealThumbnail test runs once per parameter. The parameter also becomes the end of the
// test's name, where GoogleTest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Makers, RealThumbnail, testing::Values("helper", "ffmpeg"),
    [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Fake tools: a probe that tells the duration, an FFmpeg that prints a JPEG's first bytes.
class FakeThumbnail : public test::FakeEngineTest {
protected:
    fs::path clip = dir / "clip.mp4";

    void SetUp() override
    {
        test::write_file(clip, "video bytes");
        // The octal escapes are the bytes FF D8 FF E0, the same four that the tests pass to
        // jpeg_data_url for comparison.
        test::write_fake_tool(ffmpeg, log, R"(printf '\377\330\377\340')");
    }
    // Both arguments are pasted into a printf format inside single quotes, so they must hold no
    // single quote, percent sign or backslash. The duration is sent as a JSON string, which allows
    // "N/A".
    void fake_probe(const std::string& streams, const std::string& duration)
    {
        test::write_fake_tool(ffprobe, log,
            R"(printf '{"streams":)" + streams + R"(,"format":{"duration":")" + duration + R"("}}')");
    }
    // The FFmpeg runs logged: the arguments between "-v error" and "-frames:v".
    std::vector<std::string> picture_runs()
    {
        std::vector<std::string> runs;
        for (const auto& line : test::log_lines(log)) {
            if (!line.starts_with("ffmpeg|"))
                continue;
            // 10 is the length of "|-v|error|", so begin is the first character after it. Cutting
            // out the middle leaves these tests independent of the output options.
            auto begin = line.find("|-v|error|") + 10;
            runs.push_back(line.substr(begin, line.find("|-frames:v") - begin));
        }
        return runs;
    }
};

TEST_F(FakeThumbnail, SeeksIntoVideoAndTakesTheFirstPictureOtherwise)
{
    // 25 s seeks to 2.5 s, 3600.5 s hits the cap, and an unreadable duration means the start.
    // Audio gets no seek and uses "v" in place of "V", because FFmpeg's "V" leaves attached
    // pictures out and a cover would not be found.
    const std::string video = R"([{"codec_type":"video","codec_name":"h264","width":64,"height":36}])";
    const std::string audio = R"([{"codec_type":"audio","codec_name":"mp3"}])";
    struct Case {
        std::string streams, duration, expected;
    } cases[] = {
        { video, "25", "-ss|2.500|-i|" + clip.string() + "|-map|0:V:0" },
        { video, "3600.5", "-ss|30.000|-i|" + clip.string() + "|-map|0:V:0" },
        { video, "N/A", "-ss|0.000|-i|" + clip.string() + "|-map|0:V:0" },
        { audio, "25", "-i|" + clip.string() + "|-map|0:v:0" },
    };
    for (const auto& c : cases) {
        fake_probe(c.streams, c.duration);
        // Emptied so that picture_runs sees this case's runs alone.
        test::write_file(log, "");
        auto thumbnail = make_thumbnail(clip.string());
        ASSERT_TRUE(thumbnail) << thumbnail.error();
        EXPECT_EQ(thumbnail->dataUrl, jpeg_data_url("\xFF\xD8\xFF\xE0"));
        EXPECT_EQ(picture_runs(), (std::vector<std::string> { c.expected }));
    }
}

TEST_F(FakeThumbnail, AVideoWithoutAFrameThatFarInGivesItsFirst)
{
    fake_probe(R"([{"codec_type":"video","codec_name":"h264"}])", "25");
    // Prints the picture only when asked for the very start. For another time no pattern matches,
    // and the script succeeds with no output, as when a seek finds no frame.
    test::write_fake_tool(ffmpeg, log, R"(case "$*" in *"-ss 0.000 "*) printf '\377\330\377\340';; esac)");
    auto thumbnail = make_thumbnail(clip.string());
    ASSERT_TRUE(thumbnail) << thumbnail.error();
    EXPECT_EQ(thumbnail->dataUrl, jpeg_data_url("\xFF\xD8\xFF\xE0"));
    EXPECT_EQ(picture_runs(), (std::vector<std::string> { "-ss|2.500|-i|" + clip.string() + "|-map|0:V:0",
                                  "-ss|0.000|-i|" + clip.string() + "|-map|0:V:0" }));
}

TEST_F(FakeThumbnail, AnUnchangedFileIsNotDecodedAgain)
{
    fake_probe(R"([{"codec_type":"video"}])", "10");
    // A file just written has no settled identity yet, so a call made too early could run FFmpeg
    // again and spoil the count.
    test::wait_until_settled({ clip, ffmpeg, ffprobe });
    ASSERT_TRUE(make_thumbnail(clip.string()));
    ASSERT_TRUE(make_thumbnail(clip.string()));
    EXPECT_EQ(picture_runs().size(), 1u);
    test::write_file(clip, "other video bytes");
    test::wait_until_settled({ clip });
    ASSERT_TRUE(make_thumbnail(clip.string()));
    EXPECT_EQ(picture_runs().size(), 2u);
}

TEST_F(FakeThumbnail, WhatIsNoJpegIsNoPicture)
{
    fake_probe(R"([{"codec_type":"video"}])", "10");
    // The first body succeeds with the wrong bytes, the second fails with none, and the third
    // prints the start of a JPEG but fails. The last shows that the exit status counts as well as
    // the bytes.
    for (std::string body : { "printf 'not a picture'", "exit 1", R"(printf '\377\330\377'; exit 1)" }) {
        test::write_fake_tool(ffmpeg, log, body);
        auto thumbnail = make_thumbnail(clip.string());
        ASSERT_TRUE(thumbnail) << thumbnail.error();
        EXPECT_EQ(thumbnail->dataUrl, std::nullopt) << body;
    }
}

TEST_F(FakeThumbnail, AMissingEngineIsAnError)
{
    fake_probe(R"([{"codec_type":"video"}])", "10");
    // With the override gone the search path decides, and this fixture has no ffmpeg there. Unlike
    // a file without a picture, this has to reach the caller as an error.
    ScopedEnv no_override("BRINDLECAST_FFMPEG_PATH", nullptr);
    EXPECT_EQ(make_thumbnail(clip.string()).error(), "ffmpeg was not found. Install it on PATH or set BRINDLECAST_FFMPEG_PATH.");
}

} // namespace
} // namespace brindlecast
