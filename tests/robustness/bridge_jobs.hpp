#pragma once

// A bridge tool running jobs on stand-in engines written by the test (or on the real ones),
// and what must hold once a job has ended, however it ended.

#include "census.hpp"
#include "engine/locator.hpp"
#include "support.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace brindlecast::test {

class BridgeJobsTest : public testing::Test {
protected:
    using Json = nlohmann::json;

    void SetUp() override
    {
        use_ffprobe(R"(echo '{"streams":[{"codec_type":"video","codec_name":"h264"},{"codec_type":"audio","codec_name":"aac"}],"format":{"duration":"10"}}')");
        write_file(m_dir / "in.mp4", "media");
        std::filesystem::create_directory(out());
    }

    std::filesystem::path out() const { return m_dir / "out"; }
    std::filesystem::path input() const { return m_dir / "in.mp4"; }

    // The stand-in FFmpeg runs `body` with $last set to the output path.
    void use_ffmpeg(const std::string& body)
    {
        write_script(m_tools / "ffmpeg", "for last in \"$@\"; do :; done\n" + body);
    }
    void use_ffprobe(const std::string& body) { write_script(m_tools / "ffprobe", body); }

    // FFprobe and FFmpeg from PATH on a generated clip. FFmpeg reads at the clip's own pace,
    // so that a conversion lasts as long as the clip, after the shell lines `before`. FFprobe
    // runs per file: the probe helpers stay running by design, and expect_nothing_left()
    // counts only what the jobs start.
    void use_real_engines(double clip_seconds, const std::string& before = "")
    {
        m_ffprobe.emplace("BRINDLECAST_FFPROBE_PATH", resolve_program("ffprobe").value_or("ffprobe").c_str());
        make_media(input(), clip_seconds);
        write_script(m_tools / "ffmpeg", before + "exec ffmpeg -re \"$@\"");
    }

    Json pipeline(const std::string& job_id, const std::filesystem::path& output, const std::string& container = "mp4",
                  const std::string& video = "copy", const std::string& audio = "copy") const
    {
        return {{"request",
                 {{"jobId", job_id}, {"inputPath", input().string()}, {"outputPath", output.string()},
                  {"container", container}, {"videoCodec", video}, {"audioCodec", audio}, {"height", nullptr},
                  {"quality", 23}, {"removeMetadata", false}}}};
    }

    // A bridge tool that has answered one call, so that its own descriptors are all open.
    std::unique_ptr<BridgeSession> start_bridge()
    {
        auto bridge = std::make_unique<BridgeSession>();
        EXPECT_EQ(bridge->call(0, "cancel_job", {{"jobId", "warm-up"}})["err"], "This job is no longer running.");
        m_descriptors = open_descriptors(bridge->pid());
        return bridge;
    }

    // Reads until the first progress event, which shows that the job's FFmpeg is converting.
    static bool wait_for_progress(BridgeSession& bridge)
    {
        while (auto line = bridge.read_json()) {
            bool event = line->contains("event");
            (event ? bridge.events() : bridge.other_replies()).push_back(std::move(*line));
            if (event)
                return true;
        }
        return false;
    }

    // Nothing of the ended jobs is left in the tool: no child, zombie or descriptor.
    void expect_nothing_left(BridgeSession& bridge) const
    {
        EXPECT_EQ(child_processes(bridge.pid()), std::vector<pid_t>{});
        EXPECT_EQ(open_descriptors(bridge.pid()), m_descriptors);
    }

    // The next job converts as usual, into `output`.
    void expect_next_job_converts(BridgeSession& bridge, const std::filesystem::path& output)
    {
        Json reply = bridge.call("next", "run_pipeline", pipeline("next", output));
        EXPECT_EQ(reply, (Json{{"id", "next"}, {"ok", output.string()}}));
        EXPECT_TRUE(std::filesystem::is_regular_file(output)) << output;
    }

    TempDir m_tools;
    TempDir m_dir;
    std::optional<ScopedEnv> m_ffmpeg{std::in_place, "BRINDLECAST_FFMPEG_PATH", (m_tools / "ffmpeg").c_str()};
    std::optional<ScopedEnv> m_ffprobe{std::in_place, "BRINDLECAST_FFPROBE_PATH", (m_tools / "ffprobe").c_str()};
    int m_descriptors = 0;
};

} // namespace brindlecast::test
