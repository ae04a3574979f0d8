// Jobs of several passes against a fake FFmpeg: which runs a request turns into, what each
// hands to the next, one progress across them, and what is left however the job ends.

#include "jobs/arguments.hpp"
#include "jobs/execution.hpp"
#include "jobs/loudness.hpp"
#include "jobs/target_size.hpp"
#include "job_test_support.hpp"
#include "support.hpp"

#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace brindlecast {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_of;
using test::TempDir;
using Args = std::vector<std::string>;

// A fake FFprobe reporting a clip of 10 s with video and audio, and a fake FFmpeg that logs
// each run's arguments (one line each, every argument followed by "|") and plays each kind
// of pass: the loudness measurement prints a summary, a null run with audio its audio size,
// a first pass writes its statistics file, and a writing run writes as many bytes as the
// next line of ffmpeg.sizes says (refusing an existing file, as "-n" asks). Every run
// reports half of the clip converted; with ffmpeg.hold, run n then waits for ffmpeg.release<n>.
class PlanTest : public testing::Test {
protected:
    void SetUp() override
    {
        use_probe("10.0");
        test::write_file(m_dir / "in.mp4", "media");
        fs::create_directory(m_dir / "out");
        test::write_script(m_tools / "ffmpeg", R"(
line=; for a in "$@"; do line="$line$a|"; done; printf '%s\n' "$line" >> "$0.log"
case "$*" in *-encoders*) echo ' V....D libx264 H.264'; exit 0;; esac
for last in "$@"; do :; done
printf 'Input #0, mov, from x:\n  Stream #0:1: Audio: aac (LC), 48000 Hz, stereo, fltp\nOutput #0, null, to pipe:\nout_time_us=5000000\n' >&2
if [ -f "$0.hold" ]; then
    run=$(grep -c -v -e '|-encoders|' "$0.log")
    while [ ! -e "$0.release$run" ]; do sleep 0.02; done
fi
case "$*" in *print_format=json*)
    printf '[Parsed_loudnorm_0 @ 0x1] \n{\n"input_i" : "-30.00",\n"input_tp" : "-20.00",\n"input_lra" : "2.00",\n"input_thresh" : "-40.00",\n"target_offset" : "0.10"\n}\n' >&2
    exit 0;;
esac
if [ "$last" = - ]; then
    take=no
    for a do
        [ $take = yes ] && { : > "$a-0.log"; stat -c %a "${a%/*}" >> "$0.modes"; }
        take=no; [ "$a" = -passlogfile ] && take=yes
    done
    echo 'video:0kB audio:100kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: unknown' >&2
    exit 0
fi
[ -e "$last" ] && { echo "File '$last' already exists. Exiting." >&2; exit 1; }
size=$(head -n 1 "$0.sizes"); sed -i 1d "$0.sizes"
head -c "$size" /dev/zero > "$last"
[ -f "$0.fail" ] && { echo 'Error while encoding' >&2; exit 1; }
exit 0)");
        sizes({500000});
    }

    void use_probe(const std::string& duration)
    {
        test::write_script(m_tools / "ffprobe", R"(echo '{"streams":[{"codec_type":"video","codec_name":"h264"},{"codec_type":"audio","codec_name":"aac"}],"format":{"duration":")" + duration + R"("}}')");
    }

    void sizes(const std::vector<std::uint64_t>& bytes)
    {
        std::string lines;
        for (auto size : bytes)
            lines += std::to_string(size) + "\n";
        test::write_file(m_tools / "ffmpeg.sizes", lines);
    }

    PipelineRequest request() const
    {
        PipelineRequest job{"job-1", (m_dir / "in.mp4").string(), (m_dir / "out" / "clip.mp4").string(), "mp4", "h264",
                            "aac", std::nullopt, 23, false};
        return job;
    }

    // The request for the audio alone, into `name`.
    PipelineRequest audio_request(const std::string& codec, const std::string& container, const std::string& name) const
    {
        PipelineRequest job = request();
        job.videoCodec = "none";
        job.audioCodec = codec;
        job.container = container;
        job.outputPath = (m_dir / "out" / name).string();
        return job;
    }

    MediaInfo media() const { return {10, "unknown", {}, {}, "h264", "aac"}; }

    Result<std::string> run(const PipelineRequest& job) { return execute_pipeline(m_sink, m_jobs, job); }

    // Each conversion run's arguments, the encoder query left out.
    std::vector<Args> runs() const
    {
        std::vector<Args> found;
        std::istringstream log(test::read_file(m_tools / "ffmpeg.log"));
        for (std::string line; std::getline(log, line);) {
            Args args;
            for (std::size_t start = 0, end; (end = line.find('|', start)) != std::string::npos; start = end + 1)
                args.push_back(line.substr(start, end - start));
            if (args.size() > 1 && args[1] != "-encoders")
                found.push_back(std::move(args));
        }
        return found;
    }

    std::set<std::string> left_in(const fs::path& folder) const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    // The value after an option in an argument list.
    static std::string option(const Args& args, const std::string& name)
    {
        auto at = std::ranges::find(args, name);
        return at == args.end() || at + 1 == args.end() ? "" : *(at + 1);
    }

    // The job's progress went up once, from its passes to 100, and its seconds followed.
    void expect_one_progress(std::size_t passes)
    {
        auto payloads = m_sink.payloads();
        ASSERT_EQ(payloads.size(), passes + 1);
        double previous = 0;
        for (const auto& payload : payloads) {
            double progress = payload["progress"];
            EXPECT_GT(progress, previous);
            EXPECT_NEAR(payload["outTimeSeconds"].get<double>(), progress / 10, 1e-9) << "seconds of the job's own";
            previous = progress;
        }
        EXPECT_EQ(previous, 100);
    }

    TempDir m_tools;
    TempDir m_state;
    TempDir m_temporary;
    TempDir m_dir;
    test::ScopedEnv m_state_home{"XDG_STATE_HOME", m_state.path().c_str()};
    test::ScopedEnv m_tmpdir{"TMPDIR", m_temporary.path().c_str()};
    test::ScopedEnv m_ffmpeg{"BRINDLECAST_FFMPEG_PATH", (m_tools / "ffmpeg").c_str()};
    test::ScopedEnv m_ffprobe{"BRINDLECAST_FFPROBE_PATH", (m_tools / "ffprobe").c_str()};
    test::RecordingSink m_sink;
    EngineState m_jobs;
};

