#include "execution.hpp"

#include "../engine/locator.hpp"
#include "../engine/media_probe.hpp"
#include "../process.hpp"
#include "arguments.hpp"
#include "compatibility.hpp"
#include "ffmpeg_log.hpp"
#include "hardware.hpp"
#include "part_journal.hpp"
#include "paths.hpp"
#include "plan.hpp"
#include "validation.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <stdlib.h>
#include <sys/stat.h>
#include <system_error>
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

// Sends the file's data and size to the disk; the system's error number when it fails.
int flush_to_disk(const fs::path& path, int flags)
{
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// Best effort: a file system that keeps no such times costs the date, not the conversion.
void copy_modification_time(const fs::path& from, const fs::path& to)
{
    struct stat source;
    if (::stat(from.c_str(), &source) != 0)
        return;
    const timespec times[2] = {{0, UTIME_OMIT}, source.st_mtim};
    (void)::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Moves the finished file to `target` unless something is there; EEXIST when it is taken.
// Where the file system cannot rename without replacing, a hard link cannot replace either;
// only where it has no hard links is the name checked just before a plain rename.
int move_unless_taken(const fs::path& from, const fs::path& target)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return errno;
    if (::link(from.c_str(), target.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        return errno;
    if (entry_exists(target))
        return EEXIST;
    return ::rename(from.c_str(), target.c_str()) == 0 ? 0 : errno;
}

// The file this run's FFmpeg writes: a hidden part file beside the final name, so that no
// unfinished file ever stands under a final name. Its name holds a random tag, is reserved
// against this program's other jobs and is checked free right before FFmpeg starts ("-n"
// refuses it should it be taken after all). Unless published, the part file is deleted when
// the claim ends, whatever ended the job.
class OutputClaim {
public:
    // `requested` is the name the job asked for, which any numbered name is made from.
    OutputClaim(fs::path requested, fs::path final_path, PartJournal& journal)
        : m_requested(std::move(requested))
        , m_final(std::move(final_path))
        , m_journal(journal)
    {
        // Room for the tag within the longest name that the system takes.
        constexpr std::size_t name_max = 255, added = 11;
        std::string name = m_final.filename().native().substr(0, name_max - added);
        do
            m_part = m_final.parent_path() / ("." + name + "." + random_tag(4) + ".part");
        while (entry_exists(m_part) || !m_journal.reserve(m_part));
    }
    OutputClaim(const OutputClaim&) = delete;
    OutputClaim& operator=(const OutputClaim&) = delete;

    ~OutputClaim()
    {
        if (m_published)
            return;
        ::unlink(m_part.c_str()); // unlink never removes a folder; a failure is ignored
        m_journal.forget(m_part);
    }

    const fs::path& part() const { return m_part; }

    // Removes what an earlier pass wrote, so that the next one writes a fresh part file.
    void clear() { ::unlink(m_part.c_str()); }

    // The published file is to carry this file's modification time.
    void keep_date_of(fs::path source) { m_date_source = std::move(source); }

    // Journals the part file once FFmpeg has created it.
    void note_progress()
    {
        if (!m_journaled)
            m_journaled = m_journal.record(m_part);
    }

    // Flushes the finished part file and gives it the final name, or the next free numbered
    // one when that name was taken meanwhile; never replaces anything. Gives the name used.
    Result<fs::path> publish()
    {
        if (m_date_source)
            copy_modification_time(*m_date_source, m_part);
        if (int error = flush_to_disk(m_part, O_RDONLY | O_NOFOLLOW))
            return failure(not_saved(error));
        fs::path target = m_final;
        int error = move_unless_taken(m_part, target);
        // Each try takes the first name free at that moment; names taken faster than that
        // end the job as a name search that found nothing would.
        for (int tries = 0; error == EEXIST && tries < 100; ++tries) {
            auto next = unique_output_path(m_requested);
            if (!next)
                return failure(next.error());
            target = std::move(*next);
            error = move_unless_taken(m_part, target);
        }
        if (error == EEXIST)
            return failure("A collision-free output filename could not be created.");
        if (error != 0)
            return failure(not_saved(error));
        m_published = true;
        m_journal.forget(m_part);
        (void)flush_to_disk(target.parent_path(), O_RDONLY | O_DIRECTORY); // best effort: some file systems refuse
        return target;
    }

private:
    static std::string not_saved(int error) { return "The output file could not be saved: " + os_error_text(error); }

    fs::path m_requested;
    fs::path m_final;
    fs::path m_part;
    std::optional<fs::path> m_date_source;
    PartJournal& m_journal;
    bool m_journaled = false;
    bool m_published = false;
};

bool has_line_starting_with(std::string_view collected, std::string_view prefix)
{
    return collected.starts_with(prefix) || collected.find("\n" + std::string(prefix)) != std::string_view::npos;
}

// FFmpeg exits with status 0 even when it could not finish the file (a full disk, a folder
// removed under it); it only says so, in one of these two lines.
bool run_finished(std::string_view collected)
{
    return !has_line_starting_with(collected, "Error writing trailer of ")
        && !has_line_starting_with(collected, "Error closing file ");
}

// The private folder where encoders keep their pass logs, removed with everything in it
// when the job ends, however it ends. Its path holds only characters that an encoder's
// option list takes as they are.
class ScratchFolder {
public:
    ScratchFolder() = default;
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder()
    {
        std::error_code ignored;
        if (!m_path.empty())
            fs::remove_all(m_path, ignored);
    }

    Result<void> create()
    {
        std::string pattern = base_folder() + "/brindlecast-passes-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) // mode 0700: this user's alone
            return failure("The temporary folder for the encoder's pass logs could not be created: " + os_error_text(errno));
        m_path = pattern;
        return {};
    }

    const fs::path& path() const { return m_path; }

private:
    static std::string base_folder()
    {
        const char* given = std::getenv("TMPDIR");
        std::string_view folder = given ? given : "";
        bool plain = folder.starts_with('/') && std::ranges::all_of(folder, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.'
                || c == '_' || c == '-';
        });
        return plain ? std::string(folder) : "/tmp";
    }

    fs::path m_path;
};

// A started FFmpeg that cannot be followed: stop it and reap it.
void abandon(ChildProcess& process)
{
    (void)process.kill();
    (void)process.wait();
}

// What one job shares across its passes.
struct JobRun {
    JobEntry& entry;
    const std::string& ffmpeg;
    const fs::path& input; // canonical
    OutputClaim& output;
    JobProgress& progress;
};

// How one pass ended. Only a pass that failed by itself (it exited, or its file was left
// unfinished) may be replaced by a pass in reserve; one that was killed (a cancel, the
// application closing) or never got going ends the job.
struct PassOutcome {
    Result<void> finished;
    bool failed_by_itself = false;
    std::string log = {}; // FFmpeg's standard error
};

PassOutcome run_pass(JobRun& job, const std::vector<std::string>& arguments, bool writes_output)
{
    auto started = ChildProcess::spawn({job.ffmpeg, arguments, Stream::Null, Stream::Null, Stream::Pipe});
    if (!started)
        return {failure("FFmpeg could not start: " + started.error())};
    std::shared_ptr<ChildProcess> process = std::move(*started);

    FileDescriptor progress_stream = process->take_stderr();
    if (!progress_stream.valid()) {
        abandon(*process);
        return {failure("FFmpeg progress output was unavailable.")};
    }
    if (auto attached = job.entry.attach(process); !attached) {
        abandon(*process);
        return {failure(attached.error())};
    }

    ProgressReader reader(job.progress);
    reader.read_to_end(progress_stream.get(), [&] {
        if (writes_output)
            job.output.note_progress();
    });
    progress_stream.reset();

    bool still_wanted = job.entry.detach();
    auto status = process->wait();
    if (!still_wanted)
        return {failure("The conversion process was cancelled.")};
    if (!status)
        return {failure(status.error())};
    // FFmpeg only ever saw the part file's path, so that is the one its messages name.
    bool written = !writes_output || is_regular_file(job.output.part().native());
    if (!status->success() || !written || !run_finished(reader.collected()))
        return {failure(safe_error(reader.collected(), job.input, job.output.part())), status->exited};
    return {{}, false, reader.collected()};
}

std::uintmax_t size_of(const fs::path& path)
{
    std::error_code error;
    auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

// Walks the plan: each pass's arguments from what the passes before handed on, one progress,
// one part file; a pass that failed by itself ends the job unless a pass in reserve follows.
// Publishes once, after the last pass.
Result<std::string> run_plan(JobRun& job, const JobPlan& plan)
{
    ScratchFolder scratch;
    if (plan.needs_scratch) {
        if (auto created = scratch.create(); !created)
            return failure(created.error());
    }
    const PassPaths paths{job.output.part(), scratch.path()};
    Handoff handoff{std::vector<std::string>(plan.passes.size())};
    std::optional<std::string> failed; // the error of the last pass, when it failed by itself
    for (std::size_t index = 0; index < plan.passes.size(); ++index) {
        const Pass& pass = plan.passes[index];
        if (pass.replaces_failed != failed.has_value()) {
            if (failed)
                break;
            continue;
        }
        failed.reset();
        auto arguments = pass.arguments(handoff, paths);
        if (!arguments)
            return failure(arguments.error());
        if (!*arguments)
            continue;
        if (pass.writes_output)
            job.output.clear();
        job.progress.enter_pass(pass.progress_from, pass.progress_to);
        PassOutcome outcome = run_pass(job, **arguments, pass.writes_output);
        if (!outcome.finished && !outcome.failed_by_itself)
            return failure(outcome.finished.error());
        if (!outcome.finished)
            failed = outcome.finished.error();
        handoff.logs[index] = std::move(outcome.log);
        if (pass.writes_output)
            handoff.written_bytes = size_of(job.output.part());
    }
    if (failed)
        return failure(*failed);
    if (plan.largest_output && handoff.written_bytes > *plan.largest_output)
        return failure("The converted file came out larger than the target size.");
    if (job.entry.stopped())
        return failure("The conversion process was cancelled.");
    auto published = job.output.publish();
    if (!published)
        return failure(published.error());
    job.progress.complete();
    return decode_utf8_lossy(published->native());
}

bool is_hardware(const VideoEncoder& encoder)
{
    return std::ranges::find(hardware_encoder_candidates, encoder.name) != std::end(hardware_encoder_candidates);
}

// The encoder for an encoded video and, for a hardware one that passed its test but may still
// fail on a file (a size or profile it does not take, a device gone busy), the software
// encoder that the job falls back on.
Result<void> choose_encoders(const std::string& ffmpeg, const PipelineRequest& request, JobSource& source)
{
    if (request.videoCodec == "copy" || request.videoCodec == "none")
        return {};
    // A target size is met in software: the hardware encoders' rate control is too loose.
    bool hardware = request.allowHardware && !request.targetSizeMB;
    auto chosen = select_video_encoder(ffmpeg, request.videoCodec, hardware);
    if (!chosen)
        return failure(chosen.error());
    if (is_hardware(*chosen)) {
        if (auto software = select_video_encoder(ffmpeg, request.videoCodec, false))
            source.fallback = std::move(*software);
    }
    source.encoder = std::move(*chosen);
    return {};
}

// The job's claim on its output folder (see OutputFolders), given back once as the job ends,
// with whether an output was finished in it.
class FolderClaim {
public:
    FolderClaim(OutputFolders& folders, fs::path folder)
        : m_folders(folders)
        , m_folder(std::move(folder))
    {
    }
    FolderClaim(const FolderClaim&) = delete;
    FolderClaim& operator=(const FolderClaim&) = delete;
    ~FolderClaim() { m_folders.release(m_folder, m_finished); }

    void finished() { m_finished = true; }

private:
    OutputFolders& m_folders;
    fs::path m_folder;
    bool m_finished = false;
};

} // namespace

JobProgress::JobProgress(EventSink& events, std::string job_id, double duration_seconds)
    : m_events(events)
    , m_job_id(std::move(job_id))
    , m_duration(duration_seconds)
{
}

void JobProgress::enter_pass(double from, double to)
{
    m_from = from;
    m_to = to;
}

void JobProgress::report(double pass_seconds)
{
    double share = (m_to - m_from) / 100;
    if (m_duration > 0)
        m_reached = std::max(m_reached, std::min(m_from + share * std::clamp(pass_seconds / m_duration, 0.0, 1.0) * 100, 99.5));
    double duration = m_duration > 0 ? m_duration : 0;
    emit_progress(m_events, {m_job_id, m_reached, m_from / 100 * duration + share * pass_seconds});
}

void JobProgress::complete()
{
    m_reached = 100;
    emit_progress(m_events, {m_job_id, 100, m_duration});
}

ProgressReader::ProgressReader(JobProgress& progress)
    : m_progress(progress)
{
}

void ProgressReader::read_to_end(int fd, const std::function<void()>& on_read)
{
    std::array<char, read_buffer_size> buffer;
    for (;;) {
        ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count > 0) {
            if (on_read)
                on_read();
            feed(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
        } else if (count == 0 || errno != EINTR)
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
    if (auto microseconds = out_time_microseconds(line))
        m_progress.report(*microseconds / 1000000);
}

std::string safe_error(std::string_view collected, const fs::path& input, const fs::path& output)
{
    auto cause = failure_cause(collected);
    if (!cause)
        return "FFmpeg could not complete this conversion.";
    std::string message = decode_utf8_lossy(*cause);
    replace_all(message, decode_utf8_lossy(input.native()), "[input]");
    replace_all(message, decode_utf8_lossy(output.native()), "[output]");
    return message;
}

Result<std::string> execute_pipeline(EventSink& events, EngineState& jobs, const PipelineRequest& request)
{
    auto paths = validate_request(request);
    if (!paths)
        return failure(paths.error());
    auto entry = jobs.enter(request.jobId);
    if (!entry)
        return failure(entry.error());
    fs::path folder = paths->output.parent_path();
    if (auto claimed = jobs.output_folders().claim(folder, request.makeFolders); !claimed)
        return failure(claimed.error());
    FolderClaim folder_claim(jobs.output_folders(), std::move(folder));
    auto output = unique_output_path(paths->output);
    if (!output)
        return failure(output.error());
    auto media = inspect_media(paths->input.native());
    if (!media)
        return failure(media.error());
    if (auto compatible = check_compatibility(request, *media); !compatible)
        return failure(compatible.error());
    auto ffmpeg = executable("ffmpeg");
    if (!ffmpeg)
        return failure(ffmpeg.error());
    JobSource source{request, paths->input, *media};
    if (auto chosen = choose_encoders(*ffmpeg, request, source); !chosen)
        return failure(chosen.error());
    auto plan = plan_job(source);
    if (!plan)
        return failure(plan.error());

    OutputClaim claim(paths->output, *output, jobs.part_journal());
    if (request.keepDates)
        claim.keep_date_of(paths->input);
    JobProgress progress(events, request.jobId, media->durationSeconds);
    JobRun job{*entry, *ffmpeg, paths->input, claim, progress};
    auto written = run_plan(job, *plan);
    if (written)
        folder_claim.finished();
    return written;
}

Result<void> cancel_job(EngineState& jobs, const std::string& job_id)
{
    return jobs.cancel(job_id);
}

Result<void> pause_job(EngineState& jobs, const std::string& job_id)
{
    return jobs.pause(job_id);
}

Result<void> resume_job(EngineState& jobs, const std::string& job_id)
{
    return jobs.resume(job_id);
}

} // namespace brindlecast
