// The bridge tool as a protocol user drives it (Contract A): real and fake tools, bad lines,
// unknown commands, odd paths, ordering, end of input and signals.

#include "engine/engine_info.hpp"
#include "fake_tools.hpp"

#include <csignal>
#include <map>
#include <gtest/gtest.h>

namespace brindlecast::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The real tools from PATH unless a test sets the overrides.
class BridgeTool : public testing::Test {
protected:
    TempDir dir;
    ScopedEnv ffmpeg_override { "BRINDLECAST_FFMPEG_PATH", nullptr };
    ScopedEnv ffprobe_override { "BRINDLECAST_FFPROBE_PATH", nullptr };
};

TEST_F(BridgeTool, AnswersEngineInfoFromTheRealTools)
{
    BridgeSession bridge;
    Json reply = bridge.call(1, "engine_info");
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    // Two keys are the id and `ok`, so no `err` stands beside the answer.
    EXPECT_EQ(reply.size(), 2u);
    EXPECT_TRUE(reply["ok"]["ffmpegVersion"].get<std::string>().starts_with("ffmpeg version "));
    EXPECT_TRUE(reply["ok"]["ffprobeVersion"].get<std::string>().starts_with("ffprobe version "));
    EXPECT_TRUE(reply["ok"]["hardwareEncoders"].is_array());
    auto status = bridge.finish();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    // One request gave one line: nothing else may be left once the tool has ended.
    EXPECT_TRUE(bridge.remaining().empty());
}

// The tool is started under an affinity mask, so a count of the machine's processors would fail
// here: pinned to "0" it must report 1 core, and pinned to "0,1" it must report 2.
TEST_F(BridgeTool, EngineInfoCountsTheProcessorsTheToolMayRunOn)
{
    struct Pinned {
        std::string processors;
        unsigned count;
    };
    for (const auto& [processors, count] : { Pinned { "0", 1 }, Pinned { "0,1", 2 } }) {
        // A row that needs more processors than this test may use is skipped; with one usable
        // core, just the first row runs.
        if (count > usable_cores())
            continue;
        // `exec` replaces the shell with the tool, so that the session's signals, pipes and exit
        // status belong to the tool itself. The quotes keep a path with spaces in one piece.
        auto pinned = write_script(dir / "pinned-bridge", "exec taskset -c " + processors + " '" + bridge_path().string() + "'");
        BridgeSession bridge(pinned);
        EXPECT_EQ(bridge.call(1, "engine_info")["ok"]["cores"], count) << processors;
    }
}

// The reply is compared as raw text because a parsed Json object sorts its keys, which would hide
// a change in their order.
TEST_F(BridgeTool, ProbesRealMediaWithEveryKeyInOrder)
{
    make_media(dir / "clip.mp4", 1.0, 160, 120, true);
    make_media(dir / "tone.wav", 0.5, 0, 0, true);
    BridgeSession bridge;
    ASSERT_TRUE(bridge.request("v", "probe_media", { { "path", (dir / "clip.mp4").string() } }));
    auto line = bridge.read_line();
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with(R"({"id":"v","ok":{"durationSeconds":)")) << *line;
    // The duration and the bit rate of the encoded clip depend on the encoder, so the text is
    // checked in three pieces around those two numbers.
    EXPECT_NE(line->find(R"(,"formatName":"mov,mp4,m4a,3gp,3g2,mj2","width":160,"height":120,"videoCodec":"h264","audioCodec":"aac",)"
                         R"("frameRate":25,"audioChannels":1,"audioSampleRate":44100,"bitRate":)"), std::string::npos)
        << *line;
    EXPECT_TRUE(line->ends_with(R"(,"sizeBytes":)" + std::to_string(fs::file_size(dir / "clip.mp4")) + "}}")) << *line;

    ASSERT_TRUE(bridge.request("a", "probe_media", { { "path", (dir / "tone.wav").string() } }));
    // PCM sound is predictable enough to compare the whole line. Half a second at 44100 Hz in
    // 16-bit mono is 44100 bytes, and the bit rate covers the header too: 706848 * 0.5 / 8 = 44178
    // bytes.
    EXPECT_EQ(bridge.read_line(),
        R"({"id":"a","ok":{"durationSeconds":0.5,"formatName":"wav","width":null,"height":null,"videoCodec":null,"audioCodec":"pcm_s16le",)"
        R"("frameRate":null,"audioChannels":1,"audioSampleRate":44100,"bitRate":706848,"sizeBytes":)"
            + std::to_string(fs::file_size(dir / "tone.wav")) + "}}");
}

