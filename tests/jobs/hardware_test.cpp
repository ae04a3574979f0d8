// Hardware encoders: the test encodes that decide which listed ones are usable, their memory
// per FFmpeg file, and whole jobs through the bridge tool with stand-in FFmpeg programs that
// log their arguments and convert with the real FFmpeg's software encoders.

#include "engine/media_probe.hpp"
#include "jobs/arguments.hpp"
#include "jobs/hardware.hpp"
#include "support.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

namespace brindlecast {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::BridgeSession;
using test::TempDir;

// Shows which hardware encoders get chosen by putting a shell script in FFmpeg's place, one that
// logs its arguments, fails on cue and converts in software, so that most of it needs no video
// hardware. A test writes its cues, then calls the hardware functions directly or sends a request
// through a bridge session, and finally compares the logged argument lists and the written media
// with what it expects. Script and test talk through files beside the program: cues go in, the log
// comes out. Cues for test encodes have to be there before the first question about a program
// file, because the answer is remembered for that file. The two tests at the end let the real
// FFmpeg run with its arguments unchanged and skip themselves according to the machine's devices.
const std::string debian_listing = "h264_nvenc hevc_nvenc h264_vaapi hevc_vaapi h264_qsv hevc_qsv libx264 libx265";

// A stand-in FFmpeg at <folder>/ffmpeg. Each run appends its arguments, each followed by "|",
// as one line to ffmpeg.log; the encoder query gets `listing`. Cues are files beside it, read
// at every run, so that a test can change them without changing the program file:
// - ffmpeg.fail-test: words (encoder names, render nodes) whose test encode fails;
// - ffmpeg.fail-run: words whose conversion fails after it has written its output;
// - ffmpeg.paced: conversions read their input at its own pace;
// - ffmpeg.real-tests: test encodes that pass are run too (else they pass at once).
// Every run that goes on goes to the real FFmpeg with each hardware encoder replaced by the
// software one for its codec and the VAAPI device and upload left out.
bool is_part_file(const fs::path& path)
{
    // The whole name has to match: a leading dot, some text, then a dot, exactly four lowercase
    // letters or digits and ".part". So ".out.mp4.x7k2.part" is a part file, while "out.mp4" and
    // "out.mp4.part" are not.
    return std::regex_match(path.filename().string(), std::regex(R"(\..+\.[a-z0-9]{4}\.part)"));
}

// The object holds only the program's path; cues and log live on disk. That is why methods that
// change the script's behaviour can be const, and why the folder has to outlive the object.
class StandIn {
public:
    // The listing is pasted between single quotes in the shell text, so it must not contain a
    // single quote itself.
    StandIn(const fs::path& folder, const std::string& listing)
        : program(folder / "ffmpeg")
    {
        // Cues are compared with whole arguments, so a render node's path can be a cue as well as
        // an encoder name. The second loop walks the original arguments while `shift` drops each
        // from the front and `set --` appends its replacement, which leaves the translated list in
        // the old order. For `-vaapi_device` the flag is dropped at once and `skip` drops its
        // value on the next turn. The bare `ffmpeg` is looked up in PATH, so the script's own
        // folder must not be there or it would call itself.
        test::write_script(program, R"(
line=; for a in "$@"; do line="$line$a|"; done; printf '%s\n' "$line" >> "$0.log"
case "$*" in *-encoders*) echo ')" + listing + R"('; exit 0;; esac
case "$*" in *testsrc2*) cues="$0.fail-test";; *) cues="$0.fail-run";; esac
failing=no
if [ -f "$cues" ]; then
    for a in "$@"; do while read -r cue; do [ "$a" = "$cue" ] && failing=yes; done < "$cues"; done
fi
if [ "$cues" = "$0.fail-test" ]; then
    [ $failing = yes ] && exit 1
    [ -f "$0.real-tests" ] || exit 0
fi
pace=; [ -f "$0.paced" ] && pace=-re
skip=no
for a do
    shift
    [ $skip = yes ] && { skip=no; continue; }
    case "$a" in
        -vaapi_device) skip=yes; continue;;
        h264_nvenc|h264_vaapi|h264_qsv) a=libx264;;
        hevc_nvenc|hevc_vaapi|hevc_qsv) a=libx265;;
        vp9_vaapi|vp9_qsv) a=libvpx-vp9;;
        av1_nvenc|av1_vaapi|av1_qsv) a=libsvtav1;;
        *format=nv12,hwupload) a=${a%,hwupload};;
    esac
    set -- "$@" "$a"
