// The engine locator: override variable, next to the program, search path.

#include "locator.hpp"

#include "../process.hpp"

#include <cstdlib>
#include <system_error>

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

} // namespace

Result<std::string> executable(std::string_view name, const std::optional<std::filesystem::path>& program)
{
    std::string upper = upper_ascii(name);

    // 1. The override, used unchanged (relative stays relative, no execute test).
    std::string variable = "BRINDLECAST_" + upper + "_PATH";
    if (const char* value = std::getenv(variable.c_str()); value && is_regular_file(value))
        return std::string(value);

    // 2. Next to the program: D/name, then D/bin/name.
    if (program && program->has_parent_path()) {
        auto directory = program->parent_path();
        for (const auto& candidate : { directory / name, directory / "bin" / name }) {
            if (is_regular_file(candidate.string()))
                return candidate.string();
        }
    }

    // 3. The search path: found when the bare name launches, whatever its exit status.
    // Standard input is the null device, never ours: FFmpeg reads key
    // presses from it, and in the bridge tool it would swallow request lines.
    auto probe = ChildProcess::spawn({ std::string(name), { "-version" }, Stream::Null, Stream::Null, Stream::Null });
    if (probe) {
        (void)(*probe)->wait();
        return std::string(name);
    }
    return failure(std::string(name) + " was not found. Install it on PATH or set BRINDLECAST_" + upper + "_PATH.");
}

Result<std::string> executable(std::string_view name)
{
    return executable(name, running_executable());
}

} // namespace brindlecast
