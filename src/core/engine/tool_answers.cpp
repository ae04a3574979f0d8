// The memory of tool runs: one bounded table for the whole program, keyed by file identity.

#include "tool_answers.hpp"

#include "../file_memory.hpp"
#include "locator.hpp"

namespace brindlecast {

namespace {

// Key of one remembered run. Arguments count in their order, and a question without an input file
// never equals one about a file.
struct ToolQuestion {
    FileIdentity tool;
    std::vector<std::string> arguments;
    std::optional<FileIdentity> input;

    // Supplies the operator< that the map in RecentAnswers sorts its keys by.
    auto operator<=>(const ToolQuestion&) const = default;
};

RecentAnswers<ToolQuestion, Result<CapturedRun>>& remembered_runs()
{
    static RecentAnswers<ToolQuestion, Result<CapturedRun>> runs(remembered_tool_answers);
    return runs;
}

bool worth_remembering(const Result<CapturedRun>& run)
{
    // The exit code plays no part: a run that exited with 1 is remembered like a success.
    return run && run->status.exited;
}

} // namespace

Result<CapturedRun> recall_tool_run(const std::string& program, const std::vector<std::string>& arguments,
                                    const std::optional<std::string>& input,
                                    const std::function<Result<CapturedRun>()>& run)
{
    auto resolved = resolve_program(program);
    auto tool = resolved ? settled_identity(*resolved) : std::nullopt;
    // Identities are taken before the run, so if a file changes meanwhile, the answer stays under
    // the old identity and later questions miss it.
    auto input_identity = input ? settled_identity(*input) : std::nullopt;
    // Without a full key the run is neither remembered nor shared with simultaneous callers.
    if (!tool || (input && !input_identity))
        return run();
    return remembered_runs().recall(ToolQuestion { *tool, arguments, input_identity }, run, worth_remembering);
}

Result<CapturedRun> ask_tool(const std::string& program, const std::vector<std::string>& arguments,
                             const std::optional<std::string>& input)
{
    return recall_tool_run(program, arguments, input, [&] { return run_captured(program, arguments); });
}

std::string file_argument(const std::string& path)
{
    // "-a.mp4" becomes "./-a.mp4"; an absolute path passes unchanged.
    return path.starts_with('/') ? path : "./" + path;
}

} // namespace brindlecast
