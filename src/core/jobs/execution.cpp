#include "execution.hpp"

#include "../engine/locator.hpp"
#include "../engine/media_probe.hpp"
#include "../process.hpp"
#include "arguments.hpp"
#include "compatibility.hpp"
#include "ffmpeg_log.hpp"
#include "part_journal.hpp"
#include "hardware.hpp"
#include "paths.hpp"
#include "validation.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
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
    fs::path input; // canonical
    double duration;
};

// A started FFmpeg that cannot be followed: stop it and reap it.
void abandon(ChildProcess& process)
{
    (void)process.kill();
    (void)process.wait();
}

// How one FFmpeg run of a job ended. Only a run that failed by itself (it exited, or its
// file was left unfinished) may be tried again with another encoder; one that was killed
// (a cancel, the application closing) or never got going is not.
struct RunOutcome {
    Result<std::string> written;
    bool failed_by_itself = false;
};

RunOutcome run_conversion(EventSink& events, EngineState& jobs, const std::string& job_id,
                          const Conversion& conversion, OutputClaim& output)
{
    auto started = ChildProcess::spawn(
        {conversion.ffmpeg, conversion.arguments, Stream::Null, Stream::Null, Stream::Pipe});
    if (!started)
        return {failure("FFmpeg could not start: " + started.error())};
    std::shared_ptr<ChildProcess> process = std::move(*started);

    FileDescriptor progress_stream = process->take_stderr();
    if (!progress_stream.valid()) {
        abandon(*process);
        return {failure("FFmpeg progress output was unavailable.")};
    }
    if (auto registered = jobs.insert(job_id, process); !registered) {
        abandon(*process);
        return {failure(registered.error())};
    }

    ProgressReader reader(events, job_id, conversion.duration);
    reader.read_to_end(progress_stream.get(), [&] { output.note_progress(); });
    progress_stream.reset();

    bool still_registered = jobs.remove(job_id, *process);
    auto status = process->wait();
    if (!still_registered)
        return {failure("The conversion process was cancelled.")};
    if (!status)
        return {failure(status.error())};
    // FFmpeg only ever saw the part file's path, so that is the one its messages name.
    if (!status->success() || !output_finished(output.part(), reader.collected()))
        return {failure(safe_error(reader.collected(), conversion.input, output.part())), status->exited};
    auto published = output.publish();
    if (!published)
        return {failure(published.error())};
    emit_progress(events, {job_id, 100, conversion.duration});
    return {decode_utf8_lossy(published->native())};
}

// What every FFmpeg run of one job shares.
struct JobPlan {
    std::string ffmpeg;
    fs::path input;  // canonical
    fs::path requested; // the output as the request named it
    fs::path output;    // the final name, free when the job began
    MediaInfo media;
};

// One FFmpeg run of the job with `encoder`, into a part file of its own that is gone by the
// time this returns unless it was published.
RunOutcome convert(EventSink& events, EngineState& jobs, const PipelineRequest& request, const JobPlan& plan,
                   const std::optional<VideoEncoder>& encoder)
{
    OutputClaim claim(plan.requested, plan.output, jobs.part_journal());
    if (request.keepDates)
        claim.keep_date_of(plan.input);
    auto arguments = build_ffmpeg_args(request, plan.input, claim.part(), encoder, plan.media);
    return run_conversion(events, jobs, request.jobId,
                          {plan.ffmpeg, std::move(arguments), plan.input, plan.media.durationSeconds}, claim);
}

bool is_hardware(const VideoEncoder& encoder)
{
    return std::ranges::find(hardware_encoder_candidates, encoder.name) != std::end(hardware_encoder_candidates);
}

// A hardware encoder that passed its test can still fail on a file (a size or profile it
// does not take, a device gone busy). Its part file is already deleted; the job starts
// over once with the software encoder, or keeps the hardware run's error when there is none.
Result<std::string> run_again_in_software(EventSink& events, EngineState& jobs, const PipelineRequest& request,
                                          const JobPlan& plan, const std::string& hardware_error)
{
    auto software = select_video_encoder(plan.ffmpeg, request.videoCodec, false);
    if (!software)
        return failure(hardware_error);
    emit_progress(events, {request.jobId, 0, 0});
    return std::move(convert(events, jobs, request, plan, *software).written);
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

ProgressReader::ProgressReader(EventSink& events, std::string job_id, double duration_seconds)
    : m_events(events)
    , m_job_id(std::move(job_id))
    , m_duration(duration_seconds)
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
    if (auto microseconds = out_time_microseconds(line)) {
        double seconds = *microseconds / 1000000;
        emit_progress(m_events, {m_job_id, progress_percent(seconds, m_duration), seconds});
    }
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
    std::optional<VideoEncoder> encoder;
    if (request.videoCodec != "copy" && request.videoCodec != "none") {
        auto chosen = select_video_encoder(*ffmpeg, request.videoCodec, request.allowHardware);
        if (!chosen)
            return failure(chosen.error());
        encoder = std::move(*chosen);
    }
    JobPlan plan{std::move(*ffmpeg), std::move(paths->input), std::move(paths->output), std::move(*output),
                 std::move(*media)};
    auto run = convert(events, jobs, request, plan, encoder);
    if (run.failed_by_itself && encoder && is_hardware(*encoder))
        run.written = run_again_in_software(events, jobs, request, plan, run.written.error());
    if (run.written)
        folder_claim.finished();
    return std::move(run.written);
}

Result<void> cancel_job(EngineState& jobs, const std::string& job_id)
{
    return jobs.cancel(job_id);
}

} // namespace brindlecast
