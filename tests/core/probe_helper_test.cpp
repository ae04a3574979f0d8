// The real brindlecast-probe: the same answers as FFprobe on generated media of every kind
// the app reads, no URL opened from inside a file, and no helper outliving the bridge tool.

#include "engine/locator.hpp"
#include "engine/media_probe.hpp"
#include "engine/probe_helpers.hpp"
#include "engine/thumbnail.hpp"
#include "support.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace brindlecast {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;

// Errors become text as well, so two readers can be compared even on files that both of them
// refuse.
std::string outcome(const Result<MediaInfo>& info) { return info ? to_json(*info) : info.error(); }

// The same seed gives the same bytes on every run, so a failure on a noise file can be repeated.
std::string pseudo_random_bytes(std::size_t count, std::uint32_t seed)
{
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
        // Unsigned arithmetic wraps at 2^32 by definition. From seed 1 the first value is
        // 1015568748, whose top byte is 60. The top byte is used because the low bits of such a
        // generator repeat after very few steps.
        seed = seed * 1664525u + 1013904223u;
        bytes += static_cast<char>(seed >> 24);
    }
    return bytes;
}

// A TCP listener on a free local port that counts the connections made to it.
class LocalListener {
public:
    LocalListener()
    {
        // Non-blocking, so that connections() can stop when nobody is waiting instead of hanging
        // in accept.
        m_socket = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The port in `address` is still 0, which lets the system choose a free one; getsockname
        // below then reads back which it was.
        EXPECT_EQ(::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(m_socket.get(), 16), 0);
        EXPECT_EQ(::getsockname(m_socket.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
        m_port = ntohs(address.sin_port);
    }
    std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(m_port) + "/" + name; }
    // Nobody accepts while the test runs; the system keeps finished connections in the listen
    // queue until this call takes them out. A second call therefore counts only those that came
    // since.
    int connections()
    {
        int count = 0;
        while (FileDescriptor(::accept(m_socket.get(), nullptr, nullptr)).valid())
            ++count;
        return count;
    }

private:
    FileDescriptor m_socket;
    int m_port = 0;
};

class RealHelper : public testing::Test {
protected:
    test::TempDir dir;
    ScopedEnv ffprobe_override { "BRINDLECAST_FFPROBE_PATH", nullptr };
    ScopedEnv ffmpeg_override { "BRINDLECAST_FFMPEG_PATH", nullptr };

    void make(const std::string& name, std::vector<std::string> arguments)
    {
        arguments.push_back((dir / name).string());
        test::run_ffmpeg(arguments);
    }