TEST_F(PlanTest, LoudnessMeasuresFirstThenConvertsWithTheGainThatReachesTheTarget)
{
    PipelineRequest job = request();
    job.loudness = -16;
    ASSERT_TRUE(run(job));

    auto args = runs();
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], build_loudness_measure_args(m_dir / "in.mp4", -16));
    EncodeSettings gain{"volume=14.00dB"}; // -30 LUFS measured, peak -20 dBTP: room for 14 dB
    EXPECT_EQ(args[1], build_ffmpeg_args(job, m_dir / "in.mp4", args[1].back(), VideoEncoder{"libx264"}, media(), gain));
    expect_one_progress(2);
    EXPECT_LT(m_sink.payloads()[0]["progress"].get<double>(), 10) << "the measurement is the small part of a video job";
    EXPECT_EQ(left_in(m_dir / "out"), std::set<std::string>{"clip.mp4"});
}

TEST_F(PlanTest, LoudnessIsLeftAloneForASourceWithoutAudio)
{
    test::write_script(m_tools / "ffprobe", R"(echo '{"streams":[{"codec_type":"video","codec_name":"h264"}],"format":{"duration":"10"}}')");
    PipelineRequest job = request();
    job.loudness = -23;
    ASSERT_TRUE(run(job));
    auto args = runs();
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(std::ranges::find(args[0], "-af"), args[0].end());
}

