// Engine information: which listed hardware encoders pass their test encodes, the first-line
// rules, the order of runs and every failure text, against fake tools.

#include "engine/engine_info.hpp"
#include "fake_tools.hpp"
#include "jobs/arguments.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace brindlecast {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// Fake tools set through the override variables; PATH holds nothing.
class EngineInfoTest : public test::FakeEngineTest {
protected:
    // `listing` answers "-hide_banner -encoders", `version` answers "-version", `test` every
    // other run (the test encodes).
    void fake_ffmpeg(const std::string& listing, const std::string& version = "printf 'ffmpeg version 9\\n'",
                     const std::string& test = "exit 0")
    {
        // The script joins its first two arguments without a space and matches the result, so
        // `-version` alone and `-hide_banner -encoders` each have a branch and other argument
        // lists fall to `*`. The bodies are pasted in as shell text: an `exit` in one ends the
        // whole tool, and a body must not end in ";", because the ";;" after it would no longer
        // parse.
        test::write_fake_tool(ffmpeg, log, "case \"$1$2\" in -version) " + version + ";; -hide_banner-encoders) "
                                               + listing + ";; *) " + test + ";; esac");
    }
    void fake_ffprobe(const std::string& version = "printf 'ffprobe version 9\\n'")
    {
        // There is no `case` here: the fake ffprobe gives this one answer whatever its arguments
        // are.
        test::write_fake_tool(ffprobe, log, version);
    }
    // Success becomes the text "no error", so a test that expects a failure shows a plain mismatch
    // instead of asking a good result for its error.
    std::string error_of(const Result<EngineInfo>& info) { return info ? "no error" : info.error(); }
    std::vector<std::string> sorted_runs()
    {
        // Runs made at the same time reach the log in varying order. Sorting makes the comparison
        // independent of that while a repeated run still shows as an extra line.
        auto lines = test::log_lines(log);
        std::ranges::sort(lines);
        return lines;
    }
};

TEST_F(EngineInfoTest, RunsListingTestEncodeAndBothVersionsWithNullInput)
{
    fake_ffmpeg("printf ' V..... h264_nvenc  NVIDIA NVENC H.264 encoder\\n'");
    fake_ffprobe();
    auto info = engine_info();
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->ffmpegVersion, "ffmpeg version 9");
    EXPECT_EQ(info->ffprobeVersion, "ffprobe version 9");
    EXPECT_EQ(info->hardwareEncoders, (std::vector<std::string> { "h264_nvenc" }));
    // The listing and both version runs are made at once, the test encode after the listing.
    std::string test_encode = "ffmpeg";
    // The expected line is built with build_test_encode_args, so this test pins that the run uses
    // those arguments, not what they are.
    for (const auto& argument : build_test_encode_args({ "h264_nvenc" }))
        test_encode += "|" + argument;
    // The expected lines must stand in byte order, as sorted_runs returns them. The test encode's
    // line has to sort between the listing and the ffmpeg version run; if its first arguments
    // change, its place here may change too.
    EXPECT_EQ(sorted_runs(), (std::vector<std::string> {
                                 "ffmpeg|-hide_banner|-encoders|stdin=/dev/null",
                                 test_encode + "|stdin=/dev/null",
                                 "ffmpeg|-version|stdin=/dev/null",
                                 "ffprobe|-version|stdin=/dev/null",
                             }));
}

// `script` answers the listing, `encoders` is the expected result in its exact order, and `test`
// answers the test encodes. With its default every encode passes, so rows that leave it out check
// only how the listing is read.
struct ListingCase {
    const char* name;
    std::string script;
    std::vector<std::string> encoders;
    std::string test = "exit 0";
};

// WithParamInterface adds the row without a second testing::Test base, which TestWithParam would
// bring in beside the one from the engine fixture.
class EncoderListings : public EngineInfoTest, public testing::WithParamInterface<ListingCase> { };

TEST_P(EncoderListings, KeepListedCandidatesThatPassTheirTestEncode)
{
    fake_ffmpeg(GetParam().script, "printf 'ffmpeg version 9\\n'", GetParam().test);
    fake_ffprobe();
    auto info = engine_info();
    // This holds for the rows with a failing or killed listing too: such a listing is read for
    // what it printed and does not end the command.
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->hardwareEncoders, GetParam().encoders);
}