done
ffmpeg $pace "$@" || exit
[ $failing = yes ] && { echo 'Error while encoding: the device was lost' >&2; exit 1; }
exit 0)");
    }

    // Each call replaces the list before it: after fail_tests({"hevc_nvenc"}), a call with
    // "h264_nvenc" lets hevc_nvenc pass again.
    void fail_tests(const std::vector<std::string>& words) const { write_words("fail-test", words); }
    void fail_runs(const std::vector<std::string>& words) const { write_words("fail-run", words); }
    // The file's presence is the cue and its content is not read. The script puts -re in front of
    // the other arguments, where it applies to the input.
    void pace() const { test::write_file(program.string() + ".paced", ""); }
    void run_real_tests() const { test::write_file(program.string() + ".real-tests", ""); }

    // The logged runs, each as its list of arguments.
    std::vector<std::vector<std::string>> runs() const
    {
        std::vector<std::vector<std::string>> all;
        // No log yet means that the program has not been run, which gives an empty list rather
        // than a failed read.
        std::string text = fs::exists(log()) ? test::read_file(log()) : "";
        // Only lines that end in a newline are taken, so text after the last newline is left out.
        // An argument that held a newline or a "|" would be split in two here.
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::vector<std::string> arguments;
            std::string line = text.substr(start, end - start);
            // Each bar ends an argument instead of separating two, so empty arguments are kept:
            // "-i||-n|" gives "-i", "" and "-n".
            for (std::size_t from = 0, bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1)
                arguments.push_back(line.substr(from, bar - from));
            all.push_back(std::move(arguments));
        }
        return all;
    }

    // The runs that were test encodes, or conversions.
    std::vector<std::vector<std::string>> test_encodes() const { return runs_where(true); }
    std::vector<std::vector<std::string>> conversions() const { return runs_where(false); }

    // The script builds the names of its log and cues from $0, so it has to be started by this
    // very path for the methods here to find the same files.
    fs::path program;

private:
    fs::path log() const { return program.string() + ".log"; }

    void write_words(const std::string& cue, const std::vector<std::string>& words) const
    {
        // Every word gets its own newline, the last one too: the script's `read` loop would drop a
        // final line without one, and that cue would have no effect.
        std::string text;
        for (const auto& word : words)
            text += word + "\n";
        test::write_file(program.string() + "." + cue, text);
    }

    std::vector<std::vector<std::string>> runs_where(bool test_encode) const
    {
        std::vector<std::vector<std::string>> chosen;
        // runs() builds a new list for each call, so its elements can be changed and moved from
        // without touching anything shared.
        for (auto& run : runs()) {
            // A test encode is known by its "lavfi" argument and a conversion by "-progress". The
            // encoder query is logged as well but has neither, so it counts as neither.
            if (std::ranges::find(run, test_encode ? "lavfi" : "-progress") == run.end())
                continue;
            // A conversion writes a part file of a random name: "[part]" stands for it.
            if (!test_encode && !run.empty() && is_part_file(run.back()))
                run.back() = "[part]";
            chosen.push_back(std::move(run));
        }
        return chosen;
    }
};

std::vector<std::string> names_of(const std::vector<VideoEncoder>& encoders)
{
    // An encoder with a device reads like "h264_vaapi@/dev/dri/renderD128" and one without is just
    // its name, so a single comparison covers both the choice of encoder and its node.
    std::vector<std::string> names;
    for (const auto& encoder : encoders)
        names.push_back(encoder.name + (encoder.device.empty() ? "" : "@" + encoder.device));
    return names;
}

TEST(RenderNodes, ListsRenderNodesFrom128InNumberOrder)
{
    TempDir dri;
    // Created out of order and mixed with names that must be passed over: another kind of node, a
    // number below 128, no number at all, and a number with a letter after it.
    for (const char* name : {"renderD129", "card0", "renderD200", "renderD128", "renderD12", "renderDx", "renderD128x"})
        test::write_file(dri / name, "");
    EXPECT_EQ(render_nodes(dri.path()),
              (std::vector<std::string>{dri / "renderD128", dri / "renderD129", dri / "renderD200"}));
    // A folder that does not exist gives an empty list instead of an error, as on a machine
    // without /dev/dri.
    EXPECT_TRUE(render_nodes(dri / "missing").empty());
}