TEST_F(PlanTest, ATargetSizeMeasuresTheAudioThenEncodesTheVideoInTwoPasses)
{
    PipelineRequest job = request();
    job.targetSizeMB = 1;
    job.loudness = -16;
    sizes({900000});
    ASSERT_EQ(run(job).value_or(""), (m_dir / "out" / "clip.mp4").string());

    auto args = runs();
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], build_loudness_measure_args(m_dir / "in.mp4", -16));
    EncodeSettings audio{"volume=14.00dB"};
    EXPECT_EQ(args[1], build_audio_size_args(job, m_dir / "in.mp4", audio));
    // 970,000 bytes aimed at, less 100 kB of audio and the container's share, over 10 s.
    std::uint64_t fixed = 100 * 1024 + container_overhead(10, true, true);
    std::uint32_t kbps = fitting_kbps({1000000, 10, 0.97}, fixed, 100, 1000000).value();
    EXPECT_EQ(kbps, static_cast<std::uint32_t>((970000 - fixed) * 8 / 10 / 1000));
    EncodeSettings first{std::nullopt, std::nullopt, kbps, 1, option(args[2], "-passlogfile")};
    EXPECT_EQ(args[2], build_first_pass_args(job, m_dir / "in.mp4", VideoEncoder{"libx264"}, media(), first));
    EncodeSettings second{"volume=14.00dB", std::nullopt, kbps, 2, first.pass_log};
    EXPECT_EQ(args[3], build_ffmpeg_args(job, m_dir / "in.mp4", args[3].back(), VideoEncoder{"libx264"}, media(), second));

    // The statistics were kept in a private folder, which is gone.
    EXPECT_TRUE(first.pass_log.string().starts_with(m_temporary.path().string() + "/brindlecast-passes-"));
    EXPECT_EQ(test::read_file(m_tools / "ffmpeg.modes"), "700\n");
    EXPECT_TRUE(fs::is_empty(m_temporary.path()));
    expect_one_progress(4);
}

TEST_F(PlanTest, AFileOverTheTargetIsEncodedOnceMoreAtALowerBitrate)
{
    PipelineRequest job = request();
    job.targetSizeMB = 1;
    sizes({1000001, 990000});
    ASSERT_TRUE(run(job));

    auto args = runs();
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(option(args[3], "-pass"), "2");
    EXPECT_EQ(option(args[3], "-passlogfile"), option(args[1], "-passlogfile")) << "the first pass's statistics again";
    EXPECT_LT(std::stoi(option(args[3], "-b:v")), std::stoi(option(args[2], "-b:v")));
    EXPECT_EQ(fs::file_size(m_dir / "out" / "clip.mp4"), 990000u);
    // The redo holds the progress where the encode it repeats had taken it.
    auto payloads = m_sink.payloads();
    ASSERT_EQ(payloads.size(), 5u);
    EXPECT_EQ(payloads[3]["progress"], payloads[2]["progress"]);
    EXPECT_EQ(payloads[4]["progress"], 100);
}

TEST_F(PlanTest, AFileStillOverTheTargetIsNotPublished)
{
    PipelineRequest job = request();
    job.targetSizeMB = 1;
    sizes({1100000, 1000001});
    EXPECT_EQ(error_of(run(job)), "The converted file came out larger than the target size.");
    EXPECT_EQ(runs().size(), 4u);
    EXPECT_EQ(left_in(m_dir / "out"), std::set<std::string>{});
    EXPECT_TRUE(fs::is_empty(m_temporary.path()));
}

TEST_F(PlanTest, AudioAloneGetsTheBitrateThatFitsWithinItsEncodersRange)
{
    struct Case {
        const char* name;
        std::string codec, container;
        std::uint32_t megabytes;
        Args expected_audio;
    };
    // 970,000 bytes less 16 kB and 4 kB of container over 10 s: 759 kbit/s, more than MP3 or AAC take.
    const std::vector<Case> cases = {
        {"aac, capped", "aac", "m4a", 1, {"-map", "0:a:0?", "-c:a", "aac", "-b:a", "320k"}},
        {"mp3 in its average mode", "mp3", "mp3", 1, {"-map", "0:a:0?", "-c:a", "libmp3lame", "-abr", "1", "-b:a", "320k"}},
    };
    for (const auto& c : cases) {
        test::write_file(m_tools / "ffmpeg.log", "");
        sizes({400000});
        PipelineRequest job = audio_request(c.codec, c.container, "song." + c.container);
        job.targetSizeMB = c.megabytes;
        ASSERT_TRUE(run(job)) << c.name;
        auto args = runs();
        ASSERT_EQ(args.size(), 1u) << c.name;
        Args& run = args[0];
        auto map = std::ranges::find(run, "-map");
        ASSERT_NE(map, run.end());
        EXPECT_EQ(Args(map, map + c.expected_audio.size()), c.expected_audio) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(m_temporary.path())) << "one pass needs no folder";
}

