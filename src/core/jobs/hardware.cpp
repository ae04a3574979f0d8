// Hardware encoders: the test encodes that tell a usable one from a merely listed one, and
// the memory of their results per FFmpeg file.

#include "hardware.hpp"

#include "../engine/locator.hpp"
#include "../process.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace brindlecast {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view render_node_prefix = "renderD";
constexpr unsigned first_render_node = 128;

std::optional<unsigned> render_node_number(const std::string& file_name)
{
    if (!file_name.starts_with(render_node_prefix))
        return std::nullopt;
    const char* digits = file_name.data() + render_node_prefix.size();
    const char* end = file_name.data() + file_name.size();
    unsigned number = 0;
    auto [stop, error] = std::from_chars(digits, end, number);
    if (digits == end || error != std::errc() || stop != end || number < first_render_node)
        return std::nullopt;
    return number;
}

// Runs one test encode; true when FFmpeg ended with status 0 within the limit.
bool test_encode_passes(const std::string& ffmpeg, const VideoEncoder& encoder, std::chrono::milliseconds limit)
{
    auto started = ChildProcess::spawn({ffmpeg, build_test_encode_args(encoder), Stream::Null, Stream::Null, Stream::Null});
    if (!started)
        return false;
    ChildProcess& process = **started;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread watchdog;
    try {
        watchdog = std::thread([&] {
            std::unique_lock lock(mutex);
            if (!ended.wait_for(lock, limit, [&] { return done; }))
                (void)process.kill(); // does nothing once the run has been reaped
        });
    } catch (const std::system_error&) {
        (void)process.kill(); // nothing could stop a hanging run: count it as failed
    }
    auto status = process.wait();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    ended.notify_all();
    if (watchdog.joinable())
        watchdog.join();
    return status && status->success();
}

std::optional<VideoEncoder> test_candidate(const std::string& ffmpeg, std::string_view name,
                                           const std::vector<std::string>& nodes, std::chrono::milliseconds limit)
{
    if (!name.ends_with("_vaapi")) {
        VideoEncoder encoder{std::string(name), {}};
        if (test_encode_passes(ffmpeg, encoder, limit))
            return encoder;
        return std::nullopt;
    }
    for (const std::string& node : nodes) {
        VideoEncoder encoder{std::string(name), node};
        if (test_encode_passes(ffmpeg, encoder, limit))
            return encoder;
    }
    return std::nullopt;
}

// What tells one FFmpeg file from another, or from itself rewritten.
using FileIdentity = std::tuple<dev_t, ino_t, off_t, time_t, long, time_t, long>;

// The file a program name starts: a name with a slash as it is, a bare one the first
// executable file of that name on the search path, as the spawn call looks it up.
std::optional<std::string> program_file(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return program;
    const char* search = std::getenv("PATH");
    std::string_view folders = search ? search : "/bin:/usr/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = std::min(folders.find(':', start), folders.size());
        std::string folder(folders.substr(start, end - start));
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
        if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<FileIdentity> identity_of(const std::string& program)
{
    auto file = program_file(program);
    struct stat status{};
    if (!file || ::stat(file->c_str(), &status) != 0)
        return std::nullopt;
    return FileIdentity{status.st_dev,          status.st_ino,          status.st_size,         status.st_mtim.tv_sec,
                        status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

// The test results of the last few FFmpeg files, newest first. A result still being worked
// out is already here, so a second caller waits for it instead of testing again.
class HardwareMemory {
public:
    template <class Test>
    std::vector<VideoEncoder> find_or_test(const FileIdentity& identity, Test test)
    {
        std::unique_lock lock(m_mutex);
        auto known = std::ranges::find(m_entries, identity, &Entry::identity);
        if (known != m_entries.end()) {
            m_entries.splice(m_entries.begin(), m_entries, known);
            auto result = known->result;
            lock.unlock();
            return result.get();
        }
        std::promise<std::vector<VideoEncoder>> promise;
        m_entries.push_front({identity, promise.get_future().share()});
        if (m_entries.size() > capacity)
            m_entries.pop_back();
        lock.unlock();
        try {
            auto usable = test();
            promise.set_value(usable);
            return usable;
        } catch (...) {
            forget(identity);
            promise.set_exception(std::current_exception());
            throw;
        }
    }

private:
    static constexpr std::size_t capacity = 16;

    struct Entry {
        FileIdentity identity;
        std::shared_future<std::vector<VideoEncoder>> result;
    };

    void forget(const FileIdentity& identity)
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_entries, [&](const Entry& entry) { return entry.identity == identity; });
    }

    std::mutex m_mutex;
    std::list<Entry> m_entries;
};

HardwareMemory& hardware_memory()
{
    static HardwareMemory memory;
    return memory;
}

} // namespace

std::string_view video_codec_of(std::string_view hardware_encoder)
{
    return hardware_encoder.starts_with("hevc_") ? "h265" : "h264";
}

std::vector<std::string> render_nodes(const fs::path& folder)
{
    std::vector<std::pair<unsigned, std::string>> found;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        if (auto number = render_node_number(entry->path().filename().native()))
            found.emplace_back(*number, entry->path().native());
    }
    std::ranges::sort(found);
    std::vector<std::string> nodes;
    for (auto& [number, path] : found)
        nodes.push_back(std::move(path));
    return nodes;
}

std::vector<VideoEncoder> test_hardware_encoders(const std::string& ffmpeg, std::string_view encoder_list,
                                                 const std::vector<std::string>& nodes, std::chrono::milliseconds limit)
{
    std::vector<std::future<std::optional<VideoEncoder>>> tests;
    for (std::string_view name : hardware_encoder_candidates) {
        if (!lists_encoder(encoder_list, name))
            continue;
        auto test = [&ffmpeg, name, &nodes, limit] { return test_candidate(ffmpeg, name, nodes, limit); };
        try {
            tests.push_back(std::async(std::launch::async, test));
        } catch (const std::system_error&) {
            // No thread to be had: test this one here, after the others started.
            std::promise<std::optional<VideoEncoder>> here;
            here.set_value(test());
            tests.push_back(here.get_future());
        }
    }
    std::vector<VideoEncoder> usable;
    for (auto& test : tests) {
        if (auto encoder = test.get())
            usable.push_back(std::move(*encoder));
    }
    return usable;
}

std::vector<VideoEncoder> usable_hardware_encoders(const std::string& ffmpeg, std::string_view encoder_list)
{
    auto test = [&] { return test_hardware_encoders(ffmpeg, encoder_list, render_nodes("/dev/dri")); };
    auto identity = identity_of(ffmpeg);
    if (!identity)
        return test();
    return hardware_memory().find_or_test(*identity, test);
}

void warm_hardware_encoders()
{
    auto ffmpeg = executable("ffmpeg");
    if (!ffmpeg)
        return;
    auto listing = run_captured(*ffmpeg, {"-hide_banner", "-encoders"});
    if (listing)
        (void)usable_hardware_encoders(*ffmpeg, listing->out);
}

} // namespace brindlecast
