// Even loudness and target sizes through the bridge tool, with the real FFmpeg on generated
// media, measured afterwards by FFmpeg itself.

#include "process.hpp"
#include "support.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

namespace brindlecast {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::BridgeSession;
using test::TempDir;

// Runs the real FFmpeg; fails the test on error. Gives its standard error.
std::string ffmpeg(const std::vector<std::string>& arguments)
{
    // -y lets a test write over an earlier file, and -nostdin keeps FFmpeg from waiting for or
    // swallowing terminal input.
    std::vector<std::string> args{"-nostdin", "-hide_banner", "-y"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    auto run = run_captured("ffmpeg", args);
    EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error());
    // The check above does not stop the caller. If FFmpeg could not be started there is no log,
    // and an empty text goes back.
    return run ? run->err : "";
}

void generate(const std::string& graph, const fs::path& output, std::vector<std::string> options = {})
{
    std::vector<std::string> args{"-f", "lavfi", "-i", graph};
    // The options stand between the input and the output, so they apply to the output. A "-t" here
    // is what ends a source that has no duration of its own.
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(output.string());
    ffmpeg(args);
}

// Integrated loudness is in LUFS and the peak in dBFS. Both stay 0 if the summary could not be
// read, and then the test has already failed.
struct Loudness {
    double integrated = 0;
    double true_peak = 0;
};

// FFmpeg's ebur128 summary of a file's first audio stream.
Loudness measure_loudness(const fs::path& file)
{
    std::string log = ffmpeg({"-nostats", "-i", file.string(), "-map", "0:a:0", "-af", "ebur128=peak=true", "-f", "null", "-"});
    std::smatch found;
    // The filter also logs values while it runs, so only the text from the last "Summary:" on is
    // searched. If there is none, rfind gives npos, which min() cuts down to the log's length: the
    // summary is then empty and the failures below print the log, where substr would have thrown.
    std::string summary = log.substr(std::min(log.rfind("Summary:"), log.size()));
    Loudness loudness;
    if (std::regex_search(summary, found, std::regex(R"(I:\s+(-?[0-9.]+) LUFS)")))
        loudness.integrated = std::stod(found[1]);
    else
        ADD_FAILURE() << log;
    if (std::regex_search(summary, found, std::regex(R"(Peak:\s+(-?[0-9.]+|-inf) dBFS)")))
        loudness.true_peak = found[1] == "-inf" ? -1000 : std::stod(found[1]);
    else
        ADD_FAILURE() << log;
    return loudness;
}

int sample_rate_of(const fs::path& file)
{
    auto run = run_captured("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=sample_rate",
                                        "-of", "csv=p=0", file.string()});
    EXPECT_TRUE(run && run->status.success());
    // With csv=p=0 the output is the bare number and a newline, such as "44100", and atoi stops at
    // the newline. 0 means that ffprobe could not be run.
    return run ? std::atoi(run->out.c_str()) : 0;
}

class GoalsTest : public testing::Test {
protected:
    json request(const std::string& job_id, const fs::path& input, const fs::path& output, const std::string& container,
                 const std::string& video, const std::string& audio, json goals) const
    {
        json fields = {{"jobId", job_id}, {"inputPath", input.string()}, {"outputPath", output.string()},
                       {"container", container}, {"videoCodec", video}, {"audioCodec", audio}, {"height", nullptr},
                       {"quality", 23}, {"removeMetadata", false}};
        // The goals are added to the common fields, for example {"loudness", -16}, and would
        // replace a field of the same name.
        fields.update(goals);
        return {{"request", fields}};
    }

    // Nothing of the job is left but its input and what it published.
    void expect_only(const std::set<fs::path>& files) const
    {
        // The entries are full paths under m_dir, so callers have to pass full paths too. A
        // missing file fails the comparison just as a leftover one does.
        std::set<fs::path> left{fs::directory_iterator(m_dir.path()), fs::directory_iterator()};
        EXPECT_EQ(left, files);
        EXPECT_TRUE(fs::is_empty(m_temporary.path())) << "a pass log outlived its job";
    }

    // One folder for each purpose, so that expect_only() can ask for exact contents: the state and
    // the tools never show up among a job's files, and whatever is put in TMPDIR can be checked on
    // its own. The folders come before the variables that point to them.
    TempDir m_dir;
    TempDir m_temporary;
    TempDir m_state;
    TempDir m_tools; // for stand-in tools
    test::ScopedEnv m_tmpdir{"TMPDIR", m_temporary.path().c_str()};
    test::ScopedEnv m_state_home{"XDG_STATE_HOME", m_state.path().c_str()};
    test::ScopedEnv m_no_ffmpeg_override{"BRINDLECAST_FFMPEG_PATH", nullptr};
    test::ScopedEnv m_no_probe_override{"BRINDLECAST_FFPROBE_PATH", nullptr};
};

struct LoudnessCase {
    std::string name;
    std::string graph; // a lavfi source a few seconds long
    std::string container, video, audio;
    int target;
};

class LoudnessTargets : public GoalsTest, public testing::WithParamInterface<LoudnessCase> { };

