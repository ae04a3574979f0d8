// Whole jobs through the bridge tool, with the real FFmpeg on generated media.

#include "engine/locator.hpp"
#include "engine/media_probe.hpp"
#include "process.hpp"
#include "census.hpp"
#include "support.hpp"

#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ranges>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace brindlecast {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::BridgeSession;
using test::TempDir;
using test::child_processes;
using test::open_descriptors;

// Each test drives the bridge tool as a child process, sends it requests as JSON lines, and checks
// the replies, the events and what is left on disk. A request's id comes back in its reply, so a
// test can start a job with request(), act while it runs, and fetch the answer later with
// read_reply(). Tests that must catch a job at work install the paced FFmpeg and wait for a first
// event before acting. Environment overrides have to be in place before a BridgeSession is made,
// because a child process gets its environment when it starts.
class BridgeJobTest : public testing::Test {
protected:
    // Gives the arguments of run_pipeline: an object whose one key, "request", holds the job.
    // Tests that need makeFolders or keepDates add them under args["request"] afterwards. A height
    // left out is sent as JSON null.
    json pipeline(const std::string& job_id, const fs::path& input, const fs::path& output, std::string container,
                  std::string video, std::string audio, json height = nullptr) const
    {
        return {{"request",
                 {{"jobId", job_id}, {"inputPath", input.string()}, {"outputPath", output.string()},
                  {"container", container}, {"videoCodec", video}, {"audioCodec", audio}, {"height", height},
                  {"quality", 28}, {"removeMetadata", true}, {"name", "ignored"}}}};
    }

    // FFmpeg from the search path, made to read its input at the media's own pace, so that a
    // conversion lasts as long as the clip; it notes what its standard input is.
    void use_paced_ffmpeg()
    {
        // The shell notes its own standard input, which FFmpeg then inherits, because exec
        // replaces the shell and keeps its descriptors and process id. The note lands beside the
        // script in m_tools, so it does not disturb checks on the contents of m_dir. The -re
        // stands before the tool's own arguments so that it applies to the first input.
        test::write_script(m_tools / "ffmpeg", "readlink /proc/$$/fd/0 >> \"$0.stdin\"\nexec ffmpeg -re \"$@\"");
        // emplace destroys the override held so far before it makes the new one, so calling this
        // again in the same test replaces the override and does not nest it.
        m_ffmpeg.emplace("BRINDLECAST_FFMPEG_PATH", (m_tools / "ffmpeg").c_str());
    }

    // Starts a bridge tool whose job 1 converts a clip of that length at its own pace into
    // out.mp4, and returns once FFmpeg has reported progress; null when it never did.
    std::unique_ptr<BridgeSession> start_paced_conversion(const std::string& job_id, double seconds,
                                                          const std::string& video, const std::string& audio)
    {
        test::make_media(m_dir / "in.mp4", seconds);
        use_paced_ffmpeg();
        // The session is made after use_paced_ffmpeg(), so that the tool starts with the script's
        // path in its environment.
        auto bridge = std::make_unique<BridgeSession>();
        bool started = bridge->request(1, "run_pipeline", pipeline(job_id, m_dir / "in.mp4", m_dir / "out.mp4", "mp4", video, audio));
        // The event read here is already in events() when the caller gets the session. Request id
        // 1 is taken, so later requests need other ids.
        if (!started || !wait_for_event(*bridge))
            return nullptr;
        return bridge;
    }

    // Reads lines until the first event, which proves the job's FFmpeg is converting.
    static bool wait_for_event(BridgeSession& bridge)
    {
        // The wait ends when an event comes or when read_json() has no more to give. A job that
        // fails before its first event therefore ends in false, with its reply kept in
        // other_replies() and not dropped.
        while (auto line = bridge.read_json()) {
            if (line->contains("event")) {
                bridge.events().push_back(*line);
                return true;
            }
            bridge.other_replies().push_back(*line);
        }
        return false;
    }

    // The hidden files that FFmpeg writes for the output until the conversion is published.
    std::vector<fs::path> part_files(const std::string& output = "out.mp4") const
    {
        std::vector<fs::path> parts;
        // Directory iteration has no fixed order, so callers compare the count or an empty list,
        // or use the sole entry. For "out.mp4" a name such as ".out.mp4.abcd.part" matches, while
        // "out.mp4" itself lacks the leading dot.
        for (const auto& entry : fs::directory_iterator(m_dir.path())) {
            std::string name = entry.path().filename().string();
            if (name.starts_with("." + output + ".") && name.ends_with(".part"))
                parts.push_back(entry.path());
        }
        return parts;
    }

