#include "jobs/arguments.hpp"
#include "jobs/execution.hpp"
#include "job_test_support.hpp"
#include "support.hpp"

#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

namespace brindlecast {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_of;
using test::TempDir;

// Keeps every event it is sent; tests wait on it for a job to reach a point.
class RecordingSink final : public EventSink {
public:
    void emit(std::string_view event, std::string payload_json) override
    {
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(event, "job-progress");
        m_payloads.push_back(json::parse(payload_json));
        m_changed.notify_all();
    }

    bool wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_payloads.size() >= count; });
    }

    std::vector<json> payloads()
    {
        std::lock_guard lock(m_mutex);
        return m_payloads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<json> m_payloads;
};

json event(std::string job_id, double progress, double seconds)
{
    return {{"jobId", job_id}, {"progress", progress}, {"outTimeSeconds", seconds}};
}

TEST(ProgressReader, TurnsOutTimeLinesIntoEvents)
{
    struct Case {
        std::string line;
        double duration;
        std::optional<std::pair<double, double>> expected; // progress, seconds
    };
    const std::vector<Case> cases = {
        {"out_time_us=50000000", 100, std::pair{50.0, 50.0}},
        {"out_time_ms=50000000", 100, std::pair{50.0, 50.0}},
        {"out_time_us=100000000", 100, std::pair{99.5, 100.0}},
        {"out_time_us=250000000", 100, std::pair{99.5, 250.0}},
        {"out_time_us=-2000000", 100, std::pair{0.0, -2.0}},
        {"out_time_us=+1.5e6", 3, std::pair{50.0, 1.5}},
        {"out_time_us=30000000", 0, std::pair{0.0, 30.0}},
        {"out_time_us=30000000", -1, std::pair{0.0, 30.0}},
        {"out_time_us=N/A", 100, std::nullopt},
        {"out_time_us=", 100, std::nullopt},
        {"out_time_us=12 ", 100, std::nullopt},
        {"out_time_us=inf", 100, std::nullopt},
        {" out_time_us=1000000", 100, std::nullopt},
        {"out_time=00:00:01.000000", 100, std::nullopt},
        {"OUT_TIME_US=1000000", 100, std::nullopt},
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        ProgressReader reader(sink, "job", c.duration);
        reader.feed(c.line + "\n");
        auto payloads = sink.payloads();
        if (!c.expected) {
            EXPECT_TRUE(payloads.empty()) << c.line;
            continue;
        }
        ASSERT_EQ(payloads.size(), 1u) << c.line;
        EXPECT_EQ(payloads[0], event("job", c.expected->first, c.expected->second)) << c.line;
    }
}

TEST(ProgressReader, SplitsLinesAcrossReadsAndKeepsThemAll)
{
    RecordingSink sink;
    ProgressReader reader(sink, "job", 4);
    for (std::string_view chunk : {"frame=1\nout_ti", "me_us=2000000\r", "\n\xff line\r\n\nout_time_ms=4000000"})
        reader.feed(chunk);
    EXPECT_EQ(sink.payloads().size(), 1u);
    reader.finish();
    EXPECT_EQ(sink.payloads(), (std::vector{event("job", 50, 2), event("job", 99.5, 4)}));
    EXPECT_EQ(reader.collected(), "frame=1\nout_time_us=2000000\n\xff line\n\nout_time_ms=4000000\n");
}

TEST(SafeError, TakesTheLastLineNamingAnErrorAndMasksBothPaths)
{
    const fs::path input = "/media/in.mov";
    const fs::path output = "/out/clip.mp4";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "FFmpeg could not complete this conversion."},
        {"error: lower case\nFailed with a capital\nINVALID\n", "FFmpeg could not complete this conversion."},
        {"Error one\nInvalid two\nthird failed\nprogress=end\n", "third failed"},
        {"[aac @ 0x5] Error while encoding /out/clip.mp4\r\n", "[aac @ 0x5] Error while encoding [output]"},
        {"  /media/in.mov: Invalid data found, /media/in.mov again \n",
         "  [input]: Invalid data found, [input] again "},
        {"Error opening /out/clip.mp4.part for /media/in.mov\n", "Error opening [output].part for [input]"},
        {"no newline at the end, failed", "no newline at the end, failed"},
    };
    for (const auto& [collected, message] : cases)
        EXPECT_EQ(safe_error(collected, input, output), message) << collected;
}

