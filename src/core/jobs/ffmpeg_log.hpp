#pragma once

// Reading why FFmpeg failed from what it wrote to its standard error.

#include <optional>
#include <string>
#include <string_view>

namespace brindlecast {

// The most specific line naming the cause: FFmpeg's generic closing lines ("Conversion
// failed!", "Error initializing output stream …") only when no earlier line names one. A
// common cause comes in plain words. Nothing when no line names a cause.
std::optional<std::string> failure_cause(std::string_view collected);

} // namespace brindlecast