// A name counts only as a whole word in exact case: `xh264_qsvx` and `h264_nvenc2` give nothing,
// yet a word in a description does count. In the invalid byte row, \377 breaks `h264_nvenc` in
// two, while `hevc_qsv` after a space is still found. The `case` bodies look for the encoder's
// name among all arguments; where no pattern matches, `case` ends with status 0 and that encode
// passes. `kill -9 $$` makes the shell kill itself, so the run ends by a signal and not with an
// exit status.
INSTANTIATE_TEST_SUITE_P(Table, EncoderListings,
    testing::Values(
        ListingCase { "none", "printf ' V..... libx264  H.264\\n'", {} },
        ListingCase { "empty_output", "exit 0", {} },
        ListingCase { "failing_listing_still_read", "printf ' V..... hevc_qsv\\n'; exit 1", { "hevc_qsv" } },
        ListingCase { "killed_listing_still_read", "printf 'h264_qsv'; kill -9 $$", { "h264_qsv" } },
        ListingCase { "in_fixed_order",
            "printf 'hevc_qsv h264_qsv hevc_nvenc h264_nvenc hevc_videotoolbox h264_videotoolbox'",
            { "h264_videotoolbox", "hevc_videotoolbox", "h264_nvenc", "hevc_nvenc", "h264_qsv", "hevc_qsv" } },
        ListingCase { "each_once", "printf 'h264_nvenc h264_nvenc h264_nvenc'", { "h264_nvenc" } },
        ListingCase { "inside_a_longer_word", "printf 'xh264_qsvx h264_nvenc2'", {} },
        ListingCase { "in_a_description", "printf ' V..... foo  unlike hevc_nvenc\\n'", { "hevc_nvenc" } },
        ListingCase { "case_differs", "printf 'H264_NVENC Hevc_qsv'", {} },
        ListingCase { "on_standard_error_only", "printf 'h264_nvenc' >&2", {} },
        ListingCase { "split_by_invalid_byte", "printf 'h264_\\377nvenc \\377 hevc_qsv'", { "hevc_qsv" } },
        ListingCase { "failing_test_encodes_dropped", "printf 'h264_nvenc hevc_nvenc h264_qsv hevc_qsv'",
            { "hevc_nvenc", "h264_qsv" }, "case \"$*\" in *h264_nvenc*|*hevc_qsv*) exit 1;; esac" },
        ListingCase { "killed_test_encode_dropped", "printf 'h264_nvenc hevc_nvenc'", { "hevc_nvenc" },
            "case \"$*\" in *h264_nvenc*) kill -9 $$;; esac" }),
    test::RowName());

struct VersionCase {
    const char* name;
    std::string script;
    std::string line; // or the error text
};

class VersionLines : public EngineInfoTest, public testing::WithParamInterface<VersionCase> { };

TEST_P(VersionLines, FollowTheFirstLineRules)
{
    // The row's script is the whole tool here, since first_version_line is called directly and no
    // listing or test encode takes part.
    test::write_fake_tool(ffmpeg, log, GetParam().script);
    auto line = first_version_line(ffmpeg.string());
    // The line and the error text come down to one string, which lets rows for failed runs share
    // the table with the others.
    EXPECT_EQ(line ? *line : line.error(), GetParam().line);
}

// Only a carriage return directly before the line feed goes: "v\r\r\n" gives "v\r", and without a
// line feed the return stays. An empty first line is a valid answer, "", unlike no output at all.
// The byte \377 is not UTF-8 and becomes U+FFFD, the bytes EF BF BD. A run that exits with 1 or is
// killed is an error even though it printed a good line first.
INSTANTIATE_TEST_SUITE_P(Table, VersionLines,
    testing::Values(
        VersionCase { "first_of_many", "printf 'ffmpeg version 6.1\\nbuilt with gcc\\nconfiguration: x\\n'", "ffmpeg version 6.1" },
        VersionCase { "carriage_return_line_feed", "printf 'ffmpeg version 6.1\\r\\nnext\\r\\n'", "ffmpeg version 6.1" },
        VersionCase { "only_one_carriage_return_removed", "printf 'v\\r\\r\\nnext'", "v\r" },
        VersionCase { "no_line_feed", "printf 'ffmpeg version 6.1'", "ffmpeg version 6.1" },
        VersionCase { "no_line_feed_trailing_return", "printf 'ffmpeg version 6.1\\r'", "ffmpeg version 6.1\r" },
        VersionCase { "spaces_kept", "printf '  ffmpeg version 6.1  \\n'", "  ffmpeg version 6.1  " },
        VersionCase { "empty_output", "exit 0", "Unknown version" },
        VersionCase { "empty_first_line", "printf '\\nffmpeg version 6.1\\n'", "" },
        VersionCase { "standard_error_ignored", "printf 'noise\\n' >&2; printf 'v1\\n'", "v1" },
        VersionCase { "invalid_bytes_replaced", "printf 'v\\377\\n'", "v\xEF\xBF\xBD" },
        VersionCase { "exit_one", "printf 'ffmpeg version 6.1\\n'; exit 1", "The media engine could not be started." },
        VersionCase { "killed", "printf 'ffmpeg version 6.1\\n'; kill -9 $$", "The media engine could not be started." }),
    test::RowName());

