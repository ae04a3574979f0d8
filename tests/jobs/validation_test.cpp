#include "jobs/compatibility.hpp"
#include "jobs/text.hpp"
#include "jobs/validation.hpp"
#include "job_test_support.hpp"
#include "support.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace brindlecast {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::TempDir;

class ValidationTest : public testing::Test {
protected:
    void SetUp() override
    {
        test::write_file(m_dir / "in.mp4", "media");
        fs::create_directory(m_dir / "folder");
        fs::create_directory(m_dir / "out");
    }

    PipelineRequest valid_request() const
    {
        return {"job-1", (m_dir / "in.mp4").string(), (m_dir / "out" / "clip.mp4").string(), "mp4", "h264",
                "aac", std::nullopt, 20, false};
    }

    TempDir m_dir;
};

// The container, its extension and the codecs.
void in(PipelineRequest& request, const fs::path& dir, std::string container, std::string video, std::string audio)
{
    request.outputPath = (dir / "out" / ("c." + container)).string();
    request.container = std::move(container);
    request.videoCodec = std::move(video);
    request.audioCodec = std::move(audio);
}

struct RuleCase {
    const char* name;
    std::function<void(PipelineRequest&, const fs::path& dir)> change;
    const char* message; // empty: the request passes
};

TEST_F(ValidationTest, AppliesTheRulesInOrderWithTheirMessages)
{
    const std::vector<RuleCase> cases = {
        {"empty job id", [](auto& r, auto&) { r.jobId = ""; }, "Invalid job identifier."},
        {"job id of 100 bytes", [](auto& r, auto&) { r.jobId = std::string(100, 'x'); }, ""},
        {"job id of 101 bytes", [](auto& r, auto&) { r.jobId = std::string(101, 'x'); }, "Invalid job identifier."},
        {"random uuid", [](auto& r, auto&) { r.jobId = "0b6f1f8e-3c51-4f0e-9a43-2c9d8f0f6a11"; }, ""},
        {"quality 0", [](auto& r, auto&) { r.quality = 0; }, ""},
        {"quality 51", [](auto& r, auto&) { r.quality = 51; }, ""},
        {"quality 52", [](auto& r, auto&) { r.quality = 52; }, "Quality must be between 0 and 51."},
        {"quality 60 before container", [](auto& r, auto&) { r.quality = 60; r.container = "avi"; },
         "Quality must be between 0 and 51."},
        {"height 143", [](auto& r, auto&) { r.height = 143; }, "Height must be between 144 and 4320 pixels."},
        {"height 144", [](auto& r, auto&) { r.height = 144; }, ""},
        {"height 4320", [](auto& r, auto&) { r.height = 4320; }, ""},
        {"height 4321", [](auto& r, auto&) { r.height = 4321; }, "Height must be between 144 and 4320 pixels."},
        {"container in capitals", [](auto& r, auto&) { r.container = "MP4"; }, "Unsupported output container."},
        {"container avi", [](auto& r, auto&) { r.container = "avi"; }, "Unsupported output container."},
        {"video vp8", [](auto& r, auto&) { r.videoCodec = "vp8"; }, "Unsupported video codec."},
        {"video in capitals", [](auto& r, auto&) { r.videoCodec = "H264"; }, "Unsupported video codec."},
        {"audio wma", [](auto& r, auto&) { r.audioCodec = "wma"; }, "Unsupported audio codec."},
        {"audio pcm", [](auto& r, auto&) { r.audioCodec = "pcm"; }, ""},
        {"audio in capitals", [](auto& r, auto&) { r.audioCodec = "PCM"; }, "Unsupported audio codec."},
        {"every video codec", [](auto& r, auto& d) { in(r, d, "mkv", "av1", "flac"); }, ""},
        {"vp9 and vorbis", [](auto& r, auto& d) { in(r, d, "mkv", "vp9", "vorbis"); }, ""},
        {"webm vp9 opus", [](auto& r, auto& d) { in(r, d, "webm", "vp9", "opus"); }, ""},
        {"mkv in capitals", [](auto& r, auto& d) { in(r, d, "mkv", "h265", "alac"); r.outputPath = (d / "out/c.MKV").string(); }, ""},
        {"mkv written .mka", [](auto& r, auto& d) { in(r, d, "mkv", "none", "aac"); r.outputPath = (d / "out/c.mka").string(); },
         "The output extension must match its container."},
        {"opus written .ogg", [](auto& r, auto& d) { in(r, d, "opus", "none", "opus"); r.outputPath = (d / "out/c.ogg").string(); },
         "The output extension must match its container."},
        {"flac", [](auto& r, auto& d) { in(r, d, "flac", "none", "flac"); }, ""},
        {"ogg", [](auto& r, auto& d) { in(r, d, "ogg", "none", "vorbis"); }, ""},
        {"bitrate 64", [](auto& r, auto&) { r.audioBitrate = 64; }, ""},
        {"bitrate 320", [](auto& r, auto&) { r.audioBitrate = 320; }, ""},
        {"bitrate 100", [](auto& r, auto&) { r.audioBitrate = 100; }, "Unsupported audio bitrate."},
        {"bitrate 0", [](auto& r, auto&) { r.audioBitrate = 0; }, "Unsupported audio bitrate."},
        {"bitrate 128000", [](auto& r, auto&) { r.audioBitrate = 128000; }, "Unsupported audio bitrate."},
        {"odd bitrate with a lossless codec", [](auto& r, auto& d) { in(r, d, "flac", "none", "flac"); r.audioBitrate = 100; },
         "Unsupported audio bitrate."},
        {"audio codec before bitrate", [](auto& r, auto&) { r.audioCodec = "wma"; r.audioBitrate = 100; }, "Unsupported audio codec."},
        {"bitrate before video in an audio container", [](auto& r, auto&) { r.container = "mp3"; r.audioBitrate = 100; },
         "Unsupported audio bitrate."},
        {"mp3 with video copy", [](auto& r, auto&) { r.container = "mp3"; r.videoCodec = "copy"; },
         "Audio containers cannot include video."},
        {"wav with h264", [](auto& r, auto&) { r.container = "wav"; }, "Audio containers cannot include video."},
        {"flac with vp9", [](auto& r, auto& d) { in(r, d, "flac", "vp9", "flac"); }, "Audio containers cannot include video."},
        {"opus with av1", [](auto& r, auto& d) { in(r, d, "opus", "av1", "opus"); }, "Audio containers cannot include video."},
        {"ogg with video copy", [](auto& r, auto& d) { in(r, d, "ogg", "copy", "opus"); }, "Audio containers cannot include video."},
        {"target size for opus audio", [](auto& r, auto& d) { r.targetSizeMB = 8; in(r, d, "opus", "none", "opus"); }, ""},
        {"target size for flac audio", [](auto& r, auto& d) { r.targetSizeMB = 8; in(r, d, "flac", "none", "flac"); },
         "A target size needs a video or lossy audio encoder."},
        {"neither audio nor video", [](auto& r, auto&) { r.videoCodec = "none"; r.audioCodec = "none"; },
         "The pipeline must include audio or video."},
        {"missing input", [](auto& r, auto& d) { r.inputPath = (d / "gone.mp4").string(); }, "The input file could not be opened."},
        {"empty input", [](auto& r, auto&) { r.inputPath = ""; }, "The input file could not be opened."},
        {"input cut short by a NUL", [](auto& r, auto& d) { r.inputPath = (d / "in.mp4").string() + std::string(1, '\0') + "x"; },
         "The input file could not be opened."},
        {"input is a folder", [](auto& r, auto& d) { r.inputPath = (d / "folder").string(); }, "The input path is not a file."},
        {"empty output", [](auto& r, auto&) { r.outputPath = ""; }, "The output path has no parent folder."},
        {"root output", [](auto& r, auto&) { r.outputPath = "/"; }, "The output path has no parent folder."},
        {"bare output name", [](auto& r, auto&) { r.outputPath = "clip.mp4"; }, "The output folder could not be opened."},
        {"missing output folder", [](auto& r, auto& d) { r.outputPath = (d / "nowhere/clip.mp4").string(); },
         "The output folder could not be opened."},
        {"output folder cut short by a NUL",
         [](auto& r, auto& d) { r.outputPath = (d / "out").string() + std::string(1, '\0') + "/clip.mp4"; },
         "The output folder could not be opened."},
        {"output name cut short by a NUL",
         [](auto& r, auto& d) { r.outputPath = (d / "out/clip.mov").string() + std::string(1, '\0') + ".mp4"; },
         "The output filename is invalid."},
        {"output ending in ..", [](auto& r, auto& d) { r.outputPath = (d / "out/..").string(); }, "The output filename is invalid."},
        {"output ending in a separator", [](auto& r, auto& d) { r.outputPath = (d / "out/clip.mp4/").string(); }, ""},
        {"extension in capitals", [](auto& r, auto& d) { r.outputPath = (d / "out/clip.MP4").string(); }, ""},
        {"double extension", [](auto& r, auto& d) { r.outputPath = (d / "out/clip.mp4.mov").string(); },
         "The output extension must match its container."},
        {"no extension", [](auto& r, auto& d) { r.outputPath = (d / "out/clip").string(); },
         "The output extension must match its container."},
        {"only a leading dot", [](auto& r, auto& d) { r.outputPath = (d / "out/.mp4").string(); },
         "The output extension must match its container."},
        {"extension not utf-8", [](auto& r, auto& d) { r.outputPath = (d / "out/clip.mp\xff").string(); },
         "The output extension must match its container."},
        {"fullwidth capitals", [](auto& r, auto& d) { r.outputPath = (d / "out/clip.\xef\xbc\xad\xef\xbc\xb0\xef\xbc\x94").string(); },
         "The output extension must match its container."},
        {"cyrillic look-alike", [](auto& r, auto& d) { r.outputPath = (d / "out/clip.\xd0\x9cp4").string(); },
         "The output extension must match its container."},
        {"output is the input", [](auto& r, auto& d) { r.outputPath = (d / "in.mp4").string(); },
         "The output must not overwrite the input file."},
        {"output is the input by way of ..", [](auto& r, auto& d) { r.outputPath = (d / "out/../in.mp4").string(); },
         "The output must not overwrite the input file."},
        {"existing output", [](auto& r, auto& d) { test::write_file(d / "out/old.mp4", ""); r.outputPath = (d / "out/old.mp4").string(); },
         ""},
        {"missing folders to be made", [](auto& r, auto& d) { r.makeFolders = true; r.outputPath = (d / "new/deeper/clip.mp4").string(); },
         ""},
        {"relative missing folder to be made", [](auto& r, auto&) { r.makeFolders = true; r.outputPath = "new/clip.mp4"; },
         ""},
        {"bare name with folders to be made", [](auto& r, auto&) { r.makeFolders = true; r.outputPath = "clip.mp4"; },
         "The output folder could not be opened."},
        {"a file in the way of folders to be made",
         [](auto& r, auto& d) { r.makeFolders = true; r.outputPath = (d / "in.mp4/new/clip.mp4").string(); },
         "The output folder could not be created."},
        {"a file as the folder to be made",
         [](auto& r, auto& d) { r.makeFolders = true; r.outputPath = (d / "in.mp4/clip.mp4").string(); },
         "The output folder could not be created."},
        {".. among the folders to be made",
         [](auto& r, auto& d) { r.makeFolders = true; r.outputPath = (d / "new/../clip.mp4").string(); },
         "The output folder could not be created."},
        {".. above an existing folder", [](auto& r, auto& d) { r.makeFolders = true; r.outputPath = (d / "out/../new/clip.mp4").string(); },
         ""},
        {"folders to be made cut short by a NUL",
         [](auto& r, auto& d) { r.makeFolders = true; r.outputPath = (d / "new").string() + std::string(1, '\0') + "/clip.mp4"; },
         "The output folder could not be opened."},
        {"loudness -31", [](auto& r, auto&) { r.loudness = -31; }, ""},
        {"loudness -5", [](auto& r, auto&) { r.loudness = -5; }, ""},
        {"loudness -32", [](auto& r, auto&) { r.loudness = -32; }, "Loudness must be between -31 and -5 LUFS."},
        {"loudness -4", [](auto& r, auto&) { r.loudness = -4; }, "Loudness must be between -31 and -5 LUFS."},
        {"loudness after the paths", [](auto& r, auto& d) { r.loudness = 0; r.outputPath = (d / "in.mp4").string(); },
         "The output must not overwrite the input file."},
        {"loudness with copied audio", [](auto& r, auto&) { r.loudness = -16; r.audioCodec = "copy"; },
         "Loudness can only be set when the audio is converted."},
        {"loudness without audio", [](auto& r, auto&) { r.loudness = -16; r.audioCodec = "none"; },
         "Loudness can only be set when the audio is converted."},
        {"loudness range before audio", [](auto& r, auto&) { r.loudness = 3; r.audioCodec = "copy"; },
         "Loudness must be between -31 and -5 LUFS."},
        {"target 1 MB", [](auto& r, auto&) { r.targetSizeMB = 1; }, ""},
        {"target 100000 MB", [](auto& r, auto&) { r.targetSizeMB = 100000; }, ""},
        {"target 0 MB", [](auto& r, auto&) { r.targetSizeMB = 0; }, "Target size must be between 1 and 100000 MB."},
        {"target 100001 MB", [](auto& r, auto&) { r.targetSizeMB = 100001; }, "Target size must be between 1 and 100000 MB."},
        {"target with copied video", [](auto& r, auto&) { r.targetSizeMB = 8; r.videoCodec = "copy"; },
         "A target size needs a video or lossy audio encoder."},
        {"target with copied audio alone", [](auto& r, auto&) { r.targetSizeMB = 8; r.videoCodec = "none"; r.audioCodec = "copy"; },
         "A target size needs a video or lossy audio encoder."},
        {"target with pcm alone",
         [](auto& r, auto& d) { r.targetSizeMB = 8; r.container = "wav"; r.videoCodec = "none"; r.audioCodec = "pcm";
                                r.outputPath = (d / "out/c.wav").string(); },
         "A target size needs a video or lossy audio encoder."},
        {"target with mp3 alone",
         [](auto& r, auto& d) { r.targetSizeMB = 8; r.container = "mp3"; r.videoCodec = "none"; r.audioCodec = "mp3";
                                r.outputPath = (d / "out/c.mp3").string(); },
         ""},
        {"target with video and copied audio", [](auto& r, auto&) { r.targetSizeMB = 8; r.audioCodec = "copy"; }, ""},
        {"target range before the encoder", [](auto& r, auto&) { r.targetSizeMB = 0; r.videoCodec = "copy"; },
         "Target size must be between 1 and 100000 MB."},
        {"loudness before target", [](auto& r, auto&) { r.loudness = -16; r.audioCodec = "copy"; r.targetSizeMB = 0; },
         "Loudness can only be set when the audio is converted."},
    };
    for (const auto& c : cases) {
        PipelineRequest request = valid_request();
        c.change(request, m_dir.path());
        auto result = validate_request(request);
        if (std::string(c.message).empty())
            EXPECT_TRUE(result.has_value()) << c.name << ": " << error_of(result);
        else
            EXPECT_EQ(error_of(result), c.message) << c.name;
    }
}

