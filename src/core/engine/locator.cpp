// The engine locator: override variable, next to the program, search path.

#include "locator.hpp"

#include "../process.hpp"
#include "tool_answers.hpp"

#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace brindlecast {

namespace {

std::string upper_ascii(std::string_view name)
{
    // The names are "ffmpeg" and "ffprobe", where the full Unicode mapping is plain ASCII.
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

std::optional<std::filesystem::path> running_executable()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return path;
}

std::optional<std::string> find_beside(const std::optional<std::filesystem::path>& program, std::string_view name)
{
    if (!program || !program->has_parent_path())
        return std::nullopt;
    auto directory = program->parent_path();
    for (const auto& candidate : { directory / name, directory / "bin" / name }) {
        if (is_regular_file(candidate.string()))
            return candidate.string();
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> find_beside_running_executable(std::string_view name)
{
    return find_beside(running_executable(), name);
}

std::string tool_not_found(std::string_view name)
{
    return std::string(name) + " was not found. Install it on PATH or set BRINDLECAST_" + upper_ascii(name) + "_PATH.";
}

std::optional<std::string> resolve_program(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return program;
    for (std::string& candidate : search_places(program)) {
        if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0)
            return std::move(candidate);
    }
    return std::nullopt;
}

Result<ToolCandidate> find_tool(std::string_view name, const std::optional<std::filesystem::path>& program)
{
    // 1. The override, used unchanged (relative stays relative, no execute test).
    std::string variable = "BRINDLECAST_" + upper_ascii(name) + "_PATH";
    if (const char* value = std::getenv(variable.c_str()); value && is_regular_file(value))
        return ToolCandidate { value, false };

    // 2. Next to the program: D/name, then D/bin/name.
    if (auto beside = find_beside(program, name))
        return ToolCandidate { std::move(*beside), false };

    // 3. The search path, where the spawn call looks for the bare name.
    if (resolve_program(std::string(name)))
        return ToolCandidate { std::string(name), true };
    return failure(tool_not_found(name));
}

Result<ToolCandidate> find_tool(std::string_view name)
{
    return find_tool(name, running_executable());
}

Result<std::string> executable(std::string_view name, const std::optional<std::filesystem::path>& program)
{
    auto candidate = find_tool(name, program);
    if (!candidate)
        return failure(candidate.error());
    // Found when it launches, whatever its exit status.
    if (candidate->from_search_path && !ask_tool(candidate->program, version_arguments))
        return failure(tool_not_found(name));
    return std::move(candidate->program);
}

Result<std::string> executable(std::string_view name)
{
    return executable(name, running_executable());
}

} // namespace brindlecast
