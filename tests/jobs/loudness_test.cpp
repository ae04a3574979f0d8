/*
 * Checks how FFmpeg's loudness report is turned into numbers, and how those numbers become an
 * audio filter. The parsing tests build a fake log, vary the stream line, integrated loudness or
 * peak, and pass it to read_loudness_measure. The filter tests mostly skip parsing and fill a
 * LoudnessMeasure by hand, so each decision of loudness_filter can be checked against exact text.
 */
#include "jobs/loudness.hpp"
#include "job_test_support.hpp"

#include <gtest/gtest.h>

namespace brindlecast {
namespace {

using test::error_of;

// The end of a measuring run's standard error, as FFmpeg 5.1 writes it.
std::string measuring_log(const std::string& stream_line, const std::string& integrated, const std::string& peak)
{
    // The output stream is given 192000 Hz on purpose: a reader that took the rate from the wrong
    // section would return that instead of the input's rate.
    return "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '/in.mp4':\n"
           "  Duration: 00:00:03.00, start: 0.000000, bitrate: 1000 kb/s\n"
           "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p, 320x240, 25 fps\n"
           + stream_line + "\n"
           "Stream mapping:\n  Stream #0:1 -> #0:0 (aac (native) -> pcm_s16le (native))\n"
           "Output #0, null, to 'pipe:':\n"
           "  Stream #0:0(und): Audio: pcm_s16le, 192000 Hz, stereo, s16, 6144 kb/s\n"
           "out_time_us=3000000\nprogress=end\n"
           "[Parsed_loudnorm_0 @ 0x55d0c1a0] \n{\n"
           "\t\"input_i\" : \"" + integrated + "\",\n\t\"input_tp\" : \"" + peak + "\",\n"
           "\t\"input_lra\" : \"3.20\",\n\t\"input_thresh\" : \"-37.61\",\n\t\"output_i\" : \"-16.02\",\n"
           "\t\"output_tp\" : \"-1.00\",\n\t\"output_lra\" : \"2.90\",\n\t\"output_thresh\" : \"-26.10\",\n"
           "\t\"normalization_type\" : \"dynamic\",\n\t\"target_offset\" : \"0.02\"\n}\n";
}

const std::string aac_stream = "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, stereo, fltp, 128 kb/s (default)";

TEST(LoudnessMeasure, ReadsTheSummaryAndTheMeasuredStreamsRate)
{
    auto measure = read_loudness_measure(measuring_log(aac_stream, "-27.40", "-8.25"));
    ASSERT_TRUE(measure) << measure.error();
    EXPECT_EQ(measure->integrated, -27.4);
    EXPECT_EQ(measure->true_peak, -8.25);
    EXPECT_EQ(measure->range, 3.2);
    EXPECT_EQ(measure->threshold, -37.61);
    EXPECT_EQ(measure->offset, 0.02);
    EXPECT_EQ(measure->sample_rate, 44100u);
}

TEST(LoudnessMeasure, SilenceHasNoIntegratedLoudness)
{
    // "-inf" is a valid reading here, not a parse failure: the measure succeeds with an empty
    // integrated value, and no filter follows because no gain can be worked out from it.
    auto measure = read_loudness_measure(measuring_log(aac_stream, "-inf", "-inf"));
    ASSERT_TRUE(measure) << measure.error();
    EXPECT_EQ(measure->integrated, std::nullopt);
    EXPECT_EQ(loudness_filter(*measure, -16), std::nullopt);
}

TEST(LoudnessMeasure, RefusesLogsWithoutWhatItNeeds)
{
    const std::string full = measuring_log(aac_stream, "-27.40", "-8.25");
    // Each case removes or spoils one thing. Cutting at the last brace leaves every value present
    // but the JSON unclosed. In the two stream cases the output's 192000 Hz line remains, and must
    // not stand in for the input's rate.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no summary", full.substr(0, full.find("[Parsed_loudnorm"))},
        {"summary cut short", full.substr(0, full.rfind('}'))},
        {"no input audio stream", measuring_log("", "-27.40", "-8.25")},
        {"rate missing", measuring_log("  Stream #0:1: Audio: aac, stereo", "-27.40", "-8.25")},
        {"peak not a number", measuring_log(aac_stream, "-27.40", "high")},
    };
    for (const auto& [name, log] : cases)
        EXPECT_EQ(error_of(read_loudness_measure(log)), "The loudness of this file could not be measured.") << name;
}

TEST(LoudnessFilter, OneGainWhenThePeakStaysBelowTheCeilingElseTheDynamicMode)
{
    struct Case {
        const char* name;
        double integrated, peak;
        int target;
        std::string filter;
    };
    const std::string measured = ":measured_LRA=3.20:measured_thresh=-37.61:offset=0.02:linear=false:print_format=none,aformat=sample_rates=48000";
    // The gain is target minus integrated, and the peak moves with it. From -30 to -16 is 14 dB: a
    // peak of -15 lands on -1.00 exactly and keeps the plain volume, while -14.99 would reach
    // -0.99 and switches to loudnorm.
    const std::vector<Case> cases = {
        {"quiet, room above", -40, -30, -16, "volume=24.00dB"},
        {"loud, turned down", -8, -0.1, -23, "volume=-15.00dB"},
        {"peak lands on the ceiling", -30, -15, -16, "volume=14.00dB"},
        {"peak would pass the ceiling", -30, -14.99, -16,
         "loudnorm=I=-16:TP=-1.00:LRA=7.00:measured_I=-30.00:measured_TP=-14.99" + measured},
        {"peaky source at a loud target", -24.5, -2, -14,
         "loudnorm=I=-14:TP=-1.00:LRA=7.00:measured_I=-24.50:measured_TP=-2.00" + measured},
        {"at the absolute gate", -70, -50, -16, ""},
    };
    for (const auto& c : cases) {
        LoudnessMeasure measure{c.integrated, c.peak, 3.2, -37.61, 0.02, 48000};
        // An empty expected string stands for no filter at all.
        EXPECT_EQ(loudness_filter(measure, c.target).value_or(""), c.filter) << c.name;
    }
    // With 14 dB of gain this peak reaches -1.5, which is under the default ceiling of -1 but over
    // the -2 passed next.
    LoudnessMeasure peaky{-30, -15.5, 3.2, -37.61, 0.02, 48000};
    EXPECT_EQ(loudness_filter(peaky, -16), "volume=14.00dB");
    EXPECT_EQ(loudness_filter(peaky, -16, -2), "loudnorm=I=-16:TP=-2.00:LRA=7.00:measured_I=-30.00:measured_TP=-15.50" + measured)
        << "a lossy encoder's lower ceiling";
    // The peak would reach 12, which forces loudnorm. Its LRA is the measured 18.5 here, whereas
    // the measured 3.2 above gave 7.00.
    LoudnessMeasure wide{-30, -2, 18.5, -40, 0, 44100};
    EXPECT_TRUE(loudness_filter(wide, -16).value_or("").starts_with("loudnorm=I=-16:TP=-1.00:LRA=18.50:")) << "the range is kept";
}

} // namespace
} // namespace brindlecast
