// Jobs whose FFmpeg or output folder fails them in the middle: each ends in one clear error,
// leaves no partial file, process or descriptor behind, and the next job converts as usual.

#include "bridge_jobs.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace brindlecast::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using Faults = BridgeJobsTest;

// A mount over a folder for the life of the object; refused() says why there is none.
class ScopedMount {
public:
    static std::unique_ptr<ScopedMount> tmpfs(const fs::path& folder, const std::string& size)
    {
        auto mount = std::unique_ptr<ScopedMount>(new ScopedMount(folder));
        mount->attempt(::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()));
        return mount;
    }

    // The folder's own files, seen read-only through the mount from then on.
    static std::unique_ptr<ScopedMount> read_only(const fs::path& folder)
    {
        auto mount = std::unique_ptr<ScopedMount>(new ScopedMount(folder));
        if (mount->attempt(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr))
            && ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            mount->m_refusal = os_error_text(errno);
        return mount;
    }

    ~ScopedMount()
    {
        if (m_mounted)
            ::umount2(m_folder.c_str(), MNT_DETACH);
    }

    const std::string& refused() const { return m_refusal; }

private:
    explicit ScopedMount(fs::path folder)
        : m_folder(std::move(folder))
    {
    }

    bool attempt(int result)
    {
        m_mounted = result == 0;
        if (!m_mounted)
            m_refusal = os_error_text(errno);
        return m_mounted;
    }

    fs::path m_folder;
    bool m_mounted = false;
    std::string m_refusal;
};

// A job into one kind of output file, and the error it must end with.
struct OutputCase {
    std::string container, video, audio, error;
};