// Each failure is one plain string under `err`, and comparing whole objects also rules out further
// keys. A folder gets the same text as a missing file, while a file that exists but holds no media
// gets another one.
TEST_F(BridgeTool, ProbeFailuresAreBareTexts)
{
    write_file(dir / "notes.txt", "words");
    BridgeSession bridge;
    EXPECT_EQ(bridge.call(1, "probe_media", { { "path", (dir / "missing.mp4").string() } }),
        Json::parse(R"({"id":1,"err":"The selected input file no longer exists."})"));
    EXPECT_EQ(bridge.call(2, "probe_media", { { "path", (dir / "notes.txt").string() } }),
        Json::parse(R"({"id":2,"err":"FFprobe could not read this media file."})"));
    EXPECT_EQ(bridge.call(3, "probe_media", { { "path", dir.path().string() } }),
        Json::parse(R"({"id":3,"err":"The selected input file no longer exists."})"));
}

TEST_F(BridgeTool, OddPathsReachFfprobeAsFiles)
{
    make_media(dir / "source.mkv", 0.2, 64, 48, false);
    // All the copies come from one 64x48 source, so these dimensions in a reply show that the
    // named file was really read.
    for (std::string name : { "new\nline.mkv", "caf\xC3\xA9 \xE2\x9C\x93.mkv", "-dash.mkv", "quote\"back\\slash.mkv" })
        fs::copy_file(dir / "source.mkv", dir / name);
    // This must be in force before the session starts, since the relative paths further down are
    // resolved against the tool's own current directory.
    ScopedCurrentDirectory cwd(dir.path()); // the tool inherits it
    BridgeSession bridge;
    for (std::string name : { "new\nline.mkv", "caf\xC3\xA9 \xE2\x9C\x93.mkv", "-dash.mkv", "quote\"back\\slash.mkv" }) {
        // The name also serves as the id, so line feeds, quotes and backslashes have to survive
        // the JSON escaping in both directions.
        Json reply = bridge.call(name, "probe_media", { { "path", (dir / name).string() } });
        ASSERT_TRUE(reply.contains("ok")) << name << ": " << reply.dump();
        EXPECT_EQ(reply["ok"]["width"], 64) << name;
    }
    // Relative and starting with "-": still a file, never an option of FFprobe's.
    EXPECT_EQ(bridge.call("rel", "probe_media", { { "path", "-dash.mkv" } })["ok"]["width"], 64);
    EXPECT_EQ(bridge.call("rel2", "probe_media", { { "path", "./-dash.mkv" } })["ok"]["width"], 64);
    // Raw non-UTF-8 bytes are no JSON text: the line is refused and the tool goes on.
    ASSERT_TRUE(bridge.send_line("{\"id\":1,\"cmd\":\"probe_media\",\"args\":{\"path\":\"bad\xFF.mkv\"}}"));
    // The line did contain an id, but it is unknown to the tool because the text as a whole does
    // not parse; the reply carries null instead of 1.
    Json refused = *bridge.read_json();
    EXPECT_EQ(refused["id"], nullptr);
    EXPECT_TRUE(refused["err"].is_string());
    // A lone surrogate escape names no UTF-8 text either.
    ASSERT_TRUE(bridge.send_line(R"({"id":2,"cmd":"probe_media","args":{"path":"bad\udcff.mkv"}})"));
    EXPECT_EQ((*bridge.read_json())["id"], nullptr);
    // A normal answer after two refused lines shows that the session is still in step, with one
    // reply for each line.
    EXPECT_EQ(bridge.call(3, "probe_media", { { "path", "./-dash.mkv" } })["ok"]["height"], 48);
    // An escaped NUL decodes, but names no file: the part before it is not probed instead.
    EXPECT_EQ(bridge.call(4, "probe_media", { { "path", std::string("./-dash.mkv\0.txt", 16) } }),
        Json::parse(R"({"id":4,"err":"The selected input file no longer exists."})"));
}

struct BadLine {
    const char* name;
    std::string line;
    // The id expected in the reply: the line's own when the line parses as an object that has one,
    // otherwise null.
    Json id;
};

// The fixture already derives from testing::Test, so the parameter comes from the bare interface;
// TestWithParam would bring in a second Test base.
class BadLines : public BridgeTool, public testing::WithParamInterface<BadLine> { };

