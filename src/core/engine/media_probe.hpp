#pragma once

#include "../records.hpp"

#include <string_view>

namespace brindlecast {

Result<MediaInfo> inspect_media(const std::string& path);

// Reads FFprobe's JSON document; any fault gives "FFprobe returned invalid metadata."
Result<MediaInfo> read_probe_document(std::string_view document);

} // namespace brindlecast