    TempDir m_dir;
    TempDir m_tools;
    TempDir m_state;
    // Declared after m_state because it uses that folder's path. The tool's state then goes into a
    // folder of this test, which the kill test below also inspects.
    test::ScopedEnv m_state_home{"XDG_STATE_HOME", m_state.path().c_str()};
    test::ScopedEnv m_no_probe_override{"BRINDLECAST_FFPROBE_PATH", nullptr};
    // An optional, so that use_paced_ffmpeg() can swap the override in the middle of a test;
    // std::in_place builds it directly inside the optional.
    std::optional<test::ScopedEnv> m_ffmpeg{std::in_place, "BRINDLECAST_FFMPEG_PATH", nullptr};
};

TEST_F(BridgeJobTest, ConvertsToH264AndAacWithProgress)
{
    test::make_media(m_dir / "in.mkv", 2);
    BridgeSession bridge;
    auto reply = bridge.call(1, "run_pipeline", pipeline("job-a", m_dir / "in.mkv", m_dir / "out.mp4", "mp4", "h264", "aac", 144));

    ASSERT_EQ(reply, (json{{"id", 1}, {"ok", (m_dir / "out.mp4").string()}}));
    const auto& events = bridge.events();
    // Two events are needed at least, because the next to last one is read by index below.
    ASSERT_GE(events.size(), 2u);
    double previous = 0;
    for (const auto& event : events) {
        EXPECT_EQ(event["event"], "job-progress");
        EXPECT_EQ(event["payload"]["jobId"], "job-a");
        double progress = event["payload"]["progress"];
        // Equal values in a row are accepted, a step back is not. Starting from 0 also rules out a
        // negative first value.
        EXPECT_GE(progress, previous);
        previous = progress;
    }
    // As progress does not fall, this one check bounds all the earlier events too: nothing before
    // the last event may exceed 99.5, and 100 is left to the last.
    EXPECT_LE(events[events.size() - 2]["payload"]["progress"].get<double>(), 99.5);
    EXPECT_EQ(events.back()["payload"]["progress"], 100);
    EXPECT_NEAR(events.back()["payload"]["outTimeSeconds"].get<double>(), 2.0, 0.1);

    auto written = inspect_media((m_dir / "out.mp4").string());
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->videoCodec, "h264");
    EXPECT_EQ(written->audioCodec, "aac");
    EXPECT_EQ(written->height, 144u);
    EXPECT_NEAR(written->durationSeconds, 2.0, 0.1);
    // The folder must hold exactly the input and the output, which also shows that no hidden part
    // file stayed behind.
    std::set<fs::path> left{fs::directory_iterator(m_dir.path()), fs::directory_iterator()};
    EXPECT_EQ(left, (std::set<fs::path>{m_dir / "in.mkv", m_dir / "out.mp4"}));
}

TEST_F(BridgeJobTest, ExtractsMp3NextToATakenName)
{
    test::make_media(m_dir / "in.mp4", 1);
    test::write_file(m_dir / "song.mp3", "older");
    BridgeSession bridge;
    auto reply = bridge.call(1, "run_pipeline", pipeline("job-b", m_dir / "in.mp4", m_dir / "song.mp3", "mp3", "none", "mp3"));

    // Numbering starts at 2: with song.mp3 taken, the result is song-2.mp3. The reply names the
    // file really written, so a caller must use it and not the path it asked for.
    ASSERT_EQ(reply, (json{{"id", 1}, {"ok", (m_dir / "song-2.mp3").string()}}));
    EXPECT_EQ(test::read_file(m_dir / "song.mp3"), "older");
    auto written = inspect_media((m_dir / "song-2.mp3").string());
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->audioCodec, "mp3");
    EXPECT_EQ(written->videoCodec, std::nullopt);
}

TEST_F(BridgeJobTest, AFileAppearingAtTheFinalNameMidConversionIsLeftAlone)
{
    auto session = start_paced_conversion("job-i", 2, "copy", "copy");
    ASSERT_TRUE(session);
    // The name was free when the job started and is taken only now, with FFmpeg already
    // converting. The result must therefore move to out-2.mp4 at the end, without overwriting what
    // appeared in between.
    test::write_file(m_dir / "out.mp4", "intruder");

    EXPECT_EQ(session->read_reply(1), (json{{"id", 1}, {"ok", (m_dir / "out-2.mp4").string()}}));
    EXPECT_EQ(test::read_file(m_dir / "out.mp4"), "intruder");
    auto written = inspect_media((m_dir / "out-2.mp4").string());
    ASSERT_TRUE(written) << written.error();
    EXPECT_NEAR(written->durationSeconds, 2.0, 0.1);
    EXPECT_EQ(part_files(), std::vector<fs::path>{});
}