TEST(TestHardwareEncoders, KeepsListedCandidatesThatPassInCandidateOrder)
{
    TempDir dir;
    // The listing is handed straight to the function below, so the script's own answer to an
    // encoder query plays no part and can be empty.
    StandIn ffmpeg(dir.path(), "");
    const std::string first_node = dir / "renderD128";
    const std::string second_node = dir / "renderD129";
    // hevc_vaapi fails on both nodes because its name is a cue. h264_vaapi fails only on the first
    // node, whose path is a cue, and so has to end up on the second.
    ffmpeg.fail_tests({"hevc_nvenc", "h264_qsv", "hevc_vaapi", first_node});
    // Ordered differently from the expected result, so that an answer in listing order would fail.
    // libx264 is listed too but must not be tried.
    const std::string listing = "h264_qsv hevc_qsv hevc_vaapi h264_vaapi hevc_nvenc h264_nvenc libx264";

    auto usable = test_hardware_encoders(ffmpeg.program, listing, {first_node, second_node});

    EXPECT_EQ(names_of(usable),
              (std::vector<std::string>{"h264_nvenc", "h264_vaapi@" + second_node, "hevc_qsv"}));
    // Each listed candidate was tried with a job's arguments; VAAPI on each node until one worked.
    std::vector<std::vector<std::string>> expected;
    for (VideoEncoder encoder : std::vector<VideoEncoder>{{"h264_nvenc"}, {"hevc_nvenc"}, {"h264_vaapi", first_node},
                                                          {"h264_vaapi", second_node}, {"hevc_vaapi", first_node},
                                                          {"hevc_vaapi", second_node}, {"h264_qsv"}, {"hevc_qsv"}})
        expected.push_back(build_test_encode_args(encoder));
    auto tested = ffmpeg.test_encodes();
    // The tests run at the same time, so the order of the log lines is not fixed. Sorting both
    // sides compares the eight runs whatever their order and still shows a missing or repeated
    // one.
    std::ranges::sort(expected);
    std::ranges::sort(tested);
    EXPECT_EQ(tested, expected);
}

TEST(TestHardwareEncoders, RunsTheTestsAtOnceAndStopsOneThatHangs)
{
    // Each test encode waits until all four have started, so tests run one after another
    // would all fail; h264_qsv never ends by itself and passes unless it is killed.
    TempDir dir;
    // $$ gives each run its own marker file, and h264_qsv writes its marker before it hangs, so it
    // counts towards the four. `exec` turns the shell into the sleep itself, so that killing the
    // process ends the sleep. The loop waits about 5 seconds (100 times 0.05) before it gives up.
    fs::path ffmpeg = test::write_script(dir / "ffmpeg", R"(
: > "$0.started.$$"
case "$*" in *h264_qsv*) exec sleep 20;; esac
for i in $(seq 100); do [ $(ls "$0".started.* | wc -l) -ge 4 ] && exit 0; sleep 0.05; done
exit 1)");
    // The 3 second limit is far below the 20 seconds of the hanging run but leaves time for four
    // shells to start.
    auto usable = test_hardware_encoders(ffmpeg, "h264_nvenc hevc_nvenc h264_qsv hevc_qsv", {},
                                         std::chrono::milliseconds(3000));
    EXPECT_EQ(names_of(usable), (std::vector<std::string>{"h264_nvenc", "hevc_nvenc", "hevc_qsv"}));
}

TEST(UsableHardwareEncoders, TestsOncePerFfmpegFileAndAgainWhenItChanges)
{
    TempDir dir;
    StandIn ffmpeg(dir.path(), "h264_nvenc hevc_nvenc");
    ffmpeg.fail_tests({"hevc_nvenc"});
    const std::string listing = "h264_nvenc hevc_nvenc";
    test::wait_until_settled({ffmpeg.program});

    std::vector<std::thread> callers;
    std::vector<std::vector<VideoEncoder>> answers(4);
    // The vector already has its four elements, so these references stay valid, and each thread
    // writes only its own element. The joins come before the first read, so no lock is needed.
    for (auto& answer : answers)
        callers.emplace_back([&] { answer = usable_hardware_encoders(ffmpeg.program, listing); });
    for (auto& caller : callers)
        caller.join();
    for (const auto& answer : answers)
        EXPECT_EQ(names_of(answer), (std::vector<std::string>{"h264_nvenc"}));
    // Four callers asked about two encoders: two test encodes, not eight, show that they shared
    // one round.
    EXPECT_EQ(ffmpeg.test_encodes().size(), 2u);

    // Another cue does not change the file: the remembered answer stands.
    ffmpeg.fail_tests({"h264_nvenc"});
    EXPECT_EQ(names_of(usable_hardware_encoders(ffmpeg.program, listing)), (std::vector<std::string>{"h264_nvenc"}));
    EXPECT_EQ(ffmpeg.test_encodes().size(), 2u);

    // The same program written again is another file to test.
    test::write_file(ffmpeg.program, test::read_file(ffmpeg.program));
    test::wait_until_settled({ffmpeg.program});
    EXPECT_EQ(names_of(usable_hardware_encoders(ffmpeg.program, listing)), (std::vector<std::string>{"hevc_nvenc"}));
    // Two more runs on top of the first two. The changed cue takes effect only now, which is why
    // the answer turns from h264_nvenc to hevc_nvenc.
    EXPECT_EQ(ffmpeg.test_encodes().size(), 4u);
}