TEST_P(LoudnessTargets, ReachTheTargetWithinOneLuWithRoomUnderThePeak)
{
    const LoudnessCase& c = GetParam();
    const fs::path input = m_dir / "in.mkv";
    // PCM keeps the source's level free of lossy coding. Video options are given only where the
    // graph has a picture.
    generate(c.graph, input, c.video == "none" ? std::vector<std::string>{"-c:a", "pcm_s16le"}
                                               : std::vector<std::string>{"-c:a", "pcm_s16le", "-c:v", "libx264", "-preset", "ultrafast"});
    // Read before the job so that the end can show the rate was kept: the syllables start at 32000
    // Hz and must still have that rate after the gain.
    const int source_rate = sample_rate_of(input);
    const fs::path output = m_dir / ("out." + c.container);
    BridgeSession bridge;
    auto reply = bridge.call(1, "run_pipeline", request("loud", input, output, c.container, c.video, c.audio, {{"loudness", c.target}}));

    // Stops here on an error reply, as there would be no output to measure.
    ASSERT_EQ(reply, (json{{"id", 1}, {"ok", output.string()}}));
    Loudness reached = measure_loudness(output);
    // For a target of -16 this accepts -17 to -15 LUFS.
    EXPECT_NEAR(reached.integrated, c.target, 1.0);
    EXPECT_LE(reached.true_peak, -0.5);
    EXPECT_EQ(sample_rate_of(output), source_rate);
    expect_only({input, output});
}

// A quiet tone and loud noise take one gain; quiet noise that swells and fades like syllables
// has peaks that leave no room for a plain gain to -16 LUFS, so the dynamic mode holds them.
const std::string quiet_tone = "sine=frequency=440:sample_rate=44100:duration=4,volume=-28dB";
// The fixed seed makes the same noise on every run, so the measured loudness does not vary between
// runs.
const std::string loud_noise = "anoisesrc=color=pink:amplitude=0.9:sample_rate=48000:duration=4:seed=11";
const std::string syllables = "anoisesrc=color=pink:amplitude=0.5:sample_rate=32000:duration=6:seed=7,tremolo=f=3:d=0.9,volume=-6dB";
// The labels [out0] and [out1] give the lavfi input two streams, picture and sound. It has to
// stand after quiet_tone, since constants in one file are initialised from top to bottom.
const std::string tone_with_picture = "testsrc=size=320x240:rate=25:duration=3[out0];" + quiet_tone + "[out1]";

INSTANTIATE_TEST_SUITE_P(Sources, LoudnessTargets,
    testing::Values(
        LoudnessCase{"quiet_tone_to_m4a_at_16", quiet_tone, "m4a", "none", "aac", -16},
        LoudnessCase{"quiet_tone_to_mp3_at_23", quiet_tone, "mp3", "none", "mp3", -23},
        LoudnessCase{"loud_noise_to_mp3_at_16", loud_noise, "mp3", "none", "mp3", -16},
        LoudnessCase{"loud_noise_to_wav_at_23", loud_noise, "wav", "none", "pcm", -23},
        LoudnessCase{"syllables_to_wav_at_16", syllables, "wav", "none", "pcm", -16},
        LoudnessCase{"syllables_to_mp3_at_16", syllables, "mp3", "none", "mp3", -16},
        LoudnessCase{"video_with_a_quiet_tone_at_16", tone_with_picture, "mp4", "h264", "aac", -16}),
    test::RowName());

struct SizeCase {
    std::string name;
    std::string graph;
    double seconds;
    std::string container, video, audio;
    int megabytes;
};

class SizeTargets : public GoalsTest, public testing::WithParamInterface<SizeCase> { };

TEST_P(SizeTargets, LandBetween85And100PercentOfTheTarget)
{
    const SizeCase& c = GetParam();
    const fs::path input = m_dir / "in.mkv";
    // At -crf 10 the source keeps nearly all of its noise, so the job has real detail to spend its
    // bits on.
    generate(c.graph, input, {"-t", std::to_string(c.seconds), "-c:v", "libx264", "-preset", "ultrafast", "-crf", "10", "-c:a", "pcm_s16le"});
    const fs::path output = m_dir / ("out." + c.container);
    BridgeSession bridge;
    // A job with a target size runs several passes over the clip, hence the long wait for the
    // reply.
    auto reply = bridge.call(1, "run_pipeline", request("sized", input, output, c.container, c.video, c.audio, {{"targetSizeMB", c.megabytes}}),
                             std::chrono::minutes(5));

    ASSERT_EQ(reply, (json{{"id", 1}, {"ok", output.string()}}));
    // A megabyte is 1,000,000 bytes here, so a 1 MB target accepts files from 850,000 to 1,000,000
    // bytes.
    double share = static_cast<double>(fs::file_size(output)) / (c.megabytes * 1000000.0);
    EXPECT_GE(share, 0.85);
    EXPECT_LE(share, 1.0);
    double previous = 0;
    for (const auto& event : bridge.events()) {
        // An equal value is allowed, so progress may stand still between passes but must not start
        // again from 0 with each one.
        EXPECT_GE(event["payload"]["progress"].get<double>(), previous) << "the progress went back";
        previous = event["payload"]["progress"];
    }
    EXPECT_EQ(previous, 100);
    expect_only({input, output});
}