bool wait_for_file(const fs::path& path)
{
    for (int tries = 0; tries < 1000 && !fs::exists(path); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(path);
}

TEST_F(Faults, FfmpegKilledBySignalMidRun)
{
    use_ffmpeg("printf partial > \"$last\"; echo $$ > \"$0.pid\"; echo out_time_us=1000000 >&2; exec sleep 30");
    auto bridge = start_bridge();
    for (int signal_number : {SIGKILL, SIGSEGV, SIGTERM}) {
        std::string job = "killed-" + std::to_string(signal_number);
        fs::path output = out() / (job + ".mp4");
        ASSERT_TRUE(bridge->request(job, "run_pipeline", pipeline(job, output)));
        ASSERT_TRUE(wait_for_progress(*bridge));
        ASSERT_EQ(::kill(std::stoi(read_file(m_tools / "ffmpeg.pid")), signal_number), 0);

        EXPECT_EQ(bridge->read_reply(job), (Json{{"id", job}, {"err", "FFmpeg could not complete this conversion."}}));
        EXPECT_FALSE(fs::exists(output)) << job;
        expect_nothing_left(*bridge);
    }
    use_ffmpeg("printf done > \"$last\"");
    expect_next_job_converts(*bridge, out() / "next.mp4");
}

TEST_F(Faults, FfmpegThatClosesItsErrorStreamEarlyIsWaitedFor)
{
    use_ffmpeg("printf partial > \"$last\"; echo out_time_us=1000000 >&2\n"
               "exec 2>&-\n"
               "while [ ! -e \"$0.release\" ]; do sleep 0.02; done\n"
               "touch \"$0.ended\"; exit 1");
    auto bridge = start_bridge();
    const fs::path output = out() / "silent.mp4";
    ASSERT_TRUE(bridge->request(1, "run_pipeline", pipeline("silent", output)));
    ASSERT_TRUE(wait_for_progress(*bridge));
    // Its stream has ended, yet FFmpeg still runs: the job must wait for it, not abandon it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(child_processes(bridge->pid()).size(), 1u);
    write_file(m_tools / "ffmpeg.release", "");

    EXPECT_EQ(bridge->read_reply(1), (Json{{"id", 1}, {"err", "FFmpeg could not complete this conversion."}}));
    EXPECT_TRUE(fs::exists(m_tools / "ffmpeg.ended")) << "answered before FFmpeg ended";
    EXPECT_FALSE(fs::exists(output));
    expect_nothing_left(*bridge);
    use_ffmpeg("printf done > \"$last\"");
    expect_next_job_converts(*bridge, out() / "next.mp4");
}

TEST_F(Faults, FfmpegWriting100MegabytesToItsErrorStream)
{
    // Many ordinary lines, then one line without an end: both must be read through.
    const std::vector<std::pair<std::string, std::string>> floods = {
        {"lines", "yes 'frame=  250 fps= 25 q=28.0 size=    1024kB time=00:00:10.00 bitrate= 838.9kbits/s' "
                  "| head -c 100000000 >&2"},
        {"one-line", "head -c 100000000 /dev/zero | tr '\\0' x >&2"},
    };
    auto bridge = start_bridge();
    for (const auto& [name, flood] : floods) {
        use_ffmpeg("printf partial > \"$last\"\n" + flood + "\nprintf '\\n[mp4 @ 0x1] Error writing %s\\n' \"$last\" >&2; exit 1");
        const fs::path output = out() / (name + ".mp4");
        EXPECT_EQ(bridge->call(name, "run_pipeline", pipeline(name, output)),
                  (Json{{"id", name}, {"err", "[mp4 @ 0x1] Error writing [output]"}}));
        EXPECT_FALSE(fs::exists(output)) << name;
        expect_nothing_left(*bridge);
    }
    use_ffmpeg("printf done > \"$last\"");
    expect_next_job_converts(*bridge, out() / "next.mp4");
}

TEST_F(Faults, FfmpegEndingWithStatusZeroWithoutItsFileFails)
{
    // FFmpeg reports a file it could not finish only in its output, and still exits with 0.
    const std::vector<std::pair<std::string, std::string>> endings = {
        {"true", "FFmpeg could not complete this conversion."},
        {"printf partial > \"$last\"; echo \"Error writing trailer of $last: No space left on device\" >&2",
         "The output drive is full."},
        {"printf partial > \"$last\"; echo \"Error closing file $last: Input/output error\" >&2",
         "Error closing file [output]: Input/output error"},
    };
    auto bridge = start_bridge();
    for (const auto& [ending, error] : endings) {
        use_ffmpeg(ending + "\nexit 0");
        const fs::path output = out() / "unwritten.mp4";
        EXPECT_EQ(bridge->call(error, "run_pipeline", pipeline("unwritten", output)), (Json{{"id", error}, {"err", error}}));
        EXPECT_FALSE(fs::exists(output)) << ending;
    }
    expect_nothing_left(*bridge);
    // Errors FFmpeg recovered from do not undo a finished file.
    use_ffmpeg("echo '[h264 @ 0x1] Error while decoding MB 3 7' >&2; printf done > \"$last\"");
    expect_next_job_converts(*bridge, out() / "next.mp4");
}

TEST_F(Faults, OutputFolderRemovedMidRun)
{
    // FFmpeg ends these with status 0 all the same; the file is gone, so the job failed.
    const std::vector<OutputCase> cases = {
        {"mp4", "copy", "copy", "Error writing trailer of [output]: No such file or directory"},
        {"mp3", "none", "mp3", "FFmpeg could not complete this conversion."},
    };
    use_real_engines(2);
    auto bridge = start_bridge();
    for (const auto& c : cases) {
        fs::create_directory(out());
        const fs::path output = out() / ("removed." + c.container);
        ASSERT_TRUE(bridge->request(c.container, "run_pipeline", pipeline("removed", output, c.container, c.video, c.audio)));
        ASSERT_TRUE(wait_for_progress(*bridge));
        fs::remove_all(out());

        EXPECT_EQ(bridge->read_reply(c.container), (Json{{"id", c.container}, {"err", c.error}}));
        EXPECT_FALSE(fs::exists(output));
        expect_nothing_left(*bridge);
    }
    fs::create_directory(out());
    expect_next_job_converts(*bridge, out() / "next.mp4");
}

TEST_F(Faults, OutputFolderTurnsReadOnlyBeforeFfmpegWrites)
{
    // FFmpeg waits for the test between the job's checks and its own start.
    use_real_engines(2, "touch \"$0.waiting\"\nwhile [ ! -e \"$0.go\" ]; do sleep 0.02; done\n");
    auto bridge = start_bridge();
    const fs::path output = out() / "locked.mp4";
    ASSERT_TRUE(bridge->request(1, "run_pipeline", pipeline("locked", output)));
    ASSERT_TRUE(wait_for_file(m_tools / "ffmpeg.waiting"));
    {
        auto locked = ScopedMount::read_only(out());
        if (!locked->refused().empty()) {
            write_file(m_tools / "ffmpeg.go", "");
            bridge->read_reply(1);
            GTEST_SKIP() << "the output folder cannot be made read-only here (a read-only bind mount needs root): "
                         << locked->refused();
        }
        write_file(m_tools / "ffmpeg.go", "");
        EXPECT_EQ(bridge->read_reply(1), (Json{{"id", 1}, {"err", "[output]: Read-only file system"}}));
    }
    EXPECT_FALSE(fs::exists(output));
    expect_nothing_left(*bridge);
    expect_next_job_converts(*bridge, out() / "next.mp4");
}

TEST_F(Faults, FullDiskLeavesNoPartialFile)
{
    const std::vector<OutputCase> cases = {
        {"mp4", "copy", "copy", "The output drive is full."},
        {"m4a", "none", "aac", "The output drive is full."},
    };
    const fs::path small = m_dir / "small";
    fs::create_directory(small);
    auto mount = ScopedMount::tmpfs(small, "16k");
    if (!mount->refused().empty())
        GTEST_SKIP() << "no small file system to fill (mounting a tmpfs needs root): " << mount->refused();
    use_real_engines(2);
    auto bridge = start_bridge();
    for (const auto& c : cases) {
        const fs::path output = small / ("full." + c.container);
        EXPECT_EQ(bridge->call(c.container, "run_pipeline", pipeline("full", output, c.container, c.video, c.audio)),
                  (Json{{"id", c.container}, {"err", c.error}}));
        EXPECT_TRUE(fs::is_empty(small)) << c.container;
        expect_nothing_left(*bridge);
    }
    expect_next_job_converts(*bridge, out() / "next.mp4");
}

} // namespace
} // namespace brindlecast::test