TEST(HardwareArgumentLists, RunWithTheRealFfmpegOnceTheHardwarePartsAreLeftOut)
{
    // Every test encode; conversions for VAAPI, whose jobs cannot reach a render node here
    // (NVENC and Quick Sync conversions are run through the bridge tool below).
    TempDir dir;
    StandIn ffmpeg(dir.path(), "");
    // Without this cue a passing test encode ends before FFmpeg is started, and a malformed
    // argument list would go unnoticed.
    ffmpeg.run_real_tests();
    // No file of this name is created: the script removes the device option together with its
    // value, so the real FFmpeg never opens it.
    const std::string node = dir / "renderD128";
    for (VideoEncoder encoder : std::vector<VideoEncoder>{{"h264_nvenc"}, {"hevc_nvenc"}, {"av1_nvenc"},
                                                          {"h264_vaapi", node}, {"hevc_vaapi", node}, {"vp9_vaapi", node},
                                                          {"av1_vaapi", node}, {"h264_qsv"}, {"hevc_qsv"}, {"vp9_qsv"},
                                                          {"av1_qsv"}}) {
        auto run = run_captured(ffmpeg.program, build_test_encode_args(encoder));
        EXPECT_TRUE(run && run->status.success()) << encoder.name << ": " << (run ? run->err : run.error());
    }
    test::make_media(dir / "in.mp4", 1);
    // Container and video codec are overwritten for each encoder in the loop below; the height of
    // 144 is what the written file is checked for.
    PipelineRequest request{"job", "", "", "mp4", "h265", "aac", 144, 30, true};
    // The second name is the one the probe reports. It can differ from the request's: a job asks
    // for "h265", and its file is read back as "hevc".
    const std::vector<std::pair<VideoEncoder, std::string>> vaapi = {
        {{"h264_vaapi", node}, "h264"}, {{"hevc_vaapi", node}, "hevc"}, {{"vp9_vaapi", node}, "vp9"}, {{"av1_vaapi", node}, "av1"}};
    for (const auto& [encoder, codec] : vaapi) {
        request.videoCodec = video_codec_of(encoder.name);
        request.container = codec == "vp9" ? "mkv" : "mp4";
        fs::path output = dir / (encoder.name + "." + request.container);
        auto run = run_captured(ffmpeg.program, build_ffmpeg_args(request, dir / "in.mp4", output, encoder, MediaInfo{}));
        ASSERT_TRUE(run && run->status.success()) << encoder.name;
        auto written = inspect_media(output.string());
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(written->videoCodec, codec);
        EXPECT_EQ(written->height, 144u);
    }
}

// Whole jobs through the bridge tool, the stand-in found through the override variable.
class HardwareJobTest : public testing::Test {
protected:
    // The members are ready before this body runs, so the script has been written and the
    // variables are set by the time the input is made.
    HardwareJobTest()
    {
        test::make_media(m_dir / "in.mkv", 1);
        test::wait_until_settled({m_ffmpeg.program});
    }

    json request(const std::string& video, json extra = json::object()) const
    {
        json fields = {{"jobId", "job-1"}, {"inputPath", (m_dir / "in.mkv").string()}, {"outputPath", output().string()},
                       {"container", "mp4"}, {"videoCodec", video}, {"audioCodec", "aac"}, {"height", 144},
                       {"quality", 28}, {"removeMetadata", true}};
        // Fields in `extra` replace those of the same name and new ones are added: {"quality", 10}
        // takes the place of 28, while "allowHardware" is absent unless a test passes it.
        fields.update(extra);
        return {{"request", fields}};
    }