TEST_F(ValidationTest, ResolvesLinksInTheInputAndTheOutputFolderButNotTheOutputName)
{
    fs::create_directory_symlink(m_dir.path(), m_dir / "alias");
    fs::create_symlink(m_dir / "in.mp4", m_dir / "out" / "linked.mp4");
    PipelineRequest request = valid_request();
    request.inputPath = (m_dir / "alias" / "folder" / ".." / "in.mp4").string();
    request.outputPath = (m_dir / "alias" / "out" / "linked.mp4").string();

    auto paths = validate_request(request);
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->input, m_dir / "in.mp4");
    EXPECT_EQ(paths->output, m_dir / "out" / "linked.mp4");
}

TEST_F(ValidationTest, FoldersToBeMadeLieUnderTheNearestExistingFolderResolved)
{
    fs::create_directory_symlink(m_dir.path(), m_dir / "alias");
    PipelineRequest request = valid_request();
    request.makeFolders = true;
    request.outputPath = (m_dir / "alias" / "out" / "Album" / "CD 2" / "clip.mp4").string();

    auto paths = validate_request(request);
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->output, m_dir / "out" / "Album" / "CD 2" / "clip.mp4");
    EXPECT_FALSE(fs::exists(m_dir / "out" / "Album")) << "validation creates nothing";
}

