/*
 * Follows a conversion from FFmpeg's progress and error text to the published file. Progress
 * parsing and error wording are first tested on fixed text, and the wording then on failures of
 * the real FFmpeg. The job tests run the whole pipeline against shell scripts, found through
 * environment variables, that decide what is written, reported and returned. Progress events
 * arrive in a recording sink, and waiting for one tells a test that the script is running and has
 * written its partial output before it cancels, shuts down or replaces the job. Afterwards the
 * tests look at the output folder, the recorded arguments, the job table and the child processes
 * as well as the result.
 */
#include "engine/locator.hpp"
#include "jobs/arguments.hpp"
#include "jobs/execution.hpp"
#include "job_test_support.hpp"
#include "support.hpp"

#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

namespace brindlecast {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_of;
using test::TempDir;

using test::RecordingSink;

json event(std::string job_id, double progress, double seconds)
{
    return {{"jobId", job_id}, {"progress", progress}, {"outTimeSeconds", seconds}};
}

TEST(ProgressReader, TurnsOutTimeLinesIntoEvents)
{
    struct Case {
        std::string line;
        double duration;
        // Empty when the line must send no event.
        std::optional<std::pair<double, double>> expected; // progress, seconds
    };
    // Both keys count microseconds, in spite of the "ms" in one: 50000000 is 50 s, half of 100.
    // Progress stops at 99.5, since 100 is kept for the finished job, and does not fall below 0,
    // while the seconds are passed on unclamped. A duration of zero or less gives progress 0. The
    // key must open the line in lower case, and the whole value must be a finite number, so "12 "
    // and "inf" are dropped.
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
        JobProgress progress(sink, "job", c.duration);
        ProgressReader reader(progress);
        // The newline completes the line; without it the reader would hold the text back until
        // finish().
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
    JobProgress progress(sink, "job", 4);
    ProgressReader reader(progress);
    // The first cut falls inside a key and the second between "\r" and "\n", so neither may end a
    // line early. The last chunk has no newline, and its line stays pending.
    for (std::string_view chunk : {"frame=1\nout_ti", "me_us=2000000\r", "\n\xff line\r\n\nout_time_ms=4000000"})
        reader.feed(chunk);
    EXPECT_EQ(sink.payloads().size(), 1u);
    // finish() treats the pending text as a line: 4 s of 4 would be 100, which is held at 99.5.
    reader.finish();
    EXPECT_EQ(sink.payloads(), (std::vector{event("job", 50, 2), event("job", 99.5, 4)}));
    // The collected text loses its carriage returns but keeps the blank line and the byte that is
    // not UTF-8, and the last line gains a newline.
    EXPECT_EQ(reader.collected(), "frame=1\nout_time_us=2000000\n\xff line\n\nout_time_ms=4000000\n");
}

TEST(SafeError, TakesTheLastLineNamingAnErrorAndMasksBothPaths)
{
    const fs::path input = "/media/in.mov";
    const fs::path output = "/out/clip.mp4";
    // "Error", "Invalid" and "failed" are matched in exactly this case, so the second text names
    // no error and gets the general sentence. In the third, "progress=end" is passed over and
    // "third failed" is the last match. Each occurrence of a path is replaced, even where it only
    // begins a longer name: "/out/clip.mp4.part" becomes "[output].part". Spaces at either end
    // stay.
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
    // The path has to be masked while the text still holds its raw bytes. Were the byte 0xff
    // replaced first, the path would no longer be found in the line.
    EXPECT_EQ(safe_error("Error reading /m/\xff.mov\n", "/m/\xff.mov", "/o/a.mp4"), "Error reading [input]");
    // A lone lead byte becomes U+FFFD, so the message is valid UTF-8.
    EXPECT_EQ(safe_error("Invalid \xc3\n", "/in", "/out"), "Invalid \xef\xbf\xbd");
}

TEST(SafeError, PassesOverFfmpegsClosingLinesToTheCause)
{
    const fs::path output = "/out/clip.mp4";
    // FFmpeg ends with lines that only report the consequence, such as "Conversion failed!", so
    // the last line naming an error is often not the useful one. In the first text the cause holds
    // none of the three error words and is still chosen, past the stream mapping, the repeat
    // notice and the encoder statistics. The "Qavg" line shows that a component tag alone does not
    // make a line a cause.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[webm @ 0x1] Only VP8 or VP9 or AV1 video and Vorbis or Opus audio and WebVTT subtitles are supported for WebM.\n"
         "Could not write header for output file #0 (incorrect codec parameters ?): Invalid argument\n"
         "Error initializing output stream 0:1 -- \nStream mapping:\n  Stream #0:0 -> #0:0 (copy)\n"
         "    Last message repeated 1 times\n[aac @ 0x2] Qavg: nan\nConversion failed!\n",
         "[webm @ 0x1] Only VP8 or VP9 or AV1 video and Vorbis or Opus audio and WebVTT subtitles are supported for WebM."},
        // With no cause before them, the first closing line that names an error.
        {"Press [q] to stop\nError while opening encoder for output stream #0:0 - maybe incorrect parameters such as "
         "bit_rate, rate, width or height\nConversion failed!\n",
         "Error while opening encoder for output stream #0:0 - maybe incorrect parameters such as bit_rate, rate, "
         "width or height"},
        {"frame=1\nConversion failed!\nprogress=end\n", "Conversion failed!"},
        {"File '/out/clip.mp4' already exists. Exiting.\n", "File '[output]' already exists. Exiting."},
        // Common causes in plain words.
        {"[mp4 @ 0x3] Could not find tag for codec pcm_s16le in stream #0, codec not currently supported in container\n"
         "Could not write header for output file #0 (incorrect codec parameters ?): Invalid argument\n",
         "The chosen container cannot hold PCM. Choose another container, or convert that stream."},
        {"Error writing trailer of /out/clip.mp4: No space left on device\n", "The output drive is full."},
        {"Unknown encoder 'libmp3lame'\n", "This FFmpeg build does not provide the libmp3lame encoder."},
    };
    for (const auto& [collected, message] : cases)
        EXPECT_EQ(safe_error(collected, "/media/in.mov", output), message) << collected;
}