// Noise in the picture keeps the encoder from reaching the size with bits to spare.
const std::string noisy_picture = "testsrc2=size=320x180:rate=25,noise=alls=30:allf=t[out0];"
                                  "sine=frequency=440:sample_rate=48000[out1]";
const std::string music = "anoisesrc=color=pink:amplitude=0.3:sample_rate=44100:seed=3,highpass=f=60";

// Size and length set the bitrate to hit: 1 MB over 4 seconds is 2000 kbit/s for picture and sound
// together, 2 MB is 4000, and 1 MB over 60 seconds of music is about 133.
INSTANTIATE_TEST_SUITE_P(Targets, SizeTargets,
    testing::Values(
        SizeCase{"video_in_1_mb", noisy_picture, 4, "mp4", "h264", "aac", 1},
        SizeCase{"video_in_2_mb", noisy_picture, 4, "mp4", "h264", "aac", 2},
        SizeCase{"h265_video_in_1_mb", noisy_picture, 3, "mp4", "h265", "aac", 1},
        SizeCase{"mp3_in_1_mb", music, 60, "mp3", "none", "mp3", 1},
        SizeCase{"aac_in_1_mb", music, 60, "m4a", "none", "aac", 1}),
    test::RowName());

TEST_F(GoalsTest, TooSmallATargetIsRefusedWithTheSizeThatWorks)
{
    const fs::path input = m_dir / "in.wav";
    generate("sine=sample_rate=8000:duration=600", input);
    BridgeSession bridge;
    auto reply = bridge.call(1, "run_pipeline", request("small", input, m_dir / "out.mp3", "mp3", "none", "mp3", {{"targetSizeMB", 1}}));
    // Ten minutes at 32 kbit/s take 2.4 MB before the container's share and the room left.
    EXPECT_EQ(reply, (json{{"id", 1}, {"err", "The target size is too small for this file: choose at least 3 MB."}}));
    // The refusal leaves no output and no part file behind.
    expect_only({input});
}

// A stand-in FFmpeg that notes each conversion run, then runs the real one at the media's own
// pace, so that every pass lasts as long as the clip.
class PacedGoalsTest : public GoalsTest {
protected:
    void SetUp() override
    {
        // The encoder query is not noted, since it would shift the count of passes. `exec` makes
        // the script's process FFmpeg itself, so ending that process ends the conversion.
        test::write_script(m_tools / "ffmpeg", "case \"$*\" in *-encoders*) ;; *) echo run >> \"$0.runs\";; esac\n"
                                               "exec ffmpeg -re \"$@\"");
    }

    std::size_t runs() const
    {
        // Before the first pass there is no such file; the stream then yields no lines and the
        // count is 0.
        std::ifstream log(m_tools / "ffmpeg.runs");
        std::size_t count = 0;
        for (std::string line; std::getline(log, line);)
            ++count;
        return count;
    }

    // Set up after the base class's members, so it takes the place of the variable the base had
    // cleared. Only the path is needed here; the script itself is written in SetUp().
    test::ScopedEnv m_ffmpeg{"BRINDLECAST_FFMPEG_PATH", (m_tools / "ffmpeg").c_str()};
};

TEST_F(PacedGoalsTest, CancelDuringEachPassLeavesNothingBehind)
{
    const fs::path input = m_dir / "in.mp4";
    test::make_media(input, 2);
    const fs::path output = m_dir / "out.mp4";
    // Loudness measured, the audio's size measured, then two video passes.
    const json sized = request("passes", input, output, "mp4", "h264", "aac", {{"loudness", -16}, {"targetSizeMB", 1}});
    // Each turn cancels one pass later than the turn before, with a new bridge session and a run
    // count that starts at 0 again.
    for (std::size_t pass = 0; pass < 4; ++pass) {
        fs::remove(m_tools / "ffmpeg.runs");
        BridgeSession bridge;
        ASSERT_TRUE(bridge.request(1, "run_pipeline", sized));
        // The first progress reported once the pass has started.
        bool running = false;
        while (!running) {
            auto line = bridge.read_json();
            ASSERT_TRUE(line && line->contains("event")) << line.value_or(json()) << " before pass " << pass;
            // Events from earlier passes are read and passed over: for pass 2 the loop goes on
            // until three runs have been noted. A reply in place of an event means that the job
            // ended too soon, and the assertion above stops the test instead of letting it wait.
            running = runs() == pass + 1;
        }
        EXPECT_EQ(bridge.call(2, "cancel_job", {{"jobId", "passes"}}), (json{{"id", 2}, {"ok", nullptr}}));
        EXPECT_TRUE(bridge.read_reply(1).contains("err")) << pass;
        // Counted after the job's own reply, when a following pass would already have been noted.
        EXPECT_EQ(runs(), pass + 1) << "no pass starts after a cancel";
        expect_only({input});
    }
}

} // namespace
} // namespace brindlecast