TEST_F(BridgeJobTest, OddNamesConvertAsPlainFiles)
{
    // Relative names that FFmpeg would read as an option, standard input or a protocol, and
    // an output folder whose real name is not UTF-8.
    const std::string input = "-i:pipe:0 'q\"\nclip.mp4";
    test::make_media(m_dir / input, 1, 0, 0);
    // The byte 0xFF cannot occur in UTF-8, so this folder's name cannot be put in a JSON request
    // as it is. The request goes through the plainly named link instead.
    fs::create_directory(m_dir / "\xff folder");
    fs::create_directory_symlink(m_dir / "\xff folder", m_dir / "linked");
    // The input and output are relative names, so the working folder must change before the tool
    // starts and inherits it.
    test::ScopedCurrentDirectory here(m_dir.path());
    BridgeSession bridge;
    auto reply = bridge.call(1, "run_pipeline", pipeline("job-h", input, "linked/-:file:out.m4a", "m4a", "none", "aac"));

    const fs::path written = m_dir / "\xff folder" / "-:file:out.m4a";
    // The reply gives the folder behind the link, not "linked", with the undecodable byte replaced
    // so that the text fits in JSON. The file itself is opened below through its raw name.
    EXPECT_EQ(reply, (json{{"id", 1}, {"ok", decode_utf8_lossy(written.string())}}));
    auto media = inspect_media(written.string());
    ASSERT_TRUE(media) << media.error();
    EXPECT_EQ(media->audioCodec, "aac");
}

TEST_F(BridgeJobTest, MasksTheInputPathInFfmpegsError)
{
    // The probe is satisfied, but FFmpeg itself cannot read the input.
    test::write_script(m_tools / "ffprobe", R"(echo '{"streams":[{"codec_type":"video","codec_name":"h264"},{"codec_type":"audio","codec_name":"aac"}],"format":{"duration":"1"}}')");
    // This local override takes the place of the fixture's setting for this test, and comes before
    // the session so that the tool starts with it.
    test::ScopedEnv probe("BRINDLECAST_FFPROBE_PATH", (m_tools / "ffprobe").c_str());
    test::write_file(m_dir / "in.mp4", "not media");
    BridgeSession bridge;
    auto reply = bridge.call(1, "run_pipeline", pipeline("job-c", m_dir / "in.mp4", m_dir / "out.mp4", "mp4", "copy", "copy"));

    // The path in FFmpeg's message is replaced by "[input]", while the rest of the sentence
    // reaches the caller unchanged.
    EXPECT_EQ(reply, (json{{"id", 1}, {"err", "[input]: Invalid data found when processing input"}}));
    EXPECT_TRUE(bridge.events().empty());
    EXPECT_FALSE(fs::exists(m_dir / "out.mp4"));
}

TEST_F(BridgeJobTest, CancelStopsFfmpegAndLeavesNoFile)
{
    auto session = start_paced_conversion("job-d", 4, "h264", "aac");
    ASSERT_TRUE(session);
    BridgeSession& bridge = *session;

    // A cancellation gives two answers: the cancel request gets a null "ok", and the job's own
    // request still gets its reply, an error, under id 1.
    EXPECT_EQ(bridge.call(2, "cancel_job", {{"jobId", "job-d"}}), (json{{"id", 2}, {"ok", nullptr}}));
    EXPECT_EQ(bridge.read_reply(1), (json{{"id", 1}, {"err", "FFmpeg could not complete this conversion."}}));
    EXPECT_FALSE(fs::exists(m_dir / "out.mp4"));
    // Once the job has been answered its id is no longer known, so a second cancel is an error and
    // not another silent success.
    EXPECT_EQ(bridge.call(3, "cancel_job", {{"jobId", "job-d"}}),
              (json{{"id", 3}, {"err", "This job is no longer running."}}));
}

TEST_F(BridgeJobTest, KeysTypedIntoTheToolNeverReachFfmpeg)
{
    // FFmpeg ends a conversion "successfully" on a "q" from its standard input.
    auto session = start_paced_conversion("job-e", 3, "copy", "aac");
    ASSERT_TRUE(session);
    BridgeSession& bridge = *session;
    ASSERT_TRUE(bridge.send_line("q"));
    // No id can be read from a line that is not JSON, so the error comes back under a null id.
    EXPECT_EQ(bridge.read_reply(nullptr)["err"], "The line is not valid JSON.");
    ASSERT_TRUE(bridge.send_line("q\nq\n"));

    EXPECT_EQ(bridge.call(2, "cancel_job", {{"jobId", "job-e"}}), (json{{"id", 2}, {"ok", nullptr}}));
    // This is the telling check: had a "q" reached FFmpeg, it would have ended early with success
    // and the job would have answered "ok" with a shortened file.
    EXPECT_TRUE(bridge.read_reply(1).contains("err"));
    EXPECT_FALSE(fs::exists(m_dir / "out.mp4"));
    // The script adds one line for each FFmpeg started, whether for a query or a conversion. The
    // stream splits on white space, which works because the expected path is a single word.
    for (std::ifstream runs(m_tools / "ffmpeg.stdin"); std::string source : std::views::istream<std::string>(runs))
        EXPECT_EQ(source, "/dev/null");
}

