// Planning a job: which FFmpeg runs it takes, what each hands to the next, and where each
// lies in the job's progress.

#include "plan.hpp"

#include "loudness.hpp"
#include "target_size.hpp"

#include <cmath>
#include <memory>

namespace brindlecast {

namespace fs = std::filesystem;

namespace {

using Arguments = std::optional<std::vector<std::string>>;

// How long each kind of pass takes, roughly, against the others of its job: a pass's weight
// is its share of the progress.
constexpr double loudness_weight_beside_video = 0.06;
constexpr double loudness_weight_beside_audio = 0.5;
constexpr double audio_size_weight = 0.03;
constexpr double first_pass_weight = 0.3;
constexpr double encode_weight = 1;

// The share of a target aimed at: two-pass encoders land within a percent or two, a single
// pass less closely.
constexpr double two_pass_aim = 0.97;
constexpr double single_pass_aim = 0.94;
constexpr double audio_aim = 0.97;

// The highest video bitrate asked for, in kbit/s: far beyond what any picture needs.
constexpr std::uint32_t highest_video_kbps = 1000000;

// What every pass of one job reads, shared by the passes' argument builders.
struct JobFacts {
    PipelineRequest request;
    fs::path input;
    MediaInfo media;
    std::optional<VideoEncoder> encoder;
    std::optional<std::size_t> loudness_pass = {}; // the pass measuring the input's loudness
    std::optional<std::size_t> audio_pass = {};    // the pass measuring the converted audio's size
    std::optional<SizeGoal> size_goal = {};
    bool video_kept = false;
    bool audio_kept = false;
    bool two_pass = false;
};
using Facts = std::shared_ptr<JobFacts>;

// A pass and its weight; a weight of 0 gives the pass the range of the pass before it, which
// it repeats or replaces.
struct Step {
    Pass pass;
    double weight;
};

// The loudness filter from the measuring pass, when the job normalizes loudness.
Result<EncodeSettings> audio_settings(const JobFacts& facts, const Handoff& handoff)
{
    EncodeSettings settings;
    if (facts.loudness_pass) {
        auto measure = read_loudness_measure(handoff.logs[*facts.loudness_pass]);
        if (!measure)
            return failure(measure.error());
        double ceiling = is_lossy_audio(facts.request.audioCodec) ? lossy_loudness_peak_ceiling : loudness_peak_ceiling;
        settings.audio_filter = loudness_filter(*measure, *facts.request.loudness, ceiling);
    }
    return settings;
}

// The bytes that come besides the one rate-controlled stream of a sized job.
std::uint64_t fixed_bytes(const JobFacts& facts, const Handoff& handoff)
{
    std::uint64_t fixed = container_overhead(facts.media.durationSeconds, facts.video_kept, facts.audio_kept);
    if (facts.audio_pass)
        fixed += reported_audio_bytes(handoff.logs[*facts.audio_pass]).value_or(0);
    return fixed;
}

std::uint32_t highest_kbps(const JobFacts& facts)
{
    return facts.video_kept ? highest_video_kbps : highest_audio_kbps(facts.request.audioCodec);
}

// The bitrate that fits a sized job's rate-controlled stream.
Result<std::uint32_t> fitting_rate(const JobFacts& facts, const Handoff& handoff)
{
    std::uint32_t lowest = facts.video_kept ? lowest_video_kbps : lowest_audio_kbps;
    return fitting_kbps(*facts.size_goal, fixed_bytes(facts, handoff), lowest, highest_kbps(facts));
}

// Whether the encode just finished missed the target: larger than it, or, for audio, whose
// encoders may spend less than asked, smaller than its least share while a higher rate is left.
bool missed_target(const JobFacts& facts, const Handoff& handoff, std::uint32_t kbps)
{
    const SizeGoal& goal = *facts.size_goal;
    if (handoff.written_bytes > goal.target_bytes)
        return true;
    bool short_of_it = static_cast<double>(handoff.written_bytes) < least_share_of_target * static_cast<double>(goal.target_bytes);
    return !facts.video_kept && short_of_it && kbps < highest_kbps(facts);
}

// The settings of a sized job's encode: the bitrate that fits, corrected when `redo` for an
// encode that missed the target; nothing for a redo that is not needed.
Result<std::optional<EncodeSettings>> sized_settings(const JobFacts& facts, const Handoff& handoff, bool redo)
{
    auto settings = audio_settings(facts, handoff);
    if (!settings)
        return failure(settings.error());
    auto kbps = fitting_rate(facts, handoff);
    if (!kbps)
        return failure(kbps.error());
    if (redo && !missed_target(facts, handoff, *kbps))
        return std::nullopt;
    std::uint32_t rate = redo ? corrected_kbps(*facts.size_goal, *kbps, fixed_bytes(facts, handoff), handoff.written_bytes,
                                               highest_kbps(facts))
                              : *kbps;
    (facts.video_kept ? settings->video_kbps : settings->audio_kbps) = rate;
    return settings;
}

Pass null_pass(PassArguments arguments)
{
    return {std::move(arguments), 0, 100, false};
}

Step loudness_step(const Facts& facts)
{
    double weight = facts->video_kept ? loudness_weight_beside_video : loudness_weight_beside_audio;
    return {null_pass([facts](const Handoff&, const PassPaths&) -> Result<Arguments> {
                return build_loudness_measure_args(facts->input, *facts->request.loudness);
            }),
            weight};
}

Step audio_size_step(const Facts& facts)
{
    return {null_pass([facts](const Handoff& handoff, const PassPaths&) -> Result<Arguments> {
                auto settings = audio_settings(*facts, handoff);
                if (!settings)
                    return failure(settings.error());
                return build_audio_size_args(facts->request, facts->input, *settings);
            }),
            audio_size_weight};
}

// The conversion with the request's own quality, in one run with this encoder.
Step conversion_step(const Facts& facts, std::optional<VideoEncoder> encoder)
{
    return {{[facts, encoder = std::move(encoder)](const Handoff& handoff, const PassPaths& paths) -> Result<Arguments> {
                auto settings = audio_settings(*facts, handoff);
                if (!settings)
                    return failure(settings.error());
                return build_ffmpeg_args(facts->request, facts->input, paths.part, encoder, facts->media, *settings);
            }},
            encode_weight};
}

fs::path pass_log(const PassPaths& paths)
{
    return paths.scratch / "video";
}

Step first_pass_step(const Facts& facts)
{
    return {null_pass([facts](const Handoff& handoff, const PassPaths& paths) -> Result<Arguments> {
                auto settings = sized_settings(*facts, handoff, false);
                if (!settings)
                    return failure(settings.error());
                (*settings)->video_pass = 1;
                (*settings)->pass_log = pass_log(paths);
                return build_first_pass_args(facts->request, facts->input, *facts->encoder, facts->media, **settings);
            }),
            first_pass_weight};
}

// The encode at the bitrate that fits; as a redo, only when the encode before it missed the
// target, at a bitrate corrected to match (a two-pass encode reads the first pass's statistics again).
Step sized_step(const Facts& facts, bool two_pass, bool redo)
{
    auto arguments = [facts, two_pass, redo](const Handoff& handoff, const PassPaths& paths) -> Result<Arguments> {
        auto settings = sized_settings(*facts, handoff, redo);
        if (!settings)
            return failure(settings.error());
        if (!*settings)
            return std::nullopt;
        if (two_pass) {
            (*settings)->video_pass = 2;
            (*settings)->pass_log = pass_log(paths);
        }
        return build_ffmpeg_args(facts->request, facts->input, paths.part, facts->encoder, facts->media, **settings);
    };
    return {{std::move(arguments)}, redo ? 0 : encode_weight};
}

// Gives each pass its range of the job's 0..100 by weight.
JobPlan spread_progress(std::vector<Step> steps)
{
    double total = 0;
    for (const Step& step : steps)
        total += step.weight;
    JobPlan plan;
    double reached = 0;
    for (Step& step : steps) {
        if (step.weight > 0) {
            step.pass.progress_from = reached;
            reached += step.weight / total * 100;
            step.pass.progress_to = reached;
        } else if (!plan.passes.empty()) {
            step.pass.progress_from = plan.passes.back().progress_from;
            step.pass.progress_to = plan.passes.back().progress_to;
        }
        plan.passes.push_back(std::move(step.pass));
    }
    return plan;
}

// A sized job's encodes: the rate-controlled stream's passes, then one redo in reserve.
Result<void> add_sized_steps(const Facts& facts, std::vector<Step>& steps)
{
    const PipelineRequest& request = facts->request;
    double duration = facts->media.durationSeconds;
    if (!(duration > 0) || !std::isfinite(duration))
        return failure("A target size needs the file's duration, which could not be read.");
    if (!facts->video_kept && !(facts->audio_kept && is_lossy_audio(request.audioCodec)))
        return failure("A target size needs a video or lossy audio encoder.");
    bool two_pass = facts->video_kept && encodes_in_two_passes(facts->encoder.value_or(VideoEncoder{}).name);
    facts->two_pass = two_pass;
    double aim = !facts->video_kept ? audio_aim : two_pass ? two_pass_aim : single_pass_aim;
    facts->size_goal = SizeGoal{static_cast<std::uint64_t>(*request.targetSizeMB) * bytes_per_megabyte, duration, aim};
    if (facts->video_kept && facts->audio_kept) {
        facts->audio_pass = steps.size();
        steps.push_back(audio_size_step(facts));
    }
    if (two_pass)
        steps.push_back(first_pass_step(facts));
    steps.push_back(sized_step(facts, two_pass, false));
    steps.push_back(sized_step(facts, two_pass, true));
    return {};
}

} // namespace

Result<JobPlan> plan_job(const JobSource& source)
{
    auto facts = std::make_shared<JobFacts>(JobFacts{source.request, source.input, source.media, source.encoder});
    const PipelineRequest& request = source.request;
    facts->video_kept = request.videoCodec != "none" && source.media.videoCodec.has_value();
    facts->audio_kept = request.audioCodec != "none" && source.media.audioCodec.has_value();

    std::vector<Step> steps;
    if (request.loudness && facts->audio_kept) {
        facts->loudness_pass = steps.size();
        steps.push_back(loudness_step(facts));
    }
    if (request.targetSizeMB) {
        if (auto sized = add_sized_steps(facts, steps); !sized)
            return failure(sized.error());
    } else {
        steps.push_back(conversion_step(facts, source.encoder));
        if (source.fallback) {
            Step fallback = conversion_step(facts, source.fallback);
            fallback.pass.replaces_failed = true;
            fallback.weight = 0;
            steps.push_back(std::move(fallback));
        }
    }
    JobPlan plan = spread_progress(std::move(steps));
    plan.needs_scratch = facts->two_pass;
    if (facts->size_goal)
        plan.largest_output = facts->size_goal->target_bytes;
    return plan;
}

} // namespace brindlecast
