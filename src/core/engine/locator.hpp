#pragma once

#include "../result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brindlecast {

// Finds "ffmpeg" or "ffprobe": the BRINDLECAST_<NAME>_PATH override, then a copy next to
// the running executable (D/name, D/bin/name), then the search path (the bare name).
// Nothing is cached: every call looks afresh. Safe to call from any thread.
Result<std::string> executable(std::string_view name);

// The same search with the running executable's path given (nullopt: unknown), for tests.
Result<std::string> executable(std::string_view name, const std::optional<std::filesystem::path>& running_executable);

} // namespace brindlecast