TEST_F(BridgeJobTest, EndOfInputWaitsForTheRunningJob)
{
    test::make_media(m_dir / "in.mp4", 1);
    BridgeSession bridge;
    ASSERT_TRUE(bridge.request(1, "run_pipeline", pipeline("job-f", m_dir / "in.mp4", m_dir / "out.m4a", "m4a", "none", "aac")));
    // The job is still unanswered when the input ends. The tool has to complete it, write its
    // reply and then exit with success.
    auto status = bridge.finish();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    ASSERT_FALSE(bridge.remaining().empty());
    // The job's reply must be the last line of all, after its progress events.
    EXPECT_EQ(json::parse(bridge.remaining().back()), (json{{"id", 1}, {"ok", (m_dir / "out.m4a").string()}}));
    EXPECT_TRUE(fs::exists(m_dir / "out.m4a"));
}

// Every entry under the folder, as paths relative to it.
std::set<fs::path> tree(const fs::path& folder)
{
    std::set<fs::path> entries;
    // The iterator does not follow links to folders. fs::relative does resolve links whose target
    // exists, so "dangling" appears under its own name only as long as nothing has been created at
    // its target.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        entries.insert(fs::relative(entry.path(), folder));
    return entries;
}

TEST_F(BridgeJobTest, MakesMissingOutputFoldersOnlyWhenAskedAndNeverThroughAnEntryInTheWay)
{
    test::make_media(m_dir / "in.wav", 1, 0, 0);
    fs::create_directory(m_dir / "out");
    test::write_file(m_dir / "out" / "file", "");
    fs::create_symlink(m_dir / "elsewhere", m_dir / "out" / "dangling");
    struct Case {
        std::string folder;
        bool make;
        std::string error; // empty: converts
    };
    // One case converts, two folder levels deep. The others cover a folder that may not be made, a
    // plain file where a folder is needed, and a link that leads nowhere.
    const Case cases[] = {
        {"Album/CD 2", true, ""},
        {"Other", false, "The output folder could not be opened."},
        {"file/sub", true, "The output folder could not be created."},
        {"dangling/sub", true, "The output folder could not be created."},
    };
    BridgeSession bridge;
    int id = 0;
    for (const auto& [folder, make, error] : cases) {
        fs::path output = m_dir / "out" / folder / "a.m4a";
        json args = pipeline("job-" + folder, m_dir / "in.wav", output, "m4a", "none", "aac");
        args["request"]["makeFolders"] = make;
        json reply = bridge.call(++id, "run_pipeline", args);
        if (error.empty())
            EXPECT_EQ(reply, (json{{"id", id}, {"ok", output.string()}})) << folder;
        else
            EXPECT_EQ(reply, (json{{"id", id}, {"err", error}})) << folder;
    }
    // Only the first case may have changed the folder: "Other" was not made, and the file and the
    // link are still the entries they were.
    EXPECT_EQ(tree(m_dir / "out"), (std::set<fs::path>{"file", "dangling", "Album", "Album/CD 2", "Album/CD 2/a.m4a"}));
    // Making "dangling/sub" by following the link would have created this folder outside the
    // output tree.
    EXPECT_FALSE(fs::exists(m_dir / "elsewhere"));
}