    std::string through_ffprobe(const fs::path& file)
    {
        // This setting lasts until the function returns. Afterwards the fixture's own setting
        // holds again, so the next plain inspect_media call goes back to the helper.
        ScopedEnv chosen("BRINDLECAST_FFPROBE_PATH", resolve_program("ffprobe").value_or("ffprobe").c_str());
        return outcome(inspect_media(file.string()));
    }
};

const std::vector<std::string> video_source { "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1" };
const std::vector<std::string> audio_source { "-f", "lavfi", "-i", "sine=frequency=440:duration=1" };

// Both inputs come before the codec options, because FFmpeg applies options to the file named
// after them, here the output that make() appends.
std::vector<std::string> both(std::vector<std::string> codecs)
{
    std::vector<std::string> arguments = video_source;
    arguments.insert(arguments.end(), audio_source.begin(), audio_source.end());
    arguments.insert(arguments.end(), codecs.begin(), codecs.end());
    return arguments;
}

std::vector<std::string> with(std::vector<std::string> source, const std::vector<std::string>& codecs)
{
    source.insert(source.end(), codecs.begin(), codecs.end());
    return source;
}

TEST_F(RealHelper, AnswersAsFfprobeDoes)
{
    // Needed before the list files are written, since they contain its port.
    LocalListener listener;
    make("h264_aac.mp4", both({ "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac" }));
    make("clip.mov", both({ "-c:v", "mpeg4", "-c:a", "aac" }));
    make("clip.mkv", both({ "-c:v", "ffv1", "-c:a", "flac" }));
    make("clip.webm", both({ "-c:v", "libvpx", "-deadline", "realtime", "-c:a", "libopus" }));
    make("clip.avi", both({ "-c:v", "mpeg4", "-c:a", "libmp3lame" }));
    make("clip.m4v", both({ "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-f", "mp4" }));
    make("clip.ts", both({ "-c:v", "mpeg2video", "-c:a", "mp2" }));
    make("clip.m2ts", both({ "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "ac3", "-f", "mpegts" }));
    make("clip.mpg", both({ "-c:v", "mpeg1video", "-c:a", "mp2" }));
    make("clip.wmv", both({ "-c:v", "wmv2", "-c:a", "wmav2" }));
    make("clip.flv", both({ "-c:v", "flv1", "-c:a", "libmp3lame", "-ar", "44100" }));
    make("clip.3gp", both({ "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac" }));
    make("video_only.mp4", with(video_source, { "-c:v", "libx264", "-preset", "ultrafast" }));
    make("tone.mp3", with(audio_source, { "-ac", "2" }));
    // A single picture marked as attached cover: a video stream that must not be reported as the
    // file's video.
    make("cover.mp3", with(audio_source, { "-f", "lavfi", "-i", "color=c=red:s=300x300:d=0.1", "-map", "0", "-map", "1",
        "-frames:v", "1", "-c:v", "mjpeg", "-disposition:v", "attached_pic" }));
    make("tone.wav", audio_source);
    make("tone.flac", audio_source);
    make("tone.m4a", with(audio_source, { "-c:a", "aac" }));
    make("tone.aac", with(audio_source, { "-c:a", "aac" }));
    make("tone.ogg", with(audio_source, { "-c:a", "libvorbis" }));
    make("tone.opus", with(audio_source, { "-c:a", "libopus" }));
    make("tone.oga", with(audio_source, { "-c:a", "flac" }));
    make("tone.mka", with(audio_source, { "-c:a", "ac3" }));
    make("tone.wma", with(audio_source, { "-c:a", "wmav2" }));
    make("tone.aiff", audio_source);
    make("surround.mp4", with(audio_source, { "-af", "aformat=channel_layouts=5.1", "-c:a", "aac" }));
    std::string whole = test::read_file(dir / "h264_aac.mp4");
    // FFmpeg writes an MP4's index at the end unless told otherwise, so the first third lacks what
    // is needed to read the file.
    test::write_file(dir / "cut.mp4", whole.substr(0, whole.size() / 3));
    test::write_file(dir / "cut_head.mkv", test::read_file(dir / "clip.mkv").substr(0, 200));
    test::write_file(dir / "empty.mp4", "");
    test::write_file(dir / "noise.mp4", pseudo_random_bytes(100000, 1));
    test::write_file(dir / "noise.mp3", pseudo_random_bytes(4096, 2));
    test::write_file(dir / "words.mp3", "just some words\n");
    // Lists of other files: a remote one must never be fetched.
    std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + listener.url("part.ts") + "\n#EXT-X-ENDLIST\n";
    std::string concat = "ffconcat version 1.0\nfile '" + listener.url("part.mp4") + "'\n";
    test::write_file(dir / "list.m3u8", playlist);
    // The same list under a video's name, so that its content, not its ending, is what could lead
    // a reader to the address inside.
    test::write_file(dir / "playlist.mp4", playlist);
    test::write_file(dir / "list.ffconcat", concat);
    test::write_file(dir / "concat.mkv", concat);

    // Without a working helper, the comparison below might set FFprobe against itself and prove
    // nothing.
    ASSERT_TRUE(ask_probe_helper("probe", (dir / "tone.wav").string())) << "the helper beside the tests is used";
    // Going through the folder rather than a list of names means that a file added above is
    // checked without further changes.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        auto helper = outcome(inspect_media(entry.path().string()));
        EXPECT_EQ(helper, through_ffprobe(entry.path())) << entry.path().filename();
        auto thumbnail = make_thumbnail(entry.path().string());
        // A thumbnail call must succeed for each file, even for plain sound, noise and the empty
        // file.
        EXPECT_TRUE(thumbnail) << entry.path().filename() << ": " << thumbnail.error();
    }
    // Checked last, so it covers the helper, FFprobe and the thumbnails together.
    EXPECT_EQ(listener.connections(), 0);
}

// The helpers the process `parent` started, by the name the system gives them.
std::vector<pid_t> helpers_of(pid_t parent)
{
    std::vector<pid_t> helpers;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // The last bracket is sought because a process name may itself contain one.
        auto name_end = line.rfind(')');
        // Linux keeps only 15 characters of a process name, so "brindlecast-probe" appears as
        // "brindlecast-pro".
        if (name_end == std::string::npos || line.find("(brindlecast-pro)") == std::string::npos)
            continue;
        // Skips the bracket and the space after it. From "812 (brindlecast-pro) S 790" this leaves
        // "S 790", the state and then the parent's id.
        std::istringstream rest(line.substr(name_end + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            helpers.push_back(std::stoi(entry.path().filename().string()));
    }
    return helpers;
}

bool gone_soon(pid_t pid)
{
    // Signal 0 sends nothing and only asks whether the process exists. At 100 tries of 50 ms, the
    // wait is about five seconds at most.
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(50ms);
    return ::kill(pid, 0) != 0;
}

TEST_F(RealHelper, NoHelperOutlivesTheBridgeTool)
{
    test::make_media(dir / "tone.wav", 0.5, 0, 0, true);
    test::make_media(dir / "other.wav", 0.6, 0, 0, true);
    // One round lets the bridge end normally, the other uses SIGKILL, which no process can catch,
    // so the bridge gets no chance to stop its helpers itself.
    for (bool killed : { false, true }) {
        test::BridgeSession bridge;
        auto reply = bridge.call(1, "probe_media", { { "path", (dir / (killed ? "other.wav" : "tone.wav")).string() } });
        ASSERT_TRUE(reply.contains("ok")) << reply.dump();
        // Collected while the bridge is alive; once it is gone, the system gives its children
        // another parent and they could not be found this way.
        auto helpers = helpers_of(bridge.pid());
        // An empty list would let the loop at the end pass without checking anything.
        ASSERT_FALSE(helpers.empty());
        if (killed)
            bridge.send_signal(SIGKILL);
        bridge.finish();
        for (pid_t helper : helpers)
            EXPECT_TRUE(gone_soon(helper)) << (killed ? "killed" : "ended");
    }
}

} // namespace
} // namespace brindlecast
