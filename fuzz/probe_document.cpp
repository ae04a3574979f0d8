// FFprobe's JSON document, read strictly: any bytes give media information or the one
// text "FFprobe returned invalid metadata.", never a crash or a non-finite duration.

#include "check.hpp"
#include "engine/media_probe.hpp"

#include <cmath>
#include <cstdint>
#include <string_view>

using brindlecast::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view document(reinterpret_cast<const char*>(data), size);
    auto info = brindlecast::read_probe_document(document);
    if (!info) {
        require(info.error() == "FFprobe returned invalid metadata.", "one error text for every fault");
        return 0;
    }
    require(std::isfinite(info->durationSeconds), "the duration is a finite number");
    require(!info->formatName.empty(), "the format has a name, \"unknown\" at least");
    // What the strict reader accepts is a JSON document to the ordinary parser as well.
    require(nlohmann::json::accept(document), "an accepted document is valid JSON");
    return 0;
}
