#include "jobs/target_size.hpp"
#include "job_test_support.hpp"

#include <gtest/gtest.h>

namespace brindlecast {
namespace {

using test::error_of;

TEST(FittingKbps, SharesTheAimedBytesOutOverTheDuration)
{
    struct Case {
        const char* name;
        SizeGoal goal;
        std::uint64_t fixed;
        std::uint32_t lowest, highest;
        std::string expected; // the bitrate, or the refusal
    };
    const std::vector<Case> cases = {
        {"8 MB over 60 s", {8000000, 60, 1}, 0, 100, 1000000, "1066"},
        {"the aim and the fixed bytes come off", {8000000, 60, 0.97}, 500000, 100, 1000000, "968"},
        {"capped at the encoder's highest", {100000000, 10, 0.97}, 0, 32, 320, "320"},
        {"exactly the lowest", {1250000, 100, 1}, 0, 100, 1000000, "100"},
        {"just below the lowest", {1249999, 100, 1}, 0, 100, 1000000,
         "The target size is too small for this file: choose at least 2 MB."},
        {"an hour of video in 1 MB", {1000000, 3600, 0.97}, 16384 + 3600 * 1000, 100, 1000000,
         "The target size is too small for this file: choose at least 51 MB."},
        {"audio in 1 MB", {1000000, 600, 0.97}, 16384 + 600 * 400, 32, 320,
         "The target size is too small for this file: choose at least 3 MB."},
        {"fixed bytes beyond the target", {1000000, 10, 0.97}, 2000000, 100, 1000000,
         "The target size is too small for this file: choose at least 3 MB."},
    };
    for (const auto& c : cases) {
        auto kbps = fitting_kbps(c.goal, c.fixed, c.lowest, c.highest);
        EXPECT_EQ(kbps ? std::to_string(*kbps) : kbps.error(), c.expected) << c.name;
    }
}

TEST(FittingKbps, TheSizeItAsksForIsTheSmallestThatWorks)
{
    for (double duration : {1.0, 7.5, 61.0, 3599.0}) {
        for (std::uint64_t fixed : {0ull, 123456ull, 5000000ull}) {
            SizeGoal goal{1000000, duration, 0.97};
            auto refused = fitting_kbps(goal, fixed, 100, 1000000);
            if (refused)
                continue;
            std::size_t number = refused.error().find("least ") + 6;
            std::uint64_t megabytes = std::stoull(refused.error().substr(number));
            goal.target_bytes = megabytes * bytes_per_megabyte;
            EXPECT_TRUE(fitting_kbps(goal, fixed, 100, 1000000)) << duration << " s, " << fixed;
            goal.target_bytes -= bytes_per_megabyte;
            EXPECT_FALSE(fitting_kbps(goal, fixed, 100, 1000000)) << duration << " s, " << fixed;
        }
    }
}

TEST(CorrectedKbps, ScalesTheRateSoTheStreamLandsAtTheAim)
{
    SizeGoal goal{10000000, 100, 0.97};
    // The stream was meant to take 9,200,000 bytes and took 10,700,000: lower, with some room.
    const double proportional = 736.0 * 9200000 / 10700000;
    std::uint32_t kbps = corrected_kbps(goal, 736, 500000, 11200000, 1000000);
    EXPECT_LT(kbps, proportional);
    EXPECT_GT(kbps, proportional * 0.9);
    // It took 8,000,000: higher in proportion, up to the highest.
    EXPECT_EQ(corrected_kbps(goal, 736, 500000, 8500000, 1000000), 846u);
    EXPECT_EQ(corrected_kbps(goal, 736, 500000, 8500000, 800), 800u);
    EXPECT_EQ(corrected_kbps(goal, 736, 500000, 400000, 1000000), 356u) << "a file no larger than its fixed part: about half";
    EXPECT_EQ(corrected_kbps(goal, 1, 0, 20000000, 1000000), 1u);
}

TEST(ReportedAudioBytes, ReadsTheClosingSummary)
{
    const std::string summary = "video:0kB audio:469kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: unknown\n";
    EXPECT_EQ(reported_audio_bytes("out_time_us=1\n" + summary + "progress=end\n"), 469u * 1024);
    EXPECT_EQ(reported_audio_bytes("video:0kB audio:0kB subtitle:0kB\n"), 0u);
    EXPECT_EQ(reported_audio_bytes("Stream #0:0: Audio: aac\n"), std::nullopt);
    EXPECT_EQ(reported_audio_bytes("video:0kB audio:kB\n"), std::nullopt);
    EXPECT_EQ(reported_audio_bytes("video:0kB audio:12MB\n"), std::nullopt);
}

TEST(TargetSizeEncoders, KnowTheirKinds)
{
    EXPECT_TRUE(is_lossy_audio("aac"));
    EXPECT_TRUE(is_lossy_audio("mp3"));
    EXPECT_FALSE(is_lossy_audio("pcm"));
    EXPECT_FALSE(is_lossy_audio("copy"));
    EXPECT_TRUE(encodes_in_two_passes("libx264"));
    EXPECT_TRUE(encodes_in_two_passes("libx265"));
    EXPECT_FALSE(encodes_in_two_passes("h264_nvenc"));
}

} // namespace
} // namespace brindlecast
