#pragma once

#include "../result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brindlecast {

// Where "ffmpeg" or "ffprobe" is, found without launching it: the BRINDLECAST_<NAME>_PATH
// override, then a copy next to the running executable (D/name, D/bin/name), then the
// search path. A search-path candidate is named by its bare name and counts as found only
// once it launches. The search is made afresh on every call. Safe to call from any thread.
struct ToolCandidate {
    std::string program; // what to launch
    bool from_search_path = false;
};
Result<ToolCandidate> find_tool(std::string_view name);

// The same search with the running executable's path given (nullopt: unknown), for tests.
Result<ToolCandidate> find_tool(std::string_view name, const std::optional<std::filesystem::path>& running_executable);

// The found tool's program: find_tool(), with a search-path candidate launched once
// ("-version", through ask_tool(), so an unchanged file is not launched again).
Result<std::string> executable(std::string_view name);
Result<std::string> executable(std::string_view name, const std::optional<std::filesystem::path>& running_executable);

// The regular file `name` next to the running executable (D/name, then D/bin/name), as the
// tools are looked for there; nullopt when there is none.
std::optional<std::string> find_beside_running_executable(std::string_view name);

// "<name> was not found. Install it on PATH or set BRINDLECAST_<NAME>_PATH."
std::string tool_not_found(std::string_view name);

// The file spawning runs for `program`: the program itself when it holds a "/", else the
// first executable regular file among search_places(). nullopt when there is none.
std::optional<std::string> resolve_program(const std::string& program);

} // namespace brindlecast