    fs::path output() const { return m_dir / "out.mp4"; }

    // The arguments a conversion of in.mkv into out.mp4 at height 144 and quality 28 gets.
    std::vector<std::string> conversion(std::vector<std::string> video) const
    {
        // Only the video part differs between encoders, so a test passes just that. "-map_metadata
        // -1" is there because request() asks for the metadata to be removed, and "[part]" is the
        // name that conversions() puts in for the random one.
        std::vector<std::string> arguments{"-hide_banner", "-n", "-i", m_dir / "in.mkv", "-progress", "pipe:2",
                                           "-nostats", "-map", "0:V:0?"};
        arguments.insert(arguments.end(), video.begin(), video.end());
        arguments.insert(arguments.end(), {"-map", "0:a:0?", "-c:a", "aac", "-b:a", "192k", "-map_metadata", "-1",
                                           "-movflags", "+faststart", "-f", "mp4", "[part]"});
        return arguments;
    }

    void expect_written(const std::string& codec) const
    {
        // `codec` is the probe's name for it, so an h265 job is checked with "hevc".
        auto written = inspect_media(output());
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(written->videoCodec, codec);
        EXPECT_EQ(written->height, 144u);
        // Nothing else is left beside the input and the output.
        EXPECT_EQ(std::distance(fs::directory_iterator(m_dir.path()), fs::directory_iterator()), 2);
    }

    // Separate from the tools and the state folder, so that the script's log and cues do not count
    // among the two files expect_written() allows. Members are set up in this order: the script
    // needs m_tools, and m_override needs the script's path.
    TempDir m_dir;
    TempDir m_tools;
    TempDir m_state;
    test::ScopedEnv m_state_home{"XDG_STATE_HOME", m_state.path().c_str()};
    StandIn m_ffmpeg{m_tools.path(), debian_listing};
    test::ScopedEnv m_override{"BRINDLECAST_FFMPEG_PATH", m_ffmpeg.program.c_str()};
    test::ScopedEnv m_no_probe_override{"BRINDLECAST_FFPROBE_PATH", nullptr};
};

// Hardware encoders get a bitrate worked out from the quality, here 800k for quality 28 at height
// 144; the Quick Sync test below sees 2500k for quality 10. A width of -2 lets FFmpeg keep the
// aspect ratio and round to an even number.
const std::vector<std::string> h264_nvenc_video{"-c:v", "h264_nvenc", "-b:v", "800k", "-pix_fmt", "yuv420p", "-vf", "scale=-2:144"};
// In software the request's quality goes straight into -crf, so 28 appears unchanged.
const std::vector<std::string> libx264_video{"-c:v", "libx264", "-crf", "28", "-pix_fmt", "yuv420p", "-vf", "scale=-2:144"};

TEST_F(HardwareJobTest, NvencIsReportedAndUsedWhenItsTestEncodePasses)
{
    m_ffmpeg.fail_tests({"h264_qsv", "hevc_qsv"});
    BridgeSession bridge;
    auto info = bridge.call(1, "engine_info");
    EXPECT_EQ(info["ok"]["hardwareEncoders"], (json{"h264_nvenc", "hevc_nvenc"}));

    EXPECT_EQ(bridge.call(2, "run_pipeline", request("h264")), (json{{"id", 2}, {"ok", output().string()}}));
    EXPECT_EQ(m_ffmpeg.conversions(), (std::vector<std::vector<std::string>>{conversion(h264_nvenc_video)}));
    expect_written("h264");

    // The second job writes to the same path; with the first file gone, the check after it can
    // only see the new one.
    fs::remove(output());
    EXPECT_EQ(bridge.call(3, "run_pipeline", request("h265")), (json{{"id", 3}, {"ok", output().string()}}));
    // The log still holds the first job's run, so only the last entry is compared.
    EXPECT_EQ(m_ffmpeg.conversions().back(),
              conversion({"-c:v", "hevc_nvenc", "-b:v", "800k", "-pix_fmt", "yuv420p", "-tag:v", "hvc1", "-vf", "scale=-2:144"}));
    expect_written("hevc");
    // Both jobs and the engine card shared one round of test encodes (no render node here: no VAAPI test).
    EXPECT_EQ(m_ffmpeg.test_encodes().size(), 4u + 2 * render_nodes("/dev/dri").size());
}

