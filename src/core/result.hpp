#pragma once

#include <expected>
#include <string>

namespace brindlecast {

// Every core operation gives its value or one English sentence for the page.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> failure(std::string message)
{
    return std::unexpected<std::string>(std::move(message));
}

} // namespace brindlecast