TEST_F(BridgeJobTest, FoldersAJobMadeGoWhenItFailsButNotFromUnderAnotherJob)
{
    test::make_media(m_dir / "slow.wav", 1, 0, 0);
    test::write_file(m_dir / "bad.wav", "not media");
    // The probe of "slow.wav" takes a second: that job holds its folder, still empty, while
    // the other fails.
    test::write_script(m_tools / "ffprobe", "case \"$*\" in *slow*) sleep 1;; esac\nexec ffprobe \"$@\"");
    test::ScopedEnv probe("BRINDLECAST_FFPROBE_PATH", (m_tools / "ffprobe").c_str());
    fs::create_directory(m_dir / "out");
    auto job = [&](const std::string& id, const std::string& input, const fs::path& output) {
        json args = pipeline(id, m_dir / input, m_dir / "out" / output, "m4a", "none", "aac");
        args["request"]["makeFolders"] = true;
        return args;
    };
    BridgeSession bridge;

    // Both levels, "New" and "Deeper", were made for this job alone, so its failure has to remove
    // both and leave "out" empty as before.
    EXPECT_TRUE(bridge.call(1, "run_pipeline", job("job-1", "bad.wav", "New/Deeper/a.m4a")).contains("err"));
    EXPECT_TRUE(fs::is_empty(m_dir / "out"));

    // Sent with request() and not call(), since this job has to be still running while the next
    // one fails.
    ASSERT_TRUE(bridge.request(2, "run_pipeline", job("job-2", "slow.wav", "Shared/slow.m4a")));
    // After 300 milliseconds the job is past making "Shared" but still within the one-second wait
    // of its probe.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(bridge.call(3, "run_pipeline", job("job-3", "bad.wav", "Shared/bad.m4a")).contains("err"));
    // "Shared" is empty at this moment, so emptiness alone does not allow its removal: the failing
    // job has to leave it to the job that still counts on it.
    EXPECT_TRUE(fs::is_directory(m_dir / "out" / "Shared"));
    EXPECT_EQ(bridge.read_reply(2), (json{{"id", 2}, {"ok", (m_dir / "out" / "Shared" / "slow.m4a").string()}}));
}

TEST_F(BridgeJobTest, ACancelledJobTakesTheFoldersItMadeAlong)
{
    test::make_media(m_dir / "in.mp4", 4);
    use_paced_ffmpeg();
    BridgeSession bridge;
    json args = pipeline("job-m", m_dir / "in.mp4", m_dir / "Album" / "CD 2" / "out.mp4", "mp4", "copy", "copy");
    args["request"]["makeFolders"] = true;
    ASSERT_TRUE(bridge.request(1, "run_pipeline", args));
    ASSERT_TRUE(wait_for_event(bridge));
    EXPECT_EQ(bridge.call(2, "cancel_job", {{"jobId", "job-m"}}), (json{{"id", 2}, {"ok", nullptr}}));
    EXPECT_TRUE(bridge.read_reply(1).contains("err"));
    // The comparison covers the whole tree, so "Album", "CD 2" and the part file inside them must
    // all be gone.
    EXPECT_EQ(tree(m_dir.path()), (std::set<fs::path>{"in.mp4"}));
}

TEST_F(BridgeJobTest, KeepsTheInputsModificationTimeOnlyWhenAsked)
{
    test::make_media(m_dir / "in.wav", 1, 0, 0);
    const timespec long_ago{981173106, 123456789}; // 2001-02-03, with nanoseconds
    const timespec times[2] = {long_ago, long_ago};
    // The first entry of the array sets the access time and the second the modification time. The
    // nanoseconds are there to show a copy that keeps whole seconds only.
    ASSERT_EQ(::utimensat(AT_FDCWD, (m_dir / "in.wav").c_str(), times, 0), 0);
    BridgeSession bridge;
    // The same request id and job id serve both rounds, which works because the first job has been
    // answered before the second begins.
    for (bool keep : {false, true}) {
        fs::path output = m_dir / (keep ? "kept.mp3" : "today.mp3");
        json args = pipeline("job-t", m_dir / "in.wav", output, "mp3", "none", "mp3");
        args["request"]["keepDates"] = keep;
        ASSERT_EQ(bridge.call(1, "run_pipeline", args), (json{{"id", 1}, {"ok", output.string()}}));
        struct stat written;
        ASSERT_EQ(::stat(output.c_str(), &written), 0);
        if (keep) {
            EXPECT_EQ(written.st_mtim.tv_sec, long_ago.tv_sec);
            EXPECT_EQ(written.st_mtim.tv_nsec, long_ago.tv_nsec);
        } else {
            // Ten minutes of slack are plenty, as the check only has to tell the present from a
            // date in 2001.
            EXPECT_GT(written.st_mtim.tv_sec, std::time(nullptr) - 600);
        }
    }
}

