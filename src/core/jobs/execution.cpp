#include "execution.hpp"

#include "../engine/locator.hpp"
#include "../engine/media_probe.hpp"
#include "../process.hpp"
#include "arguments.hpp"
#include "hardware.hpp"
#include "paths.hpp"
#include "validation.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <unistd.h>

namespace brindlecast {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t read_buffer_size = 8192;

std::optional<double> out_time_microseconds(std::string_view line)
{
    if (!line.starts_with("out_time_us=") && !line.starts_with("out_time_ms="))
        return std::nullopt;
    return read_decimal(line.substr(12));
}

double progress_percent(double seconds, double duration)
{
    if (!(duration > 0))
        return 0;
    return std::clamp(seconds / duration * 100, 0.0, 99.5);
}

void emit_progress(EventSink& events, const ProgressEvent& event)
{
    try {
        events.emit("job-progress", to_json(event));
    } catch (...) {
        // The page may simply miss one figure; the conversion goes on.
    }
}

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    if (from.empty())
        return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The file this run's FFmpeg writes. The name is checked right before FFmpeg starts: when
// it is taken then, FFmpeg refuses it ("-n") and the file, not ours, is never deleted.
class OutputClaim {
public:
    explicit OutputClaim(fs::path path)
        : m_path(std::move(path))
        , m_was_free(!entry_exists(m_path))
    {
    }

    // Deletes what FFmpeg left; unlink never removes a folder, and a failure is ignored.
    void discard() const
    {
        if (m_was_free)
            ::unlink(m_path.c_str());
    }

private:
    fs::path m_path;
    bool m_was_free;
};

bool has_line_starting_with(std::string_view collected, std::string_view prefix)
{
    return collected.starts_with(prefix) || collected.find("\n" + std::string(prefix)) != std::string_view::npos;
}

// FFmpeg exits with status 0 even when it could not finish the file (a full disk, a folder
// removed under it); it only says so, in one of these two lines. A file that is gone or was
// left unfinished is no finished conversion.
bool output_finished(const fs::path& output, std::string_view collected)
{
    return is_regular_file(output.native()) && !has_line_starting_with(collected, "Error writing trailer of ")
        && !has_line_starting_with(collected, "Error closing file ");
}

struct Conversion {
    std::string ffmpeg;
    std::vector<std::string> arguments;
    JobPaths paths; // the canonical input and the final output
    double duration;
};

// A started FFmpeg that cannot be followed: stop it, reap it, and take back its output.
void abandon(ChildProcess& process, const OutputClaim& output)
{
    (void)process.kill();
    (void)process.wait();
    output.discard();
}

// How one FFmpeg run of a job ended. Only a run that failed by itself (it exited, or its
// file was left unfinished) may be tried again with another encoder; one that was killed
// (a cancel, the application closing) or never got going is not.
struct RunOutcome {
    Result<std::string> written;
    bool failed_by_itself = false;
};

RunOutcome run_conversion(EventSink& events, EngineState& jobs, const std::string& job_id,
                          const Conversion& conversion)
{
    const fs::path& output_path = conversion.paths.output;
    OutputClaim output(output_path);
    auto started = ChildProcess::spawn(
        {conversion.ffmpeg, conversion.arguments, Stream::Null, Stream::Null, Stream::Pipe});
    if (!started)
        return {failure("FFmpeg could not start: " + started.error())};
    std::shared_ptr<ChildProcess> process = std::move(*started);

    FileDescriptor progress_stream = process->take_stderr();
    if (!progress_stream.valid()) {
        abandon(*process, output);
        return {failure("FFmpeg progress output was unavailable.")};
    }
    if (auto registered = jobs.insert(job_id, process); !registered) {
        abandon(*process, output);
        return {failure(registered.error())};
    }

    ProgressReader reader(events, job_id, conversion.duration);
    reader.read_to_end(progress_stream.get());
    progress_stream.reset();

    bool still_registered = jobs.remove(job_id, *process);
    auto status = process->wait();
    if (!still_registered) {
        if (!status || !status->success())
            output.discard();
        return {failure("The conversion process was cancelled.")};
    }
    if (!status)
        return {failure(status.error())};
    if (!status->success() || !output_finished(output_path, reader.collected())) {
        output.discard();
        return {failure(safe_error(reader.collected(), conversion.paths.input, output_path)), status->exited};
    }
    emit_progress(events, {job_id, 100, conversion.duration});
    return {decode_utf8_lossy(output_path.native())};
}

bool is_hardware(const VideoEncoder& encoder)
{
    return std::ranges::find(hardware_encoder_candidates, encoder.name) != std::end(hardware_encoder_candidates);
}

// A hardware encoder that passed its test can still fail on a file (a size or profile it
// does not take, a device gone busy). Its run has deleted what it wrote; the job starts
// over once with the software encoder, or keeps the hardware run's error when there is none.
Result<std::string> run_again_in_software(EventSink& events, EngineState& jobs, const PipelineRequest& request,
                                          Conversion& conversion, const std::string& hardware_error)
{
    auto software = select_video_encoder(conversion.ffmpeg, request.videoCodec, false);
    if (!software)
        return failure(hardware_error);
    conversion.arguments = build_ffmpeg_args(request, conversion.paths.input, conversion.paths.output, *software);
    emit_progress(events, {request.jobId, 0, 0});
    return std::move(run_conversion(events, jobs, request.jobId, conversion).written);
}

} // namespace

