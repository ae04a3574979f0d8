#pragma once

// What the engine tools answered, remembered per identity of the tool's file (and of the
// input file, for questions about one), so that an unchanged tool is not launched twice for
// the same question. In memory only, never written anywhere.

#include "../process.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brindlecast {

inline const std::vector<std::string> version_arguments { "-version" };

// How many answers are remembered at most, the least recently used forgotten first.
inline constexpr std::size_t remembered_tool_answers = 4096;

// Runs `program` as run_captured() does, or gives the run that the very same file (the one
// the spawn call would launch, by identity) made with the same arguments before; a caller
// asking while another asks the same waits for that run. With `input`, the answer also
// depends on that file, by identity. Only runs that launched and exited on their own are
// remembered; launch failures and killed runs are asked again next time. Files changed in
// the current clock tick are not remembered (see settled_identity()). Any thread.
Result<CapturedRun> ask_tool(const std::string& program, const std::vector<std::string>& arguments,
                             const std::optional<std::string>& input = std::nullopt);

// ask_tool() with `run` making the run in place of a launch of `program`, for a tool that
// keeps running between questions (the probe helper): remembered under the same rules.
Result<CapturedRun> recall_tool_run(const std::string& program, const std::vector<std::string>& arguments,
                                    const std::optional<std::string>& input,
                                    const std::function<Result<CapturedRun>()>& run);

// A path as an engine tool's input argument. The tools read an argument that begins with "-"
// as an option and "name:" as a protocol; "./" keeps a relative path naming the same file.
std::string file_argument(const std::string& path);

} // namespace brindlecast