TEST_F(HardwareJobTest, QuickSyncIsUsedWhenNvencFailsItsTest)
{
    // The VAAPI names are cues as well, so that the result is the same on a machine that does have
    // a render node.
    m_ffmpeg.fail_tests({"h264_nvenc", "hevc_nvenc", "h264_vaapi", "hevc_vaapi"});
    BridgeSession bridge;
    EXPECT_EQ(bridge.call(1, "engine_info")["ok"]["hardwareEncoders"], (json{"h264_qsv", "hevc_qsv"}));
    EXPECT_EQ(bridge.call(2, "run_pipeline", request("h265", {{"quality", 10}})), (json{{"id", 2}, {"ok", output().string()}}));
    EXPECT_EQ(m_ffmpeg.conversions(),
              (std::vector<std::vector<std::string>>{conversion(
                  {"-c:v", "hevc_qsv", "-b:v", "2500k", "-pix_fmt", "nv12", "-tag:v", "hvc1", "-vf", "scale=-2:144"})}));
    expect_written("hevc");
}

TEST_F(HardwareJobTest, FailedTestsMeanNoHardwareAndTheSoftwareEncoder)
{
    // These are all six hardware names in debian_listing, which leaves no candidate. libx264 is
    // used without having had a test encode.
    m_ffmpeg.fail_tests({"h264_nvenc", "hevc_nvenc", "h264_vaapi", "hevc_vaapi", "h264_qsv", "hevc_qsv"});
    BridgeSession bridge;
    EXPECT_EQ(bridge.call(1, "engine_info")["ok"]["hardwareEncoders"], json::array());
    EXPECT_EQ(bridge.call(2, "run_pipeline", request("h264")), (json{{"id", 2}, {"ok", output().string()}}));
    EXPECT_EQ(m_ffmpeg.conversions(), (std::vector<std::vector<std::string>>{conversion(libx264_video)}));
}

TEST_F(HardwareJobTest, AllowHardwareFalseGivesTheSoftwareEncoder)
{
    BridgeSession bridge;
    // No cue is set, so NVENC would pass its test: the software encoder here comes from the
    // request's flag alone.
    EXPECT_EQ(bridge.call(1, "run_pipeline", request("h264", {{"allowHardware", false}})),
              (json{{"id", 1}, {"ok", output().string()}}));
    EXPECT_EQ(m_ffmpeg.conversions(), (std::vector<std::vector<std::string>>{conversion(libx264_video)}));
    // A value of the wrong type is answered with an error naming it, not read as true or false.
    EXPECT_EQ(bridge.call(2, "run_pipeline", request("h264", {{"allowHardware", "no"}}))["err"],
              "invalid args `request` for command `run_pipeline`: invalid type: string \"no\", expected a boolean");
}

TEST_F(HardwareJobTest, AFailedHardwareRunStartsOverInSoftware)
{
    // This cue is read for conversions only. The test encode still passes, so NVENC is chosen, and
    // it fails after its output has been written, which the second run then has to cope with.
    m_ffmpeg.fail_runs({"h264_nvenc"});
    BridgeSession bridge;
    EXPECT_EQ(bridge.call(1, "run_pipeline", request("h264")), (json{{"id", 1}, {"ok", output().string()}}));
    EXPECT_EQ(m_ffmpeg.conversions(), (std::vector<std::vector<std::string>>{conversion(h264_nvenc_video),
                                                                              conversion(libx264_video)}));
    expect_written("h264");
    // One progress for the job: it holds while the second run catches up, and ends at 100.
    std::vector<double> progress;
    for (const auto& event : bridge.events())
        progress.push_back(event["payload"]["progress"]);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::ranges::is_sorted(progress));
    EXPECT_EQ(progress.back(), 100);
}

TEST_F(HardwareJobTest, ACancelledHardwareRunIsNotRetried)
{
    // A longer clip than the constructor's, read at its own pace, so that the conversion is still
    // going when the cancel arrives.
    test::make_media(m_dir / "in.mkv", 4);
    m_ffmpeg.pace();
    BridgeSession bridge;
    ASSERT_TRUE(bridge.request(1, "run_pipeline", request("h264")));
    // The first event shows that the job is under way. A cancel sent right after the request could
    // come before there was anything to stop.
    auto line = bridge.read_json();
    ASSERT_TRUE(line && line->contains("event")) << line.value_or(json());

    EXPECT_EQ(bridge.call(2, "cancel_job", {{"jobId", "job-1"}}), (json{{"id", 2}, {"ok", nullptr}}));
    EXPECT_EQ(bridge.read_reply(1), (json{{"id", 1}, {"err", "FFmpeg could not complete this conversion."}}));
    // A retry in software would be logged as a second conversion.
    EXPECT_EQ(m_ffmpeg.conversions().size(), 1u);
    EXPECT_FALSE(fs::exists(output()));
}