TEST_F(BridgeJobTest, TwoJobsAimedAtOneNameBothFinishUnderNamesOfTheirOwn)
{
    // Different lengths tell the outputs apart: neither may stand in for the other. Paced,
    // the two conversions overlap for the whole of the shorter one.
    test::make_media(m_dir / "one.mp4", 1);
    test::make_media(m_dir / "two.mp4", 2);
    test::write_file(m_dir / "out.mp4", "older"); // both jobs choose out-2.mp4 as they start
    use_paced_ffmpeg();
    BridgeSession bridge;
    ASSERT_TRUE(bridge.request(1, "run_pipeline", pipeline("job-1", m_dir / "one.mp4", m_dir / "out.mp4", "mp4", "copy", "copy")));
    ASSERT_TRUE(bridge.request(2, "run_pipeline", pipeline("job-2", m_dir / "two.mp4", m_dir / "out.mp4", "mp4", "copy", "copy")));
    // The replies may arrive in either order, as the shorter job is likely to end first;
    // read_reply() picks them by id.
    json first = bridge.read_reply(1), second = bridge.read_reply(2);
    ASSERT_TRUE(first.contains("ok") && second.contains("ok")) << first << second;
    // Which job gets which number is left open. The set only demands that the two names differ and
    // are the next two free ones.
    EXPECT_EQ((std::set<std::string>{first["ok"], second["ok"]}),
              (std::set<std::string>{(m_dir / "out-2.mp4").string(), (m_dir / "out-3.mp4").string()}));
    EXPECT_EQ(test::read_file(m_dir / "out.mp4"), "older");
    // Each reply is paired with the length of its own input, so a job that named the other one's
    // file would fail here.
    for (auto [reply, seconds] : {std::pair{first, 1.0}, std::pair{second, 2.0}}) {
        auto written = inspect_media(reply["ok"].get<std::string>());
        ASSERT_TRUE(written) << written.error();
        EXPECT_NEAR(written->durationSeconds, seconds, 0.1) << reply;
    }
    EXPECT_EQ(part_files(), std::vector<fs::path>{});
}

// Processes whose command line mentions the text, such as an FFmpeg writing into a folder.
int processes_mentioning(const std::string& text)
{
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // An entry of /proc that is no process, or a process that has just gone, gives no readable
        // command line; the text stays empty and counts as 0. Arguments are separated by zero
        // bytes, so the text sought has to lie within one argument.
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        count += arguments.find(text) != std::string::npos;
    }
    return count;
}

TEST_F(BridgeJobTest, TerminatingTheToolStopsItsJobsAndRemovesTheirOutput)
{
    auto session = start_paced_conversion("job-g", 4, "copy", "copy");
    ASSERT_TRUE(session);
    BridgeSession& bridge = *session;
    ASSERT_EQ(part_files().size(), 1u);
    EXPECT_FALSE(fs::exists(m_dir / "out.mp4")) << "an unfinished file under the final name";

    bridge.send_signal(SIGTERM);
    auto status = bridge.finish();
    ASSERT_TRUE(status);
    // On SIGTERM the tool cleans up and exits by itself with 128 + 15 = 143. The kill test below
    // gets the bare signal number instead.
    EXPECT_EQ(status->code, 128 + SIGTERM);
    // Even while it is being terminated, the tool answers its running job, and that reply is its
    // last line.
    EXPECT_EQ(json::parse(bridge.remaining().back()),
              (json{{"id", 1}, {"err", "FFmpeg could not complete this conversion."}}));
    EXPECT_FALSE(fs::exists(m_dir / "out.mp4"));
    EXPECT_EQ(part_files(), std::vector<fs::path>{});
    // The part file's path starts with this text and stands on FFmpeg's command line, so a
    // leftover FFmpeg would be counted.
    EXPECT_EQ(processes_mentioning((m_dir / ".out.mp4").string()), 0);
}

TEST_F(BridgeJobTest, KillingTheToolTakesItsFfmpegAlongAndTheNextStartRemovesThePartFile)
{
    auto session = start_paced_conversion("job-k", 8, "copy", "copy");
    ASSERT_TRUE(session);
    auto parts = part_files();
    ASSERT_EQ(parts.size(), 1u);
    const fs::path stranger = m_dir / ".out.mp4.abcd.part"; // the same pattern, in no journal
    test::write_file(stranger, "not ours");

    // SIGKILL cannot be caught, so the tool gets no chance to stop FFmpeg or to remove the part
    // file itself.
    session->send_signal(SIGKILL);
    auto killed = std::chrono::steady_clock::now();
    // Polls every 10 milliseconds for up to a second. The clip lasts eight seconds at its own
    // pace, so an FFmpeg gone by then did not simply finish its work.
    while (processes_mentioning((m_dir / ".out.mp4").string()) > 0
           && std::chrono::steady_clock::now() - killed < std::chrono::seconds(1))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(processes_mentioning((m_dir / ".out.mp4").string()), 0) << "FFmpeg outlived the tool by a second";
    auto status = session->finish();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, SIGKILL);
    EXPECT_FALSE(fs::exists(m_dir / "out.mp4"));
    // The part file must still be here, or the check after the next start would prove nothing.
    EXPECT_TRUE(fs::exists(parts[0]));

    BridgeSession next;
    // The job named here does not exist; an answer of any kind shows that the tool is up, so that
    // its cleaning can be checked.
    EXPECT_EQ(next.call(0, "cancel_job", {{"jobId", "warm-up"}})["err"], "This job is no longer running.");
    EXPECT_FALSE(fs::exists(parts[0])) << "the next start left the part file";
    // The name fits the pattern, yet the file must survive: removal goes by what the journal
    // lists, not by how a file is called.
    EXPECT_EQ(test::read_file(stranger), "not ours");
    EXPECT_TRUE(fs::is_empty(m_state / "org.brindlecast.desktop"));
}