TEST_F(PlanTest, AudioThatComesOutShortOfTheTargetIsEncodedOnceMoreAtAHigherBitrate)
{
    use_probe("60");
    PipelineRequest job = audio_request("mp3", "mp3", "song.mp3");
    job.targetSizeMB = 1;
    sizes({800000, 930000});
    ASSERT_TRUE(run(job));

    auto args = runs();
    ASSERT_EQ(args.size(), 2u);
    // 970,000 bytes aimed at, less 16 kB and 24 kB of container, over 60 s: 123 kbit/s.
    EXPECT_EQ(option(args[0], "-b:a"), "123k");
    EXPECT_EQ(option(args[1], "-b:a"), std::to_string(123 * (970000 - 40384) / (800000 - 40384)) + "k");
    EXPECT_EQ(fs::file_size(m_dir / "out" / "song.mp3"), 930000u);
}

TEST_F(PlanTest, RefusalsThatNeedTheProbedSource)
{
    PipelineRequest job = request();
    job.targetSizeMB = 1;
    job.audioCodec = "none";
    use_probe("3600");
    EXPECT_EQ(error_of(run(job)), "The target size is too small for this file: choose at least 49 MB.");
    EXPECT_EQ(runs().size(), 0u) << "refused before any run";

    // With audio, its size is measured before the video's bitrate is known.
    job.audioCodec = "aac";
    EXPECT_EQ(error_of(run(job)), "The target size is too small for this file: choose at least 51 MB.");
    EXPECT_EQ(runs().size(), 1u);

    use_probe("N/A");
    EXPECT_EQ(error_of(run(job)), "A target size needs the file's duration, which could not be read.");

    // H.264 asked for a file that has no video: its audio is all there is to size, and copied.
    test::write_script(m_tools / "ffprobe", R"(echo '{"streams":[{"codec_type":"audio","codec_name":"aac"}],"format":{"duration":"10"}}')");
    job.audioCodec = "copy";
    EXPECT_EQ(error_of(run(job)), "A target size needs a video or lossy audio encoder.");
    EXPECT_EQ(left_in(m_dir / "out"), std::set<std::string>{});
    EXPECT_TRUE(fs::is_empty(m_temporary.path()));
}

TEST_F(PlanTest, CancellingAnyPassEndsTheJobAndLeavesNothing)
{
    PipelineRequest job = request();
    job.targetSizeMB = 1;
    test::write_file(m_tools / "ffmpeg.hold", "");
    for (std::size_t pass = 0; pass < 3; ++pass) {
        test::write_file(m_tools / "ffmpeg.log", "");
        auto release = [&](std::size_t run) { test::write_file(m_tools / ("ffmpeg.release" + std::to_string(run)), ""); };
        for (std::size_t index = 1; index <= 3; ++index)
            fs::remove(m_tools / ("ffmpeg.release" + std::to_string(index)));
        std::size_t events = m_sink.payloads().size();
        auto running = std::async(std::launch::async, [&] { return run(job); });
        // Should an assertion end the test early, the job must not wait on for ever.
        std::shared_ptr<void> release_all(nullptr, [&](void*) { for (std::size_t index = 1; index <= 3; ++index) release(index); });
        // Each earlier pass is let go once it has reported.
        for (std::size_t earlier = 0; earlier < pass; ++earlier) {
            ASSERT_TRUE(m_sink.wait_for(++events));
            release(earlier + 1);
        }
        ASSERT_TRUE(m_sink.wait_for(++events));
        ASSERT_TRUE(cancel_job(m_jobs, "job-1"));
        EXPECT_EQ(error_of(running.get()), "FFmpeg could not complete this conversion.") << pass;
        EXPECT_EQ(runs().size(), pass + 1);
        EXPECT_EQ(left_in(m_dir / "out"), std::set<std::string>{}) << pass;
        EXPECT_TRUE(fs::is_empty(m_temporary.path())) << pass;
        EXPECT_EQ(m_jobs.running(), 0u);
    }
}

TEST_F(PlanTest, AFailedPassEndsTheJobAndLeavesNothing)
{
    PipelineRequest job = request();
    job.targetSizeMB = 1;
    test::write_file(m_tools / "ffmpeg.fail", "");
    EXPECT_EQ(error_of(run(job)), "Error while encoding");
    EXPECT_EQ(left_in(m_dir / "out"), std::set<std::string>{});
    EXPECT_TRUE(fs::is_empty(m_temporary.path()));
}

} // namespace
} // namespace brindlecast