// Sends one malformed line and then a well-formed request. The second request lacks its path, so
// it has a fixed answer that needs no media file, and getting it next proves that the bad line
// produced exactly one reply.
TEST_P(BadLines, GetAShortErrorAndTheToolGoesOn)
{
    BridgeSession bridge;
    ASSERT_TRUE(bridge.send_line(GetParam().line));
    auto reply = bridge.read_json();
    ASSERT_TRUE(reply);
    // The reply holds the id and `err` and nothing else.
    EXPECT_EQ(reply->size(), 2u) << reply->dump();
    EXPECT_EQ((*reply)["id"], GetParam().id);
    ASSERT_TRUE((*reply)["err"].is_string()) << reply->dump();
    EXPECT_FALSE((*reply)["err"].get<std::string>().empty());
    // The next line is served as usual.
    EXPECT_EQ(bridge.call("next", "probe_media", Json::object())["err"],
        "invalid args `path` for command `probe_media`: command probe_media missing required key path");
    auto status = bridge.finish();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

// The rows differ in how far the line can be read. Text that is no JSON object has no usable id,
// so null is expected; from "no_cmd" to "args_null" the object parses and its id comes back, even
// when it is an array. An explicit null for `args` is an error, although leaving the key out is
// not. The last two rows fail in the parser again: an invalid byte inside a string, and a NUL as
// the 30th byte, after 29 bytes of valid JSON.
INSTANTIATE_TEST_SUITE_P(Table, BadLines,
    testing::Values(
        BadLine { "not_json", "garbage", nullptr },
        BadLine { "empty_line", "", nullptr },
        BadLine { "blank_line", "   \t", nullptr },
        BadLine { "truncated", R"({"id":5,"cmd":)", nullptr },
        BadLine { "trailing_garbage", R"({"id":5,"cmd":"engine_info"} x)", nullptr },
        BadLine { "array", R"([{"id":5,"cmd":"engine_info"}])", nullptr },
        BadLine { "string", R"("engine_info")", nullptr },
        BadLine { "number", "5", nullptr },
        BadLine { "empty_object", "{}", nullptr },
        BadLine { "no_cmd", R"({"id":7})", 7 },
        BadLine { "cmd_number", R"({"id":"x","cmd":5})", "x" },
        BadLine { "cmd_null", R"({"id":8,"cmd":null})", 8 },
        BadLine { "cmd_array", R"({"id":[1],"cmd":["engine_info"]})", Json::array({ 1 }) },
        BadLine { "args_array", R"({"id":9,"cmd":"probe_media","args":[]})", 9 },
        BadLine { "args_string", R"({"id":10,"cmd":"probe_media","args":"x"})", 10 },
        BadLine { "args_null", R"({"id":11,"cmd":"engine_info","args":null})", 11 },
        BadLine { "invalid_utf8", "{\"id\":12,\"cmd\":\"engine_\xFF\"}", nullptr },
        BadLine { "nul_byte", std::string("{\"id\":13,\"cmd\":\"engine_info\"}\0", 30), nullptr }),
    RowName());

// Names must match to the letter: another case, a trailing space, a mere prefix and the empty name
// are all unknown.
TEST_F(BridgeTool, UnknownCommandsAreNotFound)
{
    BridgeSession bridge;
    for (std::string name : { "Engine_info", "engine_info ", "ENGINE_INFO", "probe", "", "shutdown" }) {
        // The name goes into the message unchanged, so the empty one leaves two spaces in a row:
        // "Command  not found".
        EXPECT_EQ(bridge.call(name, name), (Json { { "id", name }, { "err", "Command " + name + " not found" } })) << name;
    }
}

TEST_F(BridgeTool, MissingArgsMeansTheEmptyObject)
{
    BridgeSession bridge;
    // Written as raw text so that the `args` key is really absent. The error is the one an empty
    // object gets, about the missing path and not about the missing arguments.
    ASSERT_TRUE(bridge.send_line(R"({"id":1,"cmd":"probe_media"})"));
    EXPECT_EQ(bridge.read_line(),
        R"({"id":1,"err":"invalid args `path` for command `probe_media`: command probe_media missing required key path"})");
}

// The id is opaque to the tool: any JSON value, nested objects included, must come back equal.
TEST_F(BridgeTool, IdsAreEchoedAsSent)
{
    BridgeSession bridge;
    for (Json id : { Json(1), Json("text"), Json(1.5), Json(nullptr), Json(true), Json::array({ 1, "2" }),
             Json { { "nested", Json { { "deep", 1 } } } }, Json(-7), Json("caf\xC3\xA9\n") }) {
        // A number as the path fails the argument check, so every id is tested without probing a
        // file.
        EXPECT_EQ(bridge.call(id, "probe_media", { { "path", 5 } })["id"], id) << id.dump();
    }
    // A request without an id is still carried out; its reply has a null id, the same as if null
    // had been sent.
    ASSERT_TRUE(bridge.send_line(R"({"cmd":"probe_media","args":{"path":5}})"));
    auto reply = bridge.read_json();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"], nullptr);
    EXPECT_EQ((*reply)["err"], "invalid args `path` for command `probe_media`: invalid type: integer `5`, expected a string");
}

// Sends 200 requests in one write: even ids name an unknown command, odd ids probe a missing file.
// Replies may come in any order, so they are gathered by id first and compared afterwards.
TEST_F(BridgeTool, PipelinedRequestsAreAnsweredOnceEachAndPairedById)
{
    BridgeSession bridge;
    std::string batch;
    for (int i = 0; i < 200; ++i)
        batch += Json { { "id", i }, { "cmd", i % 2 ? "probe_media" : "nope" }, { "args", { { "path", "/nonexistent" } } } }.dump() + "\n";
    // The last line feed is dropped because an empty line is itself answered with an error, which
    // would make a 201st reply.
    batch.pop_back();
    ASSERT_TRUE(bridge.send_line(batch));
    // Probes are answered from worker threads, so in any order among the other replies.
    std::map<int, std::string> errors;
    for (int i = 0; i < 200; ++i) {
        auto reply = bridge.read_json();
        ASSERT_TRUE(reply);
        // emplace reports false when the id is already in the map, which is how a second answer to
        // the same request shows up.
        EXPECT_TRUE(errors.emplace((*reply)["id"].get<int>(), (*reply)["err"].get<std::string>()).second)
            << "answered twice: " << reply->dump();
    }
    // If an id was never answered, the index operator creates an empty text for it, and the
    // comparison fails for that id.
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(errors[i], i % 2 ? "The selected input file no longer exists." : "Command nope not found") << i;
    auto status = bridge.finish();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    // The loop above read exactly 200 replies, so a surplus one could only turn up here.
    EXPECT_TRUE(bridge.remaining().empty()) << bridge.remaining().size() << " extra lines";
}

// Ending the input before any request is a normal end: no error, no output and status zero.
TEST_F(BridgeTool, EmptyInputEndsAtOnceWithStatusZero)
{
    BridgeSession bridge;
    auto status = bridge.finish(std::chrono::milliseconds(10000));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_TRUE(bridge.remaining().empty());
}

TEST_F(BridgeTool, AFinalLineWithoutLineFeedIsServed)
{
    BridgeSession bridge;
    std::string line = R"({"id":"last","cmd":"nope"})";
    ASSERT_TRUE(bridge.send_line(line + "\n" + line)); // the second one ends with the input
    auto status = bridge.finish();
    ASSERT_TRUE(status);
    // The two lines are identical, id included, and still count as two requests with a reply each.
    EXPECT_EQ(bridge.remaining().size(), 2u);
}

// Fake tools given through the environment the tool inherits.
class BridgeWithFakes : public BridgeTool {
protected:
    // The members are initialised in this order, after those of the base class: both paths need
    // `dir`, and the PATH override needs `tools`.
    fs::path log = dir / "runs.log";
    fs::path tools = dir / "tools";
    // The search path holds this one folder, so tools installed on the machine cannot be found.
    // For the same reason the fake scripts call /bin/cat and /bin/sleep by their full paths.
    ScopedEnv path { "PATH", tools.c_str() };

    // PATH already names the folder by now, but it has to exist before a test writes a fake into
    // it.
    void SetUp() override { fs::create_directories(tools); }

    // Writes a script that prints `version` when asked for -version and two encoder names for any
    // other arguments. The text lands inside a quoted printf format, so it must contain no single
    // quote and no percent sign.
    void fake(const fs::path& at, const std::string& version)
    {
        // The script prints hevc before h264, while the replies list h264 first: the order in the
        // answer is the tool's own and not the order of the output.
        write_fake_tool(at, log, "case \"$1\" in -version) printf '" + version + "\\n';; *) printf 'hevc_nvenc h264_nvenc';; esac");
    }
};

// The folder on PATH stays empty here, so the answer can only come from the two overrides.
TEST_F(BridgeWithFakes, OverridesAreHonoured)
{
    fake(dir / "my-ffmpeg", "ffmpeg version override");
    fake(dir / "my-ffprobe", "ffprobe version override");
    // Replaces the fixture's setting of the same variable until the end of this test, and has to
    // be set before the session starts, since the tool gets its environment at launch.
    ScopedEnv set_ffmpeg("BRINDLECAST_FFMPEG_PATH", (dir / "my-ffmpeg").c_str());
    ScopedEnv set_ffprobe("BRINDLECAST_FFPROBE_PATH", (dir / "my-ffprobe").c_str());
    BridgeSession bridge;
    ASSERT_TRUE(bridge.request(1, "engine_info"));
    EXPECT_EQ(bridge.read_line(), R"({"id":1,"ok":{"ffmpegVersion":"ffmpeg version override",)"
                                  R"("ffprobeVersion":"ffprobe version override","hardwareEncoders":["h264_nvenc","hevc_nvenc"],)"
                                  R"("cores":)" + std::to_string(usable_cores()) + "}}");
}

// One session sees the tools appear one after the other. FFmpeg is reported first when both are
// missing, FFprobe once FFmpeg is there, and the last call succeeds, so a failed search is not
// remembered.
TEST_F(BridgeWithFakes, NothingFoundGivesTheLocatorsMessage)
{
    BridgeSession bridge;
    EXPECT_EQ(bridge.call(1, "engine_info")["err"], "ffmpeg was not found. Install it on PATH or set BRINDLECAST_FFMPEG_PATH.");
    fake(tools / "ffmpeg", "ffmpeg version path");
    EXPECT_EQ(bridge.call(2, "engine_info")["err"], "ffprobe was not found. Install it on PATH or set BRINDLECAST_FFPROBE_PATH.");
    // Files are read by the probe helper beside the tool, which needs no FFprobe.
    write_file(dir / "clip.mp4", "x");
    EXPECT_EQ(bridge.call(3, "probe_media", { { "path", (dir / "clip.mp4").string() } })["err"],
        "FFprobe could not read this media file.");
    fake(tools / "ffprobe", "ffprobe version path");
    EXPECT_EQ(bridge.call(4, "engine_info")["ok"]["ffprobeVersion"], "ffprobe version path");
}

TEST_F(BridgeWithFakes, ToolsNextToTheProgramAreFound)
{
    // A copy of the tool in its own folder: D/ffmpeg and D/bin/ffprobe beside it.
    fs::path app = dir / "app";
    // FFmpeg goes directly beside the program and FFprobe into its bin folder, which covers both
    // places in one run.
    fs::create_directories(app / "bin");
    fs::copy_file(bridge_path(), app / "brindlecast-bridge");
    fake(app / "ffmpeg", "ffmpeg version beside");
    fake(app / "bin" / "ffprobe", "ffprobe version in bin");
    // Rivals on the search path, with other version texts, show which copy was chosen: those
    // beside the program win.
    fake(tools / "ffmpeg", "ffmpeg version path");
    fake(tools / "ffprobe", "ffprobe version path");
    BridgeSession bridge(app / "brindlecast-bridge");
    Json reply = bridge.call(1, "engine_info");
    EXPECT_EQ(reply["ok"]["ffmpegVersion"], "ffmpeg version beside") << reply.dump();
    EXPECT_EQ(reply["ok"]["ffprobeVersion"], "ffprobe version in bin") << reply.dump();
    // Taken away between calls: the next call finds the search path's copy.
    fs::remove(app / "ffmpeg");
    // The same session now reports the other copy, so a path found once is looked up again for the
    // next call.
    EXPECT_EQ(bridge.call(2, "engine_info")["ok"]["ffmpegVersion"], "ffmpeg version path");
}

TEST_F(BridgeWithFakes, ToolsThatReadStandardInputDoNotSwallowRequests)
{
    // If any engine run inherited the tool's standard input, this fake would read the
    // following request lines (and wait for the end of input) instead of the tool.
    for (const char* name : { "ffmpeg", "ffprobe" })
        write_fake_tool(tools / name, log, std::string("/bin/cat > /dev/null; printf '") + name + " version 1\\n'");
    BridgeSession bridge;
    // Both requests go out in one write, so the second is already waiting in the input while the
    // fakes for the first one run.
    ASSERT_TRUE(bridge.send_line(R"({"id":1,"cmd":"engine_info"})" "\n" R"({"id":2,"cmd":"nope"})"));
    EXPECT_EQ(bridge.read_reply(1, std::chrono::milliseconds(20000))["ok"]["ffmpegVersion"], "ffmpeg version 1");
    EXPECT_EQ(bridge.read_reply(2, std::chrono::milliseconds(20000))["err"], "Command nope not found");
    // The fakes log where their standard input came from, so this checks every run directly,
    // including those whose reading would have done no visible harm.
    for (const auto& run : log_lines(log))
        EXPECT_TRUE(run.ends_with("|stdin=/dev/null")) << run;
}

// Fifty probes are sent ahead of one cancel request, and none of them can finish before the gate
// file exists. The cancel reply must therefore arrive first, although its line was the last one
// sent.
TEST_F(BridgeWithFakes, CancelJobIsNotHeldBehindQueuedProbes)
{
    // An FFprobe that holds every probe until the gate opens: the workers stay busy.
    fs::path gate = dir / "gate";
    // The fake polls for the gate file every 20 ms and then reports no streams and an empty
    // format, which is why the format name expected at the end is "unknown".
    write_fake_tool(tools / "ffprobe", log, "while [ ! -e '" + gate.string() + "' ]; do /bin/sleep 0.02; done; "
        "printf '{\"streams\":[],\"format\":{}}'");
    // Set although the fake is on PATH: files can otherwise be read by the helper beside the tool,
    // which needs no FFprobe, and the gate would then hold nothing back.
    ScopedEnv chosen("BRINDLECAST_FFPROBE_PATH", (tools / "ffprobe").c_str());
    write_file(dir / "clip.mp4", "x");
    std::string batch;
    for (int i = 0; i < 50; ++i)
        batch += Json { { "id", i }, { "cmd", "probe_media" }, { "args", { { "path", (dir / "clip.mp4").string() } } } }.dump() + "\n";
    // No job has the id "none", so the request is answered with an error; what matters is when
    // that answer comes.
    batch += R"({"id":"cancel","cmd":"cancel_job","args":{"jobId":"none"}})";
    BridgeSession bridge;
    ASSERT_TRUE(bridge.send_line(batch));
    // This takes whichever reply arrives first, so a probe answered before the cancel request
    // would fail the comparison below.
    auto first = bridge.read_json(std::chrono::milliseconds(20000));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, Json::parse(R"({"id":"cancel","err":"This job is no longer running."})"));
    // The gate has to open before the input ends, because the tool then waits for the probes and
    // they wait for the gate.
    write_file(gate, "");
    // At the end of input the tool waits for every probe's reply before it ends.
    auto status = bridge.finish(std::chrono::milliseconds(60000));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    // The cancel reply has been read already, which leaves one line for each of the 50 probes.
    ASSERT_EQ(bridge.remaining().size(), 50u);
    for (const auto& line : bridge.remaining())
        EXPECT_EQ(Json::parse(line)["ok"]["formatName"], "unknown") << line;
}

struct SignalCase {
    const char* name;
    int signal_number;
};

class BridgeSignals : public BridgeTool, public testing::WithParamInterface<SignalCase> { };

// The tool must catch the signal and exit by itself with the shell's convention for the code: 128
// + 15 = 143 for SIGTERM and 128 + 2 = 130 for SIGINT.
TEST_P(BridgeSignals, EndTheToolWith128PlusTheSignal)
{
    BridgeSession bridge;
    // One answered call: the tool is up and its signal handling in place.
    EXPECT_EQ(bridge.call(1, "nope")["err"], "Command nope not found");
    bridge.send_signal(GetParam().signal_number);
    auto status = bridge.finish(std::chrono::milliseconds(20000));
    ASSERT_TRUE(status);
    // Tells a regular exit from a death by the signal itself, where there would be no exit code to
    // compare.
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 128 + GetParam().signal_number);
}

INSTANTIATE_TEST_SUITE_P(Table, BridgeSignals,
    testing::Values(SignalCase { "terminate", SIGTERM }, SignalCase { "interrupt", SIGINT }),
    RowName());

} // namespace
} // namespace brindlecast::test