TEST_F(ValidationTest, RefusesTheInputReachedThroughALinkedOutputFolder)
{
    fs::create_directory_symlink(m_dir.path(), m_dir / "out" / "back");
    PipelineRequest request = valid_request();
    request.outputPath = (m_dir / "out" / "back" / "in.mp4").string();
    EXPECT_EQ(error_of(validate_request(request)), "The output must not overwrite the input file.");
}

TEST_F(ValidationTest, ResolvesRelativePathsAgainstTheCurrentFolder)
{
    test::ScopedCurrentDirectory here(m_dir.path());
    PipelineRequest request = valid_request();
    request.inputPath = "in.mp4";
    request.outputPath = "./out/clip.mp4";

    auto paths = validate_request(request);
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->input, m_dir / "in.mp4");
    EXPECT_EQ(paths->output, m_dir / "out" / "clip.mp4");
}

// The rules against real files are in the bridge table (compatibility_test.cpp); these are
// the sources that table has no file for.
TEST(CheckCompatibility, JudgesOnlyTheStreamsTheJobKeeps)
{
    auto media = [](std::optional<std::string> video, std::optional<std::string> audio) {
        return MediaInfo{1, "f", {}, {}, std::move(video), std::move(audio)};
    };
    auto request = [](std::string container, std::string video, std::string audio) {
        return PipelineRequest{"job", "/in", "/out/o." + container, container, video, audio, {}, 20, false};
    };
    struct Case {
        PipelineRequest request;
        MediaInfo source;
        std::string error; // empty: accepted
    };
    const std::vector<Case> cases = {
        {request("mp4", "h264", "aac"), media({}, {}), "This file has no audio or video to convert."},
        {request("mp3", "none", "mp3"), media("h264", {}), "This file has no audio. Choose MP4 to keep its video."},
        {request("mp4", "none", "aac"), media("h264", {}), "This file has no audio. Choose a video option to keep its video."},
        {request("mp4", "copy", "none"), media({}, "aac"), "This file has no video. Choose an audio option to keep its audio."},
        {request("mp4", "h264", "pcm"), media("h264", {}), ""},
        {request("webm", "copy", "aac"), media("vp8", {}), ""},
        {request("webm", "none", "copy"), media("h264", "vorbis"), ""},
        {request("mp4", "copy", "aac"), media("wmv3", "aac"),
         "MP4 can only copy H.264, H.265, AV1, VP9, MPEG-4, MPEG-2 or MPEG-1 video; this file's video is WMV3. "
         "Choose H.264, H.265 or AV1 to convert it."},
        {request("wav", "none", "copy"), media({}, "pcm_s16be"),
         "WAV can only copy PCM audio; this file's audio is PCM (pcm_s16be). Choose PCM (uncompressed) to convert it."},
    };
    for (const auto& c : cases) {
        auto checked = check_compatibility(c.request, c.source);
        EXPECT_EQ(checked ? "" : checked.error(), c.error)
            << c.request.container << " " << c.request.videoCodec << " " << c.request.audioCodec;
    }
}

