#pragma once

// A job as a plan: the FFmpeg runs (passes) that turn one request into one output, each with
// its share of the job's progress and its arguments built from what the runs before it handed
// on. Execution walks the plan; the plan itself decides what each run does.

#include "../records.hpp"
#include "arguments.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brindlecast {

// What the runs of a job so far hand on to the next one.
struct Handoff {
    // Each pass's standard error, every line, by its index in the plan; empty for a pass
    // that did not run.
    std::vector<std::string> logs;
    // The size of the part file that the last run writing it left.
    std::uintmax_t written_bytes = 0;
};

// Where a pass's files are: the job's part file, and the private folder for the encoder's
// pass logs (empty unless the plan asked for one).
struct PassPaths {
    std::filesystem::path part;
    std::filesystem::path scratch;
};

// A pass's argument list, nothing when the pass is not needed after all, or the error that
// ends the job.
using PassArguments = std::function<Result<std::optional<std::vector<std::string>>>(const Handoff&, const PassPaths&)>;

struct Pass {
    PassArguments arguments;
    // Where the pass's own 0..100 lies in the job's progress.
    double progress_from = 0;
    double progress_to = 100;
    // Whether the pass writes the job's part file (a fresh one: an earlier pass's is removed
    // first), rather than FFmpeg's null output.
    bool writes_output = true;
    // A pass in reserve: it runs only in place of the pass before when that one failed by
    // itself (not killed), and is skipped otherwise.
    bool replaces_failed = false;
};

struct JobPlan {
    std::vector<Pass> passes;
    // Whether the passes keep logs in a private folder, removed however the job ends.
    bool needs_scratch = false;
    // A finished file larger than this is not published.
    std::optional<std::uintmax_t> largest_output;
};

// What a job is planned from: the checked request, the probed source and the encoders.
struct JobSource {
    const PipelineRequest& request;
    const std::filesystem::path& input; // canonical
    const MediaInfo& media;
    // For "h264"/"h265": the chosen encoder and, when that is a hardware one, the software
    // encoder to fall back on (if this FFmpeg has one).
    std::optional<VideoEncoder> encoder = {};
    std::optional<VideoEncoder> fallback = {};
};

// The passes for the request. Fails with the request's refusals that need the probed source.
Result<JobPlan> plan_job(const JobSource& source);

} // namespace brindlecast
