#pragma once

#include "../records.hpp"

namespace brindlecast {

// Both tools located, their version lines and FFmpeg's hardware encoders, the tool runs made
// at once; what an unchanged tool said before is not asked again (see ask_tool()). Blocking;
// any thread.
Result<EngineInfo> engine_info();

// How many processors this process may run on (its CPU affinity), at least 1.
std::uint32_t usable_cores();

// The first line of the tool's "-version" output, "Unknown version" when it printed nothing.
Result<std::string> first_version_line(const std::string& tool_path);

} // namespace brindlecast
