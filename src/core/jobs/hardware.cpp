// Hardware encoders: the test encodes that tell a usable one from a merely listed one, and
// the memory of their results per FFmpeg file.

#include "hardware.hpp"

#include "../engine/locator.hpp"
#include "../file_memory.hpp"
#include "../process.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace brindlecast {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view render_node_prefix = "renderD";
constexpr unsigned first_render_node = 128;

// The digits must fill the rest of the name and reach the first node number: "renderD129" gives
// 129, while "renderD127", "renderD12x" and a number too large for unsigned give nothing.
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
    // The watchdog uses this function's locals by reference, so it has to be joined before they go
    // out of scope.
    std::thread watchdog;
    try {
        watchdog = std::thread([&] {
            std::unique_lock lock(mutex);
            // The predicate is checked before sleeping, so a run that ended before the watchdog
            // got here is not waited for. False means that the limit passed with the run still
            // unfinished.
            if (!ended.wait_for(lock, limit, [&] { return done; }))
                (void)process.kill(); // does nothing once the run has been reaped
        });
    } catch (const std::system_error&) {
        (void)process.kill(); // nothing could stop a hanging run: count it as failed
    }
    auto status = process.wait();
    {
        // Setting the flag under the mutex keeps the change from slipping in between the
        // watchdog's check and its sleep, where the notification would be lost.
        std::lock_guard lock(mutex);
        done = true;
    }
    ended.notify_all();
    // Not joinable when the thread could not be started. Destroying a thread that is still
    // joinable would terminate the program.
    if (watchdog.joinable())
        watchdog.join();
    return status && status->success();
}

// A VAAPI encoder is tried on each node in turn, with the limit applying to each try, and keeps
// the first node that works; with no nodes it counts as unusable. Other encoders get a single test
// with no node.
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

// The test results per FFmpeg file; few files are ever met, so few are kept.
RecentAnswers<FileIdentity, std::vector<VideoEncoder>>& tested_engines()
{
    static RecentAnswers<FileIdentity, std::vector<VideoEncoder>> engines(16);
    return engines;
}

} // namespace

std::string_view video_codec_of(std::string_view hardware_encoder)
{
    if (hardware_encoder.starts_with("hevc_"))
        return "h265";
    if (hardware_encoder.starts_with("av1_"))
        return "av1";
    if (hardware_encoder.starts_with("vp9_"))
        return "vp9";
    // Any name without one of the prefixes above lands here, not just the H.264 encoders.
    return "h264";
}

std::vector<std::string> render_nodes(const fs::path& folder)
{
    std::vector<std::pair<unsigned, std::string>> found;
    std::error_code error;
    // A folder that cannot be opened sets `error` and ends the loop at once, which gives an empty
    // list instead of an exception.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        if (auto number = render_node_number(entry->path().filename().native()))
            found.emplace_back(*number, entry->path().native());
    }
    // Pairs compare by number first, so renderD128 comes before renderD1000, which sorting by path
    // would reverse.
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
        // `ffmpeg` and `nodes` are captured by reference; they stay valid because a future from
        // std::async waits for its task, even when destroyed early.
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
    // Results are collected in the order of the candidate list, whichever test ends first, so the
    // returned order does not depend on timing.
    for (auto& test : tests) {
        if (auto encoder = test.get())
            usable.push_back(std::move(*encoder));
    }
    return usable;
}

std::vector<VideoEncoder> usable_hardware_encoders(const std::string& ffmpeg, std::string_view encoder_list)
{
    auto test = [&] { return test_hardware_encoders(ffmpeg, encoder_list, render_nodes("/dev/dri")); };
    auto resolved = resolve_program(ffmpeg);
    auto identity = resolved ? settled_identity(*resolved) : std::nullopt;
    // Without an identity to file the results under, the tests run directly and nothing is
    // remembered.
    if (!identity)
        return test();
    // The key is the file's identity alone; neither the encoder list nor the render nodes are part
    // of it. The last argument accepts every result, an empty list included.
    return tested_engines().recall(*identity, test, [](const auto&) { return true; });
}

} // namespace brindlecast