TEST_F(EngineInfoTest, ALongFirstLineIsKeptWhole)
{
    // The line is long enough to show a cut made by a small fixed buffer. A failed run would give
    // "?" and so not match either.
    std::string long_line(20000, 'v');
    test::write_fake_tool(ffmpeg, log, "printf '" + long_line + "\\nsecond\\n'");
    EXPECT_EQ(first_version_line(ffmpeg.string()).value_or("?"), long_line);
}

TEST_F(EngineInfoTest, AVersionRunThatFailsEndsTheCommandAfterAWorkingListing)
{
    // The listing works in both halves, so the error can only come from the version run: first
    // ffmpeg's, then ffprobe's. Failed test encodes merely shorten the encoder list, but a failed
    // version run fails the whole command.
    fake_ffmpeg("printf 'h264_nvenc'", "exit 1");
    fake_ffprobe();
    EXPECT_EQ(error_of(engine_info()), "The media engine could not be started.");

    fake_ffmpeg("printf 'h264_nvenc'");
    fake_ffprobe("exit 1");
    EXPECT_EQ(error_of(engine_info()), "The media engine could not be started.");
}

TEST_F(EngineInfoTest, LaunchErrorsAreReportedAsTheSystemSaysThem)
{
    // An override is not checked for execute permission when the tool is located, so the failure
    // appears only at launch and carries the system's own text.
    test::write_file(ffmpeg, "no execute permission");
    fake_ffprobe();
    EXPECT_EQ(error_of(engine_info()), "Permission denied (os error 13)");

    fake_ffmpeg("exit 0");
    test::write_file(ffprobe, "no execute permission");
    // fake_ffprobe made this path executable earlier, and writing over a file need not clear its
    // mode, so the execute bits are taken away explicitly.
    fs::permissions(ffprobe, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(error_of(engine_info()), "Permission denied (os error 13)");
}

TEST_F(EngineInfoTest, MissingFfprobeStopsBeforeTheListing)
{
    fake_ffmpeg("printf 'h264_nvenc'");
    ScopedEnv no_ffprobe("BRINDLECAST_FFPROBE_PATH", nullptr);
    EXPECT_EQ(error_of(engine_info()), "ffprobe was not found. Install it on PATH or set BRINDLECAST_FFPROBE_PATH.");
    // ffmpeg is present and would have logged its run, so an empty log shows that both tools are
    // located before either is started.
    EXPECT_TRUE(test::log_lines(log).empty());
}

TEST_F(EngineInfoTest, BothMissingNamesOnlyFfmpeg)
{
    // With both tools absent the lookup of ffmpeg fails first and ends the command, so the message
    // about ffprobe does not appear.
    ScopedEnv no_ffmpeg("BRINDLECAST_FFMPEG_PATH", nullptr);
    ScopedEnv no_ffprobe("BRINDLECAST_FFPROBE_PATH", nullptr);
    EXPECT_EQ(error_of(engine_info()), "ffmpeg was not found. Install it on PATH or set BRINDLECAST_FFMPEG_PATH.");
}

TEST_F(EngineInfoTest, ToolsFromTheSearchPathAreRunByBareName)
{
    ScopedEnv no_ffmpeg("BRINDLECAST_FFMPEG_PATH", nullptr);
    ScopedEnv no_ffprobe("BRINDLECAST_FFPROBE_PATH", nullptr);
    // This fake prints its version line for the listing as well. That text names no encoder, so no
    // test encode follows.
    test::write_fake_tool(tools / "ffmpeg", log, "printf 'ffmpeg version path\\n'");
    test::write_fake_tool(tools / "ffprobe", log, "printf 'ffprobe version path\\n'");
    auto info = engine_info();
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->ffmpegVersion, "ffmpeg version path");
    // Each tool's "-version" run both shows that it launches and gives its version line:
    // with the listing, three runs in all.
    EXPECT_EQ(sorted_runs(), (std::vector<std::string> {
                                 "ffmpeg|-hide_banner|-encoders|stdin=/dev/null",
                                 "ffmpeg|-version|stdin=/dev/null",
                                 "ffprobe|-version|stdin=/dev/null",
                             }));
}

// A plain TEST without the fixture keeps the real PATH, so this one needs ffmpeg and ffprobe
// installed on the machine.
TEST(EngineInfoReal, ReportsTheInstalledFfmpeg)
{
    ScopedEnv no_ffmpeg("BRINDLECAST_FFMPEG_PATH", nullptr);
    ScopedEnv no_ffprobe("BRINDLECAST_FFPROBE_PATH", nullptr);
    auto info = engine_info();
    ASSERT_TRUE(info) << info.error();
    EXPECT_TRUE(info->ffmpegVersion.starts_with("ffmpeg version ")) << info->ffmpegVersion;
    EXPECT_TRUE(info->ffprobeVersion.starts_with("ffprobe version ")) << info->ffprobeVersion;
    EXPECT_EQ(info->ffmpegVersion.find('\n'), std::string::npos);
}

} // namespace
} // namespace brindlecast