TEST(SafeError, NamesTheCauseOfRealFfmpegFailures)
{
    TempDir dir;
    test::make_media(dir / "in.mp4", 0.3, 64, 64);
    // The file has to exist beforehand for the "-n" case below, where FFmpeg refuses to overwrite
    // it.
    test::write_file(dir / "taken.mkv", "someone's file");
    auto ffmpeg = executable("ffmpeg");
    ASSERT_TRUE(ffmpeg) << ffmpeg.error();
    struct Case {
        std::vector<std::string> options;
        std::string output;
        std::string message; // a pattern: FFmpeg's component tags hold addresses
    };
    const std::vector<Case> cases = {
        {{"-c:v", "copy", "-c:a", "copy"}, "out.webm",
         R"(\[webm @ 0x[0-9a-f]+\] Only VP8 or VP9 or AV1 video and Vorbis or Opus audio and WebVTT subtitles are supported for WebM\.)"},
        {{"-vn", "-c:a", "copy"}, "out.mp3",
         R"(\[mp3 @ 0x[0-9a-f]+\] Invalid audio stream\. Exactly one MP3 audio stream is required\.)"},
        {{"-vn", "-c:a", "pcm_s16le"}, "pcm.mp4",
         R"(The chosen container cannot hold PCM\. Choose another container, or convert that stream\.)"},
        {{"-c:v", "libx264", "-vf", "scale=65:65"}, "odd.mp4", R"(\[libx264 @ 0x[0-9a-f]+\] width not divisible by 2 \(65x65\))"},
        {{"-c", "copy"}, "taken.mkv", R"(File '\[output\]' already exists\. Exiting\.)"},
    };
    for (const auto& c : cases) {
        const fs::path input = dir / "in.mp4";
        const fs::path output = dir / c.output;
        // "-progress pipe:2" sends the progress lines to the same stream as the messages, so
        // safe_error() has to find the cause among both. "-n" makes FFmpeg refuse an existing
        // output instead of asking. The options come after the input, so they apply to the output.
        std::vector<std::string> args{"-hide_banner", "-n", "-i", input, "-progress", "pipe:2", "-nostats"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(output);
        auto run = run_captured(*ffmpeg, args);
        ASSERT_TRUE(run) << run.error();
        EXPECT_FALSE(run->status.success()) << c.output;
        std::string message = safe_error(run->err, input, output);
        // The pattern must match the entire message, so an unmasked path or a leftover piece of
        // another line fails the case.
        EXPECT_TRUE(std::regex_match(message, std::regex(c.message))) << message << "\n\n" << run->err;
    }
}

// Whether every child this process started has been waited for (a zombie counts as not).
bool no_child_left()
{
    // waitpid() sets errno only when it fails, so an old value is cleared first. With WNOHANG it
    // gives 0 for a child still running and the pid of a zombie, which it also reaps; only -1 with
    // ECHILD means that there are no children. A second call could therefore succeed where the
    // first did not.
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A fake FFprobe reporting 100 seconds and a fake FFmpeg that answers the encoder query,
// records its arguments (NUL-separated, beside itself), refuses an existing output as "-n"
// asks, and then runs the test's script body with $last set to the path it writes.
class JobTest : public testing::Test {
protected:
    void SetUp() override
    {
        use_ffprobe(R"(echo '{"streams":[{"codec_type":"video","codec_name":"h264"},{"codec_type":"audio","codec_name":"aac"}],"format":{"duration":"100.0"}}')");
        test::write_file(m_dir / "in.mp4", "media");
        fs::create_directory(m_dir / "out");
    }

    // The encoder query exits before anything is recorded, so the argument file describes the
    // latest conversion only. The empty loop leaves $last at the final argument. "cat" reads
    // standard input to its end, so a job that handed over an open terminal would hang here.
    void use_ffmpeg(const std::string& body)
    {
        test::write_script(m_tools / "ffmpeg",
                           "if [ \"$2\" = -encoders ]; then echo ' V....D libx264 H.264'; exit 0; fi\n"
                           "for last in \"$@\"; do :; done\n"
                           "printf '%s\\0' \"$@\" > \"$0.args\"\n"
                           "cat > \"$0.stdin\"\n"
                           "if [ -e \"$last\" ]; then echo \"File '$last' already exists. Exiting.\" >&2; exit 1; fi\n"
                           + body);
    }

    void use_ffprobe(const std::string& body) { test::write_script(m_tools / "ffprobe", body); }

    // The output goes into a folder of its own, apart from the input, so out_folder() shows just
    // what was written as output.
    PipelineRequest request(std::string job_id = "job-1", std::string output = "clip.mp4") const
    {
        return {std::move(job_id), (m_dir / "in.mp4").string(), (m_dir / "out" / output).string(), "mp4", "h264",
                "aac", std::nullopt, 20, true};
    }

    Result<std::string> run(const PipelineRequest& job) { return execute_pipeline(m_sink, m_jobs, job); }

    // Without std::launch::async the job might not start until get(), and a test waiting for its
    // first event would wait in vain. The request is copied into the thread, while the sink and
    // the table are shared with the test. The future's destructor blocks until the job ends, so a
    // test that returns early still waits for it.
    std::future<Result<std::string>> start(PipelineRequest job)
    {
        return std::async(std::launch::async, [this, job] { return run(job); });
    }

    std::vector<std::string> recorded_args() const
    {
        std::string text = test::read_file(m_tools / "ffmpeg.args");
        std::vector<std::string> args;
        // The script ends each argument with a NUL, the last one too, so the loop finishes exactly
        // at the text's end. Empty arguments and newlines inside an argument survive.
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\0', start);
            args.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return args;
    }

    // What the output folder holds, hidden files included.
    std::set<std::string> out_folder() const
    {
        // A set, because directory iteration has no defined order.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir / "out"))
            names.insert(entry.path().filename().string());
        return names;
    }

    std::error_code m_error;
    // Members are built in this order and destroyed in reverse. The tool and state folders must
    // come before the environment entries that take their paths, and are still there when those
    // entries are destroyed.
    TempDir m_tools;
    TempDir m_state;
    test::ScopedEnv m_state_home{"XDG_STATE_HOME", m_state.path().c_str()};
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
    // The two 50 % events come from the two spellings of the key, and the "N/A" line sends none.
    // The last event is the job's own, sent on success with the duration as its seconds.
    EXPECT_EQ(m_sink.payloads(), (std::vector{event("job-1", 50, 50), event("job-1", 50, 50),
                                              event("job-1", 99.5, 100), event("job-1", 100, 100)}));
    EXPECT_EQ(test::read_file(output), "done");
    EXPECT_EQ(out_folder(), std::set<std::string>{"clip.mp4"});
    EXPECT_EQ(m_jobs.running(), 0u);
    EXPECT_TRUE(no_child_left());

    // FFmpeg wrote a hidden part file beside the final name, which was then published.
    auto args = recorded_args();
    ASSERT_FALSE(args.empty());
    fs::path part = args.back();
    EXPECT_EQ(part.parent_path(), m_dir / "out");
    // The part name is a dot, the final name, four lower-case letters or digits and ".part".
    EXPECT_TRUE(std::regex_match(part.filename().string(), std::regex(R"(\.clip\.mp4\.[a-z0-9]{4}\.part)"))) << part;
    // Building the list again with the part file as output shows that the pipeline launches
    // exactly these arguments and adds none of its own.
    EXPECT_EQ(args, build_ffmpeg_args(request(), m_dir / "in.mp4", part, VideoEncoder{"libx264"},
                                   MediaInfo{100, "unknown", {}, {}, "h264", "aac"}));
}

TEST_F(JobTest, AfterTheFirstJobOnlyTheConversionIsLaunched)
{
    // Both fakes note each run: FFprobe its last argument, FFmpeg its second.
    const fs::path runs = m_dir / "runs.log";
    use_ffprobe("for last in \"$@\"; do :; done; echo \"ffprobe $last\" >> '" + runs.string() + "'\n"
                "echo '{\"streams\":[{\"codec_type\":\"video\",\"codec_name\":\"h264\"},"
                "{\"codec_type\":\"audio\",\"codec_name\":\"aac\"}],\"format\":{\"duration\":\"100.0\"}}'");
    use_ffmpeg("printf done > \"$last\"");
    const std::string noted = "echo \"ffmpeg $2\" >> '" + runs.string() + "'\n";
    // The script is read back without its first ten characters, the length of a "#!/bin/sh" line
    // with its newline, and written again behind the logging line. Logging has to come first
    // because the encoder query exits early and would go unnoted.
    test::write_script(m_tools / "ffmpeg", noted + test::read_file(m_tools / "ffmpeg").substr(10));
    // What the second job may skip depends on the tools and the input being seen as unchanged, so
    // all three files are waited for before the first job.
    test::wait_until_settled({m_tools / "ffmpeg", m_tools / "ffprobe", m_dir / "in.mp4"});
    auto noted_runs = [&] { return test::read_file(runs); };

    ASSERT_TRUE(run(request("job-1", "a.mp4")));
    // The second argument tells FFmpeg's two runs apart: "-encoders" for the query, "-n" for a
    // conversion.
    EXPECT_EQ(noted_runs(), "ffprobe " + (m_dir / "in.mp4").string() + "\nffmpeg -encoders\nffmpeg -n\n");
    test::write_file(runs, "");
    ASSERT_TRUE(run(request("job-2", "b.mp4")));
    // The probe result and the encoder list are both reused, though the job and its output differ.
    EXPECT_EQ(noted_runs(), "ffmpeg -n\n");

    // The input rewritten: probed again, and the same argument list built.
    test::write_file(m_dir / "in.mp4", "other");
    test::write_file(runs, "");
    ASSERT_TRUE(run(request("job-3", "c.mp4")));
    // "other" is as long as "media", so the file's size alone cannot reveal the change. The
    // encoder list depends on FFmpeg, which was not touched, and is not asked for again.
    EXPECT_EQ(noted_runs(), "ffprobe " + (m_dir / "in.mp4").string() + "\nffmpeg -n\n");
    auto args = recorded_args();
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args, build_ffmpeg_args(request("job-3", "c.mp4"), m_dir / "in.mp4", args.back(), VideoEncoder{"libx264"},
                                      MediaInfo{100, "unknown", {}, {}, "h264", "aac"}));
}

TEST_F(JobTest, WithoutADurationReportsZeroUntilTheEnd)
{
    use_ffprobe(R"(echo '{"streams":[{"codec_type":"video","codec_name":"h264"},{"codec_type":"audio","codec_name":"aac"}],"format":{"duration":"N/A"}}')");
    use_ffmpeg("echo out_time_us=3000000 >&2; printf done > \"$last\"");
    ASSERT_TRUE(run(request()));
    // With no known duration the progress stays at 0 while the seconds still move, and the closing
    // event carries 0 seconds.
    EXPECT_EQ(m_sink.payloads(), (std::vector{event("job-1", 0, 3), event("job-1", 100, 0)}));
}

TEST_F(JobTest, WritesANumberedFileWhenTheNameIsTaken)
{
    use_ffmpeg("printf done > \"$last\"");
    test::write_file(m_dir / "out" / "clip.mp4", "older");
    // The number goes before the extension and starts at 2.
    EXPECT_EQ(run(request()).value_or(""), (m_dir / "out" / "clip-2.mp4").string());
    EXPECT_EQ(test::read_file(m_dir / "out" / "clip.mp4"), "older");
    EXPECT_EQ(test::read_file(m_dir / "out" / "clip-2.mp4"), "done");
}

TEST_F(JobTest, FailureDeletesThePartialOutputAndMasksThePaths)
{
    // The fourth argument is the input path. The closing line says "errors" in lower case, which
    // is no match, so the line before it is reported. $last is the part file, not the final name,
    // so that path too must come out as "[output]".
    use_ffmpeg("printf partial > \"$last\"\n"
               "echo \"Input #0, mov, from '$4':\" >&2\n"
               "echo \"[mp4 @ 0x1] Invalid data in $4 for $last\" >&2\n"
               "echo 'Conversion ended with errors' >&2\n"
               "exit 1");
    EXPECT_EQ(error_of(run(request())), "[mp4 @ 0x1] Invalid data in [input] for [output]");
    EXPECT_EQ(out_folder(), std::set<std::string>{});
    EXPECT_EQ(m_jobs.running(), 0u);
    EXPECT_TRUE(no_child_left());
}

TEST_F(JobTest, NamesTakenDuringTheConversionAreLeftAndTheNextFreeOneIsUsed)
{
    // The name is chosen before FFmpeg starts; files written there meanwhile are someone else's.
    const fs::path out = m_dir / "out";
    use_ffmpeg("printf theirs > '" + (out / "clip.mp4").string() + "'\n"
               "printf 'theirs too' > '" + (out / "clip-2.mp4").string() + "'\n"
               "printf ours > \"$last\"");
    // The free name has to be looked for again when the part file is published: "clip.mp4" and
    // "clip-2.mp4" now exist, which leaves "clip-3.mp4".
    EXPECT_EQ(run(request()).value_or(""), (out / "clip-3.mp4").string());
    EXPECT_EQ(test::read_file(out / "clip.mp4"), "theirs");
    EXPECT_EQ(test::read_file(out / "clip-2.mp4"), "theirs too");
    EXPECT_EQ(test::read_file(out / "clip-3.mp4"), "ours");
    EXPECT_EQ(out_folder(), (std::set<std::string>{"clip.mp4", "clip-2.mp4", "clip-3.mp4"}));
}

TEST_F(JobTest, JournalsThePartFileOnlyWhileFfmpegWritesIt)
{
    // The partial output is written before the progress line, so once the event arrives the part
    // file exists and the arguments are recorded. The script then waits for the release file,
    // which gives the test time to read the journal.
    use_ffmpeg("printf partial > \"$last\"; echo out_time_us=1000000 >&2\n"
               "while [ ! -e \"$0.release\" ]; do sleep 0.02; done\n"
               "printf done > \"$last\"");
    auto job = start(request());
    bool converting = m_sink.wait_for(1);
    fs::path state = m_state / "org.brindlecast.desktop";
    std::string journals;
    // The overload with an error code does not throw when the folder cannot be opened. The loop is
    // then empty, and the release file below is still written.
    for (const auto& entry : fs::directory_iterator(state, std::filesystem::directory_options::none, m_error))
        journals += test::read_file(entry.path());
    test::write_file(m_tools / "ffmpeg.release", ""); // before any assertion can leave the job waiting
    ASSERT_TRUE(converting);
    EXPECT_NE(journals.find(recorded_args().back()), std::string::npos) << "the part file is not in the journal";
    ASSERT_TRUE(job.get());
    EXPECT_TRUE(fs::is_empty(state)) << "a journal outlived its last part file";
}

TEST_F(JobTest, FailuresBeforeFfmpegStartsSendNoEvent)
{
    use_ffmpeg("printf done > \"$last\"");
    PipelineRequest bad_height = request();
    bad_height.height = 100;
    EXPECT_EQ(error_of(run(bad_height)), "Height must be between 144 and 4320 pixels.");

    use_ffprobe("exit 1");
    EXPECT_EQ(error_of(run(request())), "FFprobe could not read this media file.");

    // Leaving out the duration is no error in itself, so this job gets as far as the encoder
    // check.
    use_ffprobe(R"(echo '{"streams":[{"codec_type":"video","codec_name":"h264"},{"codec_type":"audio","codec_name":"aac"}],"format":{}}')");
    // Encoder names are compared whole: "libx264rgb" does not count as "libx264".
    test::write_script(m_tools / "ffmpeg", "echo ' V....D libx264rgb'");
    EXPECT_EQ(error_of(run(request())), "This FFmpeg build does not provide a h264 encoder.");

    fs::permissions(m_tools / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
    PipelineRequest copy = request();
    // Copying the video means no video encoder has to be found, so the error that remains is that
    // of starting a file without execute permission.
    copy.videoCodec = "copy";
    EXPECT_EQ(error_of(run(copy)), "FFmpeg could not start: Permission denied (os error 13)");

    EXPECT_TRUE(m_sink.payloads().empty());
    EXPECT_FALSE(fs::exists(m_dir / "out" / "clip.mp4"));
}

TEST_F(JobTest, CancelKillsFfmpegAndRemovesItsPartialOutput)
{
    // "exec" turns the shell into the sleeping process, so the kill reaches it. A separate "sleep"
    // would survive the shell and keep the error pipe open for up to 30 seconds.
    use_ffmpeg("printf partial > \"$last\"; echo out_time_us=1000000 >&2; exec sleep 30");
    auto job = start(request());
    // A cancel sent earlier could find no entry, or no pass yet, and would then test another path.
    ASSERT_TRUE(m_sink.wait_for(1));
    EXPECT_TRUE(cancel_job(m_jobs, "job-1"));

    // A pass killed while it runs ends like any failed one: it printed no error line, so the
    // general sentence is used. The wording about a cancelled process belongs to a pass that was
    // refused or whose entry was replaced.
    EXPECT_EQ(error_of(job.get()), "FFmpeg could not complete this conversion.");
    EXPECT_EQ(out_folder(), std::set<std::string>{});
    EXPECT_EQ(error_of(cancel_job(m_jobs, "job-1")), "This job is no longer running.");
    EXPECT_EQ(error_of(cancel_job(m_jobs, "never-ran")), "This job is no longer running.");
    // The single event is the one from before the cancel; a job that fails sends no closing 100.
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
    EXPECT_EQ(out_folder(), std::set<std::string>{});

    // The refused job leaves no file under its output name.
    EXPECT_EQ(error_of(run(request("job-2", "late.mp4"))), "The process manager is unavailable.");
    EXPECT_FALSE(fs::exists(m_dir / "out" / "late.mp4"));
    EXPECT_TRUE(no_child_left());
}

TEST_F(JobTest, AJobWhoseEntryWasReplacedIsStillWaitedFor)
{
    // Each job waits for a release file named after its own output. From ".a.mp4.k3x9.part" the
    // first expansion removes the folder and the leading dot, the second the ".k3x9.part", which
    // leaves "a.mp4". The test can so end one job while the other keeps running.
    use_ffmpeg("printf partial > \"$last\"; echo out_time_us=1000000 >&2\n"
               "name=${last##*/.}; while [ ! -e \"$0.${name%.*.part}.release\" ]; do sleep 0.02; done\n"
               "exit 1");
    auto first = start(request("same", "a.mp4"));
    ASSERT_TRUE(m_sink.wait_for(1));
    auto second = start(request("same", "b.mp4"));
    ASSERT_TRUE(m_sink.wait_for(2)); // the second job has taken over the entry

    test::write_file(m_tools / "ffmpeg.a.mp4.release", "");
    // The script ended by itself with exit code 1, but an entry that was replaced meanwhile
    // decides the message.
    EXPECT_EQ(error_of(first.get()), "The conversion process was cancelled.");
    auto left = out_folder(); // the second job's part file alone
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.begin()->starts_with(".b.mp4.")) << *left.begin();

    // The id now leads to the second job alone, whose script was never released, so only the
    // cancel can end it.
    ASSERT_TRUE(cancel_job(m_jobs, "same"));
    EXPECT_EQ(error_of(second.get()), "FFmpeg could not complete this conversion.");
    EXPECT_EQ(out_folder(), std::set<std::string>{});
    EXPECT_TRUE(no_child_left());
}

TEST_F(JobTest, FfmpegReadsNothingFromTheApplicationsInput)
{
    use_ffmpeg("printf done > \"$last\"");
    // The pipe holds a "q", the key that makes FFmpeg quit, and its write end is closed. A child
    // that inherited it would read the key and then the end, and would not block.
    int keys[2];
    ASSERT_EQ(::pipe(keys), 0);
    ASSERT_EQ(::write(keys[1], "q\n", 2), 2);
    ::close(keys[1]);
    int saved_input = ::dup(STDIN_FILENO);
    ::dup2(keys[0], STDIN_FILENO);
    ::close(keys[0]);
    // Nothing asserts between replacing standard input and restoring it, since an early return
    // would leave the pipe in place for the tests that follow.
    auto written = run(request());
    ::dup2(saved_input, STDIN_FILENO);
    ::close(saved_input);

    ASSERT_TRUE(written) << written.error();
    // Had the input been inherited, the script's "cat" would have recorded "q" and a newline.
    EXPECT_EQ(test::read_file(m_tools / "ffmpeg.stdin"), "");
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
    // Both paths are relative, so they count from the current directory set above and must be made
    // absolute before they reach FFmpeg.
    job.inputPath = input_name;
    job.outputPath = "linked/-n:file:o'ut\n.mp4";
    auto written = run(job);

    // The symbolic link is resolved, so the expected path names the folder behind "linked".
    const fs::path output = m_dir / "\xff folder" / "-n:file:o'ut\n.mp4";
    ASSERT_TRUE(written) << written.error();
    // The returned path is text, in which the byte 0xff is replaced. The file itself and FFmpeg's
    // arguments keep the raw byte, as the checks below show.
    EXPECT_EQ(*written, decode_utf8_lossy(output.string()));
    auto args = recorded_args();
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[3], (m_dir / input_name).string());
    EXPECT_EQ(fs::path(args.back()).parent_path(), output.parent_path());
    EXPECT_EQ(test::read_file(output), "done");
}

} // namespace
} // namespace brindlecast