TEST_F(BridgeJobTest, PauseHoldsTheConversionUntilResumed)
{
    test::make_media(m_dir / "in.mp4", 4, 0, 0);
    use_paced_ffmpeg();
    BridgeSession bridge;
    const json job = {{"jobId", "job-p"}};
    // Uncompressed sound grows steadily as it is written, so the size of the part file shows
    // whether the conversion moves.
    ASSERT_TRUE(bridge.request(1, "run_pipeline", pipeline("job-p", m_dir / "in.mp4", m_dir / "out.wav", "wav", "none", "pcm")));
    ASSERT_TRUE(wait_for_event(bridge));
    ASSERT_EQ(bridge.call(2, "pause_job", job), (json{{"id", 2}, {"ok", nullptr}}));
    auto parts = part_files("out.wav");
    ASSERT_EQ(parts.size(), 1u);

    // What was under way when the pause came has landed; from then on nothing moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Reading up to this reply also collects the events already sent, so the count taken below
    // starts from a settled state.
    ASSERT_EQ(bridge.call(3, "pause_job", job), (json{{"id", 3}, {"ok", nullptr}})) << "pausing again changes nothing";
    const auto held_size = fs::file_size(parts[0]);
    const auto held_events = bridge.events().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // This third pause has the same use: waiting for its reply gathers any event that came during
    // the 800 milliseconds, which would otherwise lie unread and uncounted.
    ASSERT_EQ(bridge.call(4, "pause_job", job)["ok"], nullptr);
    EXPECT_EQ(fs::file_size(parts[0]), held_size);
    EXPECT_EQ(bridge.events().size(), held_events);

    ASSERT_EQ(bridge.call(5, "resume_job", job), (json{{"id", 5}, {"ok", nullptr}}));
    auto resumed = std::chrono::steady_clock::now();
    while (fs::exists(parts[0]) && fs::file_size(parts[0]) == held_size
           && std::chrono::steady_clock::now() - resumed < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A part file that is gone also counts as movement, since it disappears when the finished
    // output is published.
    EXPECT_TRUE(!fs::exists(parts[0]) || fs::file_size(parts[0]) > held_size) << "the output did not grow after resume";

    EXPECT_EQ(bridge.read_reply(1), (json{{"id", 1}, {"ok", (m_dir / "out.wav").string()}}));
    auto written = inspect_media((m_dir / "out.wav").string());
    ASSERT_TRUE(written) << written.error();
    // The full four seconds are there, so the pause cost none of the sound.
    EXPECT_NEAR(written->durationSeconds, 4.0, 0.1);
    for (const char* command : {"pause_job", "resume_job"})
        EXPECT_EQ(bridge.call(6, command, job)["err"], "This job is no longer running.") << command;
}

TEST_F(BridgeJobTest, APausedJobIsCancelledOrStoppedLikeARunningOne)
{
    // Each round starts its own tool on a new clip in the same folder, which works because the
    // round before must have left no output or part file.
    for (bool terminate : {false, true}) {
        auto session = start_paced_conversion("job-q", 4, "h264", "aac");
        ASSERT_TRUE(session);
        BridgeSession& bridge = *session;
        ASSERT_EQ(bridge.call(2, "pause_job", {{"jobId", "job-q"}}), (json{{"id", 2}, {"ok", nullptr}}));
        if (terminate) {
            bridge.send_signal(SIGTERM);
            // The explicit limit of ten seconds turns a tool that waits forever on a held job into
            // a failed test.
            auto status = bridge.finish(std::chrono::seconds(10));
            ASSERT_TRUE(status) << "the tool hung on a paused job";
            EXPECT_EQ(status->code, 128 + SIGTERM);
        } else {
            EXPECT_EQ(bridge.call(3, "cancel_job", {{"jobId", "job-q"}}), (json{{"id", 3}, {"ok", nullptr}}));
            EXPECT_TRUE(bridge.read_reply(1, std::chrono::seconds(10)).contains("err"));
        }
        EXPECT_FALSE(fs::exists(m_dir / "out.mp4"));
        EXPECT_EQ(part_files(), std::vector<fs::path>{});
        EXPECT_EQ(processes_mentioning((m_dir / ".out.mp4").string()), 0);
    }
}

TEST_F(BridgeJobTest, PauseAndResumeNeedARunningJob)
{
    BridgeSession bridge;
    for (const char* command : {"pause_job", "resume_job"}) {
        EXPECT_EQ(bridge.call(1, command, {{"jobId", "never-ran"}}), (json{{"id", 1}, {"err", "This job is no longer running."}}));
        // Arguments without a jobId get an error of their own, distinct from the one for a job
        // that is not running.
        EXPECT_EQ(bridge.call(2, command, json::object())["err"],
                  std::string("invalid args `jobId` for command `") + command + "`: command " + command + " missing required key jobId");
    }
}

TEST_F(BridgeJobTest, ConcurrentJobsWithRacingCancelsAreEachAnsweredOnce)
{
    test::make_media(m_dir / "in.mp4", 1);
    use_paced_ffmpeg();
    // FFprobe per file: the probe helpers stay running by design, and only what the jobs
    // start is counted here.
    std::string ffprobe = resolve_program("ffprobe").value_or("ffprobe");
    test::ScopedEnv per_file("BRINDLECAST_FFPROBE_PATH", ffprobe.c_str());
    BridgeSession bridge;
    // The answer to this call shows that the tool has started up before its descriptors are
    // counted.
    ASSERT_TRUE(bridge.call(0, "cancel_job", {{"jobId", "warm-up"}}).contains("err"));
    const int descriptors_before = open_descriptors(bridge.pid());

    // The runs use ids 0 to 4 and their cancels 100 to 104, so one map can hold both kinds of
    // reply.
    constexpr int jobs = 5;
    auto job_id = [](int i) { return "job-" + std::to_string(i); };
    auto output_of = [&](int i) { return m_dir / ("out" + std::to_string(i) + ".mp4"); };
    for (int i = 0; i < jobs; ++i)
        ASSERT_TRUE(bridge.request(i, "run_pipeline", pipeline(job_id(i), m_dir / "in.mp4", output_of(i), "mp4", "copy", "copy")));

    std::map<int, std::vector<json>> replies;
    std::set<std::string> converting;
    auto take_line = [&] {
        auto line = bridge.read_json();
        if (!line)
            return false;
        if (line->contains("event")) {
            std::string id = (*line)["payload"]["jobId"];
            // For "job-3" the text after the fourth character is "3", the id of its run request. A
            // job that has been answered may send no more events.
            EXPECT_FALSE(replies.contains(std::stoi(id.substr(4)))) << "an event after the reply of " << id;
            converting.insert(id);
        } else {
            replies[(*line)["id"].get<int>()].push_back(*line);
        }
        return true;
    };
    while (converting.size() + replies.size() < jobs)
        ASSERT_TRUE(take_line());
    // About half a second of each clip is left: the later cancels race the jobs' ends.
    for (int i = 0; i < jobs; ++i) {
        // The cancels go out 250 milliseconds apart, the last about a second after the first, so
        // they spread from the middle of the conversions to beyond their end.
        ASSERT_TRUE(bridge.request(100 + i, "cancel_job", {{"jobId", job_id(i)}}));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // Five runs and five cancels make ten ids, and the loop reads on until each of them has a
    // reply.
    while (replies.size() < 2 * jobs)
        ASSERT_TRUE(take_line());

    for (int i = 0; i < jobs; ++i) {
        const json& run = replies[i].at(0);
        const json& cancel = replies[100 + i].at(0);
        if (run.contains("ok")) {
            EXPECT_EQ(run["ok"], output_of(i).string());
            EXPECT_TRUE(fs::exists(output_of(i)));
        } else {
            // Cancelled while FFmpeg ran, or after its stream ended but before the file was published.
            const std::string error = run["err"];
            EXPECT_TRUE(error == "FFmpeg could not complete this conversion." || error == "The conversion process was cancelled.")
                << i << ": " << error;
            EXPECT_FALSE(fs::exists(output_of(i))) << i;
            // Nothing but a cancel should stop a job here, so a run that failed must belong to a
            // cancel that was accepted. The reverse is not demanded: a run that succeeded may go
            // with either answer.
            EXPECT_TRUE(cancel.contains("ok")) << i;
        }
        if (cancel.contains("err")) {
            EXPECT_EQ(cancel["err"], "This job is no longer running.");
        }
    }
    // The count must return to exactly what it was before the jobs, so a pipe or file left open by
    // one of them shows here.
    EXPECT_EQ(open_descriptors(bridge.pid()), descriptors_before);
    EXPECT_TRUE(child_processes(bridge.pid()).empty());

    auto status = bridge.finish();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    // The loops above stopped once all ten ids had a reply, so another reply among the remaining
    // lines would be a second answer.
    for (const auto& line : bridge.remaining())
        EXPECT_TRUE(json::parse(line).contains("event")) << "answered twice: " << line;
}

} // namespace
} // namespace brindlecast
