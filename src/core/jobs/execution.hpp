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
// there. FFmpeg writes a hidden part file beside the output, which only a finished
// conversion publishes under the final name. Gives the path written (which may be a
// numbered variant of the request's) or the one error text.
Result<std::string> execute_pipeline(EventSink& events, EngineState& jobs, const PipelineRequest& request);

// Forcibly kills the job's FFmpeg; the job then ends through its failure path.
Result<void> cancel_job(EngineState& jobs, const std::string& job_id);

// The line of FFmpeg's output that says why it failed (see failure_cause), with both paths
// masked as "[input]" and "[output]".
std::string safe_error(std::string_view collected, const std::filesystem::path& input,
                       const std::filesystem::path& output);

// Reads FFmpeg's standard error to its end: keeps every line, and turns each
// "out_time_us=" or "out_time_ms=" line (both in microseconds) into a progress event.
class ProgressReader {
public:
    ProgressReader(EventSink& events, std::string job_id, double duration_seconds);

    // `on_read` runs each time a piece of the stream has arrived, before its lines are handled.
    void read_to_end(int fd, const std::function<void()>& on_read = {});
    void feed(std::string_view bytes);
    void finish(); // a last line without its "\n"

    // Every line read, each followed by "\n".
    const std::string& collected() const { return m_collected; }

private:
    void take_line(std::string_view line);

    EventSink& m_events;
    std::string m_job_id;
    double m_duration;
    std::string m_pending;
    std::string m_collected;
};

} // namespace brindlecast
