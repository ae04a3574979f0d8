#pragma once

// One conversion from request to result, with progress events while FFmpeg works, and the
// cancellation of a running one through the job table.

#include "../dispatch.hpp"
#include "../records.hpp"
#include "engine_state.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace brindlecast {

// Blocking: runs the whole job on the calling thread and sends its job-progress events from
// there. The job is entered in the job table from start to end, so that it can be cancelled,
// paused and resumed between and during its passes. The passes write one hidden part file
// beside the output, which only a finished job publishes under the final name. Gives the
// path written (which may be a numbered variant of the request's) or the one error text.
Result<std::string> execute_pipeline(EventSink& events, EngineState& jobs, const PipelineRequest& request);

// Forcibly kills the job's FFmpeg and starts no further pass; the job then ends through its
// failure path.
Result<void> cancel_job(EngineState& jobs, const std::string& job_id);

// Stops the job's FFmpeg where it is (and each later pass as it starts), or lets it go on.
Result<void> pause_job(EngineState& jobs, const std::string& job_id);
Result<void> resume_job(EngineState& jobs, const std::string& job_id);

// The line of FFmpeg's output that says why it failed (see failure_cause), with both paths
// masked as "[input]" and "[output]".
std::string safe_error(std::string_view collected, const std::filesystem::path& input,
                       const std::filesystem::path& output);

// The job's one progress figure across its passes. Each pass's position in the input is
// placed in the pass's range of the job's 0..100; the figure stays below 100 until the job
// is complete and never goes back. The seconds sent along are the job's own position in the
// input's time, so that a job of several passes seems to go through the input once, more slowly.
class JobProgress {
public:
    JobProgress(EventSink& events, std::string job_id, double duration_seconds);

    void enter_pass(double from, double to);
    void report(double pass_seconds);
    void complete(); // 100, at the input's end

private:
    EventSink& m_events;
    std::string m_job_id;
    double m_duration;
    double m_from = 0;
    double m_to = 100;
    double m_reached = 0;
};

// Reads FFmpeg's standard error to its end: keeps every line, and reports each
// "out_time_us=" or "out_time_ms=" line (both in microseconds) to the job's progress.
class ProgressReader {
public:
    explicit ProgressReader(JobProgress& progress);

    // `on_read` runs each time a piece of the stream has arrived, before its lines are handled.
    void read_to_end(int fd, const std::function<void()>& on_read = {});
    void feed(std::string_view bytes);
    void finish(); // a last line without its "\n"

    // Every line read, each followed by "\n".
    const std::string& collected() const { return m_collected; }

private:
    void take_line(std::string_view line);

    JobProgress& m_progress;
    std::string m_pending;
    std::string m_collected;
};

} // namespace brindlecast