TEST(SafeError, MasksPathsThatAreNotUtf8)
{
    EXPECT_EQ(safe_error("Error reading /m/\xff.mov\n", "/m/\xff.mov", "/o/a.mp4"), "Error reading [input]");
    EXPECT_EQ(safe_error("Invalid \xc3\n", "/in", "/out"), "Invalid \xef\xbf\xbd");
}

// Whether every child this process started has been waited for (a zombie counts as not).
bool no_child_left()
{
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A fake FFprobe reporting 100 seconds and a fake FFmpeg that answers the encoder query,
// records its arguments (NUL-separated, beside the output), refuses an existing output as
// "-n" asks, and then runs the test's script body with $last set to the output path.
class JobTest : public testing::Test {
protected:
    void SetUp() override
    {
        use_ffprobe(R"(echo '{"streams":[],"format":{"duration":"100.0"}}')");
        test::write_file(m_dir / "in.mp4", "media");
        fs::create_directory(m_dir / "out");
    }

    void use_ffmpeg(const std::string& body)
    {
        test::write_script(m_tools / "ffmpeg",
                           "if [ \"$2\" = -encoders ]; then echo ' V....D libx264 H.264'; exit 0; fi\n"
                           "for last in \"$@\"; do :; done\n"
                           "printf '%s\\0' \"$@\" > \"$last.args\"\n"
                           "cat > \"$last.stdin\"\n"
                           "if [ -e \"$last\" ]; then echo \"File '$last' already exists. Exiting.\" >&2; exit 1; fi\n"
                           + body);
    }

    void use_ffprobe(const std::string& body) { test::write_script(m_tools / "ffprobe", body); }

    PipelineRequest request(std::string job_id = "job-1", std::string output = "clip.mp4") const
    {
        return {std::move(job_id), (m_dir / "in.mp4").string(), (m_dir / "out" / output).string(), "mp4", "h264",
                "aac", std::nullopt, 20, true};
    }

    Result<std::string> run(const PipelineRequest& job) { return execute_pipeline(m_sink, m_jobs, job); }

    std::future<Result<std::string>> start(PipelineRequest job)
    {
        return std::async(std::launch::async, [this, job] { return run(job); });
    }

    static std::vector<std::string> recorded_args(const fs::path& output)
    {
        std::string text = test::read_file(output.string() + ".args");
        std::vector<std::string> args;
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\0', start);
            args.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return args;
    }

    TempDir m_tools;
    test::ScopedEnv m_ffmpeg{"BRINDLECAST_FFMPEG_PATH", (m_tools / "ffmpeg").c_str()};
    test::ScopedEnv m_ffprobe{"BRINDLECAST_FFPROBE_PATH", (m_tools / "ffprobe").c_str()};
    TempDir m_dir;
    RecordingSink m_sink;
    EngineState m_jobs;
};

TEST_F(JobTest, ReportsProgressThenTheWrittenPath)
{
    use_ffmpeg("printf 'frame=1\\nout_time_us=50000000\\r\\nout_time_ms=50000000\\nout_time_us=N/A\\n"
               "out_time_us=100000000\\nprogress=end' >&2\n"
               "printf done > \"$last\"");
    const fs::path output = m_dir / "out" / "clip.mp4";

    EXPECT_EQ(run(request()).value_or(""), output.string());
    EXPECT_EQ(m_sink.payloads(), (std::vector{event("job-1", 50, 50), event("job-1", 50, 50),
                                              event("job-1", 99.5, 100), event("job-1", 100, 100)}));
    EXPECT_EQ(test::read_file(output), "done");
    EXPECT_EQ(recorded_args(output), build_ffmpeg_args(request(), m_dir / "in.mp4", output, VideoEncoder{"libx264"}));
    EXPECT_EQ(m_jobs.running(), 0u);
    EXPECT_TRUE(no_child_left());
}

TEST_F(JobTest, WithoutADurationReportsZeroUntilTheEnd)
{
    use_ffprobe(R"(echo '{"streams":[],"format":{"duration":"N/A"}}')");
    use_ffmpeg("echo out_time_us=3000000 >&2; printf done > \"$last\"");
    ASSERT_TRUE(run(request()));
    EXPECT_EQ(m_sink.payloads(), (std::vector{event("job-1", 0, 3), event("job-1", 100, 0)}));
}

TEST_F(JobTest, WritesANumberedFileWhenTheNameIsTaken)
{
    use_ffmpeg("printf done > \"$last\"");
    test::write_file(m_dir / "out" / "clip.mp4", "older");
    EXPECT_EQ(run(request()).value_or(""), (m_dir / "out" / "clip-2.mp4").string());
    EXPECT_EQ(test::read_file(m_dir / "out" / "clip.mp4"), "older");
    EXPECT_EQ(test::read_file(m_dir / "out" / "clip-2.mp4"), "done");
}

TEST_F(JobTest, FailureDeletesThePartialOutputAndMasksThePaths)
{
    use_ffmpeg("printf partial > \"$last\"\n"
               "echo \"Input #0, mov, from '$4':\" >&2\n"
               "echo \"[mp4 @ 0x1] Invalid data in $4 for $last\" >&2\n"
               "echo 'Conversion ended with errors' >&2\n"
               "exit 1");
    EXPECT_EQ(error_of(run(request())), "[mp4 @ 0x1] Invalid data in [input] for [output]");
    EXPECT_FALSE(fs::exists(m_dir / "out" / "clip.mp4"));
    EXPECT_EQ(m_jobs.running(), 0u);
    EXPECT_TRUE(no_child_left());
}

TEST_F(JobTest, NeverDeletesAFileThatAppearedBeforeFfmpegStarted)
{
    // The probe runs after the name was chosen; a file written then is someone else's.
    const fs::path output = m_dir / "out" / "clip.mp4";
    use_ffprobe("printf theirs > '" + output.string() + "'\n"
                R"(echo '{"streams":[],"format":{"duration":"1"}}')");
    use_ffmpeg("printf ours > \"$last\"");
    EXPECT_EQ(error_of(run(request())), "FFmpeg could not complete this conversion.");
    EXPECT_EQ(test::read_file(output), "theirs");
}

TEST_F(JobTest, FailuresBeforeFfmpegStartsSendNoEvent)
{
    use_ffmpeg("printf done > \"$last\"");
    PipelineRequest bad_height = request();
    bad_height.height = 100;
    EXPECT_EQ(error_of(run(bad_height)), "Height must be between 144 and 4320 pixels.");

    use_ffprobe("exit 1");
    EXPECT_EQ(error_of(run(request())), "FFprobe could not read this media file.");

    use_ffprobe(R"(echo '{"streams":[],"format":{}}')");
    test::write_script(m_tools / "ffmpeg", "echo ' V....D libx264rgb'");
    EXPECT_EQ(error_of(run(request())), "This FFmpeg build does not provide a h264 encoder.");

    fs::permissions(m_tools / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
    PipelineRequest copy = request();
    copy.videoCodec = "copy";
    EXPECT_EQ(error_of(run(copy)), "FFmpeg could not start: Permission denied (os error 13)");

    EXPECT_TRUE(m_sink.payloads().empty());
    EXPECT_FALSE(fs::exists(m_dir / "out" / "clip.mp4"));
}

TEST_F(JobTest, CancelKillsFfmpegAndRemovesItsPartialOutput)
{
    use_ffmpeg("printf partial > \"$last\"; echo out_time_us=1000000 >&2; exec sleep 30");
    auto job = start(request());
    ASSERT_TRUE(m_sink.wait_for(1));
    EXPECT_TRUE(cancel_job(m_jobs, "job-1"));

    EXPECT_EQ(error_of(job.get()), "FFmpeg could not complete this conversion.");
    EXPECT_FALSE(fs::exists(m_dir / "out" / "clip.mp4"));
    EXPECT_EQ(error_of(cancel_job(m_jobs, "job-1")), "This job is no longer running.");
    EXPECT_EQ(error_of(cancel_job(m_jobs, "never-ran")), "This job is no longer running.");
    EXPECT_EQ(m_sink.payloads().size(), 1u);
    EXPECT_TRUE(no_child_left());
}

TEST_F(JobTest, ShutdownStopsRunningJobsAndRefusesNewOnes)
{
    use_ffmpeg("printf partial > \"$last\"; echo out_time_us=1000000 >&2; exec sleep 30");
    auto job = start(request());
    ASSERT_TRUE(m_sink.wait_for(1));
    m_jobs.shutdown();
    EXPECT_EQ(error_of(job.get()), "FFmpeg could not complete this conversion.");
    EXPECT_FALSE(fs::exists(m_dir / "out" / "clip.mp4"));

    EXPECT_EQ(error_of(run(request("job-2", "late.mp4"))), "The process manager is unavailable.");
    EXPECT_FALSE(fs::exists(m_dir / "out" / "late.mp4"));
    EXPECT_TRUE(no_child_left());
}

TEST_F(JobTest, AJobWhoseEntryWasReplacedIsStillWaitedFor)
{
    use_ffmpeg("printf partial > \"$last\"; echo out_time_us=1000000 >&2\n"
               "while [ ! -e \"$last.release\" ]; do sleep 0.02; done\n"
               "exit 1");
    auto first = start(request("same", "a.mp4"));
    ASSERT_TRUE(m_sink.wait_for(1));
    auto second = start(request("same", "b.mp4"));
    ASSERT_TRUE(m_sink.wait_for(2)); // the second job has taken over the entry

    test::write_file(m_dir / "out" / "a.mp4.release", "");
    EXPECT_EQ(error_of(first.get()), "The conversion process was cancelled.");
    EXPECT_FALSE(fs::exists(m_dir / "out" / "a.mp4"));

    ASSERT_TRUE(cancel_job(m_jobs, "same"));
    EXPECT_EQ(error_of(second.get()), "FFmpeg could not complete this conversion.");
    EXPECT_FALSE(fs::exists(m_dir / "out" / "b.mp4"));
    EXPECT_TRUE(no_child_left());
}

TEST_F(JobTest, FfmpegReadsNothingFromTheApplicationsInput)
{
    use_ffmpeg("printf done > \"$last\"");
    int keys[2];
    ASSERT_EQ(::pipe(keys), 0);
    ASSERT_EQ(::write(keys[1], "q\n", 2), 2);
    ::close(keys[1]);
    int saved_input = ::dup(STDIN_FILENO);
    ::dup2(keys[0], STDIN_FILENO);
    ::close(keys[0]);
    auto written = run(request());
    ::dup2(saved_input, STDIN_FILENO);
    ::close(saved_input);

    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(test::read_file(*written + ".stdin"), "");
}

TEST_F(JobTest, OddPathsReachFfmpegAsSingleAbsoluteArguments)
{
    // A leading "-" would be an option, "-" alone standard input, "name:" a protocol.
    const std::string input_name = "-i:pipe:0 'x\"\nnew.mp4";
    test::write_file(m_dir / input_name, "media");
    fs::create_directory(m_dir / "\xff folder");
    fs::create_directory_symlink(m_dir / "\xff folder", m_dir / "linked");
    use_ffmpeg("printf done > \"$last\"");
    test::ScopedCurrentDirectory here(m_dir.path());

    PipelineRequest job = request();
    job.inputPath = input_name;
    job.outputPath = "linked/-n:file:o'ut\n.mp4";
    auto written = run(job);

    const fs::path output = m_dir / "\xff folder" / "-n:file:o'ut\n.mp4";
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, decode_utf8_lossy(output.string()));
    auto args = recorded_args(output);
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[3], (m_dir / input_name).string());
    EXPECT_EQ(args.back(), output.string());
    EXPECT_EQ(test::read_file(output), "done");
}

} // namespace
} // namespace brindlecast
