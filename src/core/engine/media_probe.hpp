#pragma once

#include "../records.hpp"

#include <optional>
#include <string_view>

namespace brindlecast {

// Probes one file with FFprobe. A relative path is passed as "./path", so that a name
// beginning with "-" or holding ":" still names a file. An unchanged file probed by the same
// FFprobe before is not probed again (see ask_tool()). `sizeBytes` is the file's size as
// found just before the probe. Blocking; any thread.
Result<MediaInfo> inspect_media(const std::string& path);

// Reads FFprobe's JSON document, `sizeBytes` left 0; any fault gives "FFprobe returned
// invalid metadata."
Result<MediaInfo> read_probe_document(std::string_view document);

// A decimal number as FFprobe and FFmpeg write them: optional sign, digits with an optional
// fractional part, optional exponent, nothing around it. Locale-independent. Words such as
// "inf", "nan" or "N/A" and values too large for a double give nullopt; too small gives 0.
std::optional<double> read_decimal(std::string_view text);

} // namespace brindlecast