ProgressReader::ProgressReader(EventSink& events, std::string job_id, double duration_seconds)
    : m_events(events)
    , m_job_id(std::move(job_id))
    , m_duration(duration_seconds)
{
}

void ProgressReader::read_to_end(int fd)
{
    std::array<char, read_buffer_size> buffer;
    for (;;) {
        ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count > 0)
            feed(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
        else if (count == 0 || errno != EINTR)
            break;
    }
    finish();
}

void ProgressReader::feed(std::string_view bytes)
{
    // Only the new bytes are searched: a long line must not be rescanned on every read.
    std::size_t unsearched = m_pending.size();
    m_pending += bytes;
    std::size_t start = 0;
    for (std::size_t end = m_pending.find('\n', unsearched); end != std::string::npos; end = m_pending.find('\n', start)) {
        take_line(std::string_view(m_pending).substr(start, end - start));
        start = end + 1;
    }
    m_pending.erase(0, start);
}

void ProgressReader::finish()
{
    if (!m_pending.empty())
        take_line(m_pending);
    m_pending.clear();
}

void ProgressReader::take_line(std::string_view line)
{
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    m_collected += line;
    m_collected += '\n';
    if (auto microseconds = out_time_microseconds(line)) {
        double seconds = *microseconds / 1000000;
        emit_progress(m_events, {m_job_id, progress_percent(seconds, m_duration), seconds});
    }
}

std::string safe_error(std::string_view collected, const fs::path& input, const fs::path& output)
{
    // The last line naming an error is the one that explains the failure.
    std::optional<std::string_view> explaining;
    for (std::size_t start = 0; start < collected.size();) {
        std::size_t end = std::min(collected.find('\n', start), collected.size());
        std::string_view line = collected.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.find("Error") != line.npos || line.find("Invalid") != line.npos || line.find("failed") != line.npos)
            explaining = line;
        start = end + 1;
    }
    if (!explaining)
        return "FFmpeg could not complete this conversion.";
    std::string message = decode_utf8_lossy(*explaining);
    replace_all(message, decode_utf8_lossy(input.native()), "[input]");
    replace_all(message, decode_utf8_lossy(output.native()), "[output]");
    return message;
}

Result<std::string> execute_pipeline(EventSink& events, EngineState& jobs, const PipelineRequest& request)
{
    auto paths = validate_request(request);
    if (!paths)
        return failure(paths.error());
    auto output = unique_output_path(paths->output);
    if (!output)
        return failure(output.error());
    auto media = inspect_media(paths->input.native());
    if (!media)
        return failure(media.error());
    auto ffmpeg = executable("ffmpeg");
    if (!ffmpeg)
        return failure(ffmpeg.error());
    std::optional<VideoEncoder> encoder;
    if (request.videoCodec == "h264" || request.videoCodec == "h265") {
        auto chosen = select_video_encoder(*ffmpeg, request.videoCodec, request.allowHardware);
        if (!chosen)
            return failure(chosen.error());
        encoder = std::move(*chosen);
    }
    JobPaths final_paths{std::move(paths->input), std::move(*output)};
    auto arguments = build_ffmpeg_args(request, final_paths.input, final_paths.output, encoder);
    Conversion conversion{std::move(*ffmpeg), std::move(arguments), std::move(final_paths), media->durationSeconds};
    auto run = run_conversion(events, jobs, request.jobId, conversion);
    if (run.failed_by_itself && encoder && is_hardware(*encoder))
        return run_again_in_software(events, jobs, request, conversion, run.written.error());
    return std::move(run.written);
}

Result<void> cancel_job(EngineState& jobs, const std::string& job_id)
{
    return jobs.cancel(job_id);
}

} // namespace brindlecast
