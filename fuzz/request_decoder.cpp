// The run_pipeline argument reader on any JSON the page could send: it gives a request or
// one argument error of the documented form, and never throws.

#include "check.hpp"
#include "records.hpp"

#include <cstdint>
#include <string_view>

using brindlecast::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto args = nlohmann::json::parse(data, data + size, nullptr, false);
    if (args.is_discarded())
        return 0;
    auto request = brindlecast::read_request_argument(args, "run_pipeline");
    if (request) {
        const nlohmann::json& given = args["request"];
        require(request->jobId == given["jobId"].get<std::string>(), "the job id is kept as sent");
        require(request->height.has_value() == !given.value("height", nlohmann::json()).is_null(),
                "a height is present exactly when one was sent");
        return 0;
    }
    constexpr std::string_view head = "invalid args `request` for command `run_pipeline`: ";
    require(request.error().starts_with(head) && request.error().size() > head.size(),
            "a failure is one argument error with its reason");
    return 0;
}