TEST(LowerCase, MapsEveryScriptWithCaseAndRefusesInvalidText)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"MP4", "mp4"},
        {"\xc3\x80\xc3\x89\xc3\x9e", "\xc3\xa0\xc3\xa9\xc3\xbe"},          // ÀÉÞ
        {"\xc4\x80\xc5\xb8", "\xc4\x81\xc3\xbf"},                          // ĀŸ
        {"\xce\x91\xce\xa3", "\xce\xb1\xcf\x83"},                          // ΑΣ
        {"\xd0\x94\xd0\x81", "\xd0\xb4\xd1\x91"},                          // ДЁ
        {"\xc4\xb0", "i\xcc\x87"},                                         // İ to i and a combining dot
        {"\xe2\x84\xaa", "k"},                                             // Kelvin sign
        {"\xc7\x84\xc7\x85\xc7\x86", "\xc7\x86\xc7\x86\xc7\x86"},           // DŽ Dž dž: a title case between pairs
        {"\xc4\x81\xc4\x82", "\xc4\x81\xc4\x83"},                          // āĂ: lower stays, upper moves
        {"\xef\xbc\xad\xef\xbc\xb0\xef\xbc\x94", "\xef\xbd\x8d\xef\xbd\x90\xef\xbc\x94"}, // ＭＰ４
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                          // Deseret, four bytes
        {"mp4\xe2\x80\x8b", "mp4\xe2\x80\x8b"},                            // no case: unchanged
        {"mp\xff", std::nullopt},
        {"\xc0\xaf", std::nullopt},                                        // overlong
        {"\xed\xa0\x80", std::nullopt},                                    // surrogate
    };
    for (const auto& [text, lowered] : cases)
        EXPECT_EQ(lower_case(text), lowered) << text;
}

} // namespace
} // namespace brindlecast
