#pragma once

#include "../result.hpp"

#include <string>
#include <string_view>

namespace brindlecast {

// Finds "ffmpeg" or "ffprobe": the BRINDLECAST_<NAME>_PATH override, then a copy next to
// the running executable (D/name, D/bin/name), then the search path (the bare name).
// Nothing is cached: every call looks afresh.
Result<std::string> executable(std::string_view name);

} // namespace brindlecast