TEST(HardwareReal, DebiansFfmpegWithoutTheHardwareReportsNoneAndJobsStayInSoftware)
{
    // With a render node or an NVIDIA device present, a test encode could really pass and the
    // empty list expected below would be wrong.
    if (!render_nodes("/dev/dri").empty() || fs::exists("/dev/nvidia0"))
        GTEST_SKIP() << "this machine has video hardware";
    TempDir dir;
    test::make_media(dir / "in.mp4", 1);
    // Only logs, then runs the real FFmpeg with the same arguments.
    fs::path ffmpeg = test::write_script(dir / "ffmpeg", "printf '%s|' \"$@\" >> \"$0.log\"; echo >> \"$0.log\"\n"
                                                         "exec ffmpeg \"$@\"");
    test::ScopedEnv override("BRINDLECAST_FFMPEG_PATH", ffmpeg.c_str());
    test::ScopedEnv no_probe_override("BRINDLECAST_FFPROBE_PATH", nullptr);
    test::ScopedEnv state_home("XDG_STATE_HOME", dir.path().c_str());
    // Started after the variables are set, so that the tool finds the logging script and the
    // temporary state folder.
    BridgeSession bridge;
    EXPECT_EQ(bridge.call(1, "engine_info")["ok"]["hardwareEncoders"], json::array());
    json job = {{"jobId", "job-1"}, {"inputPath", (dir / "in.mp4").string()}, {"outputPath", (dir / "out.mp4").string()},
                {"container", "mp4"}, {"videoCodec", "h264"}, {"audioCodec", "aac"}, {"height", 144},
                {"quality", 23}, {"removeMetadata", false}};
    EXPECT_EQ(bridge.call(2, "run_pipeline", {{"request", job}}), (json{{"id", 2}, {"ok", (dir / "out.mp4").string()}}));
    std::string log = test::read_file(dir / "ffmpeg.log");
    // The log also holds the encoder query and the test encodes, so the conversion is searched for
    // within it. The text stops at "/.out.mp4." because the rest of the part file's name is
    // random. No -map_metadata is expected, as this job keeps its metadata.
    EXPECT_NE(log.find("-hide_banner|-n|-i|" + (dir / "in.mp4").string()
                       + "|-progress|pipe:2|-nostats|-map|0:V:0?|-c:v|libx264|-crf|23|-pix_fmt|yuv420p|-vf|scale=-2:144|"
                         "-map|0:a:0?|-c:a|aac|-b:a|192k|-movflags|+faststart|-f|mp4|" + dir.path().string() + "/.out.mp4."),
              std::string::npos)
        << log;
}

TEST(HardwareReal, VaapiOnARenderNodeOfThisMachine)
{
    if (render_nodes("/dev/dri").empty())
        GTEST_SKIP() << "this machine has no render node";
    auto listing = run_captured("ffmpeg", {"-hide_banner", "-encoders"});
    ASSERT_TRUE(listing);
    auto usable = test_hardware_encoders("ffmpeg", listing->out, render_nodes("/dev/dri"));
    // The entry found carries the node its test encode passed on, and the conversion below is
    // built from it, so both use the same device.
    auto vaapi = std::ranges::find(usable, "h264_vaapi", &VideoEncoder::name);
    if (vaapi == usable.end())
        GTEST_SKIP() << "no render node here encodes H.264 through VAAPI";
    TempDir dir;
    test::make_media(dir / "in.mp4", 1);
    PipelineRequest request{"job", "", "", "mp4", "h264", "aac", 144, 23, true};
    auto run = run_captured("ffmpeg", build_ffmpeg_args(request, dir / "in.mp4", dir / "out.mp4", *vaapi, MediaInfo{}));
    ASSERT_TRUE(run && run->status.success()) << (run ? run->err : run.error());
    auto written = inspect_media((dir / "out.mp4").string());
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->videoCodec, "h264");
}

} // namespace
} // namespace brindlecast
