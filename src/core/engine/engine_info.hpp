#pragma once

#include "../records.hpp"

namespace brindlecast {

Result<EngineInfo> engine_info();
Result<std::string> first_version_line(const std::string& tool_path);

} // namespace brindlecast
