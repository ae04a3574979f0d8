#pragma once

// Fake FFmpeg and FFprobe for the engine tests: /bin/sh scripts that log each run and then
// do what the test asks. They use shell built-ins and absolute paths only, so they also run
// when a test empties PATH.

#include "support.hpp"

#include <gtest/gtest.h>
#include <string>

namespace brindlecast::test {

// What the probe asks FFprobe for: the value after "-show_entries".
inline const std::string probe_entries = "format=duration,format_name,bit_rate:stream=codec_type,codec_name,width,height,"
                                         "avg_frame_rate,channels,sample_rate:stream_disposition=attached_pic";

// Appends one line per run to `log`: the program's base name and its arguments, each after
// a "|" (so "ffmpeg|-hide_banner|-encoders"), plus "|stdin=<target>" naming standard input.
inline std::filesystem::path write_fake_tool(const std::filesystem::path& path, const std::filesystem::path& log,
                                             const std::string& body)
{
    // The line is written at once, so that runs made at the same time do not mix their lines.
    std::string script = "logged_run=\"${0##*/}\"; for a in \"$@\"; do logged_run=\"$logged_run|$a\"; done; "
                         "printf '%s|stdin=%s\\n' \"$logged_run\" \"$(/bin/readlink /proc/self/fd/0)\" >> '"
        + log.string() + "'\n" + body;
    return write_script(path, script);
}

// The log's lines.
inline std::vector<std::string> log_lines(const std::filesystem::path& log)
{
    std::vector<std::string> lines;
    std::string text = std::filesystem::exists(log) ? read_file(log) : "";
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// A scratch folder whose `tools` folder is the whole search path (empty at first), with the
// override variables naming `ffmpeg` and `ffprobe` in the folder (fakes not written yet).
class FakeEngineTest : public testing::Test {
protected:
    FakeEngineTest() { std::filesystem::create_directories(tools); }

    TempDir dir;
    std::filesystem::path log = dir / "runs.log";
    std::filesystem::path ffmpeg = dir / "ffmpeg";
    std::filesystem::path ffprobe = dir / "ffprobe";
    std::filesystem::path tools = dir / "tools";
    ScopedEnv path { "PATH", tools.c_str() };
    ScopedEnv ffmpeg_override { "BRINDLECAST_FFMPEG_PATH", ffmpeg.c_str() };
    ScopedEnv ffprobe_override { "BRINDLECAST_FFPROBE_PATH", ffprobe.c_str() };
};

} // namespace brindlecast::test
