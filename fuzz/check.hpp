#pragma once

// What a fuzz target asserts about a reader's result besides "no crash": a broken promise
// stops the run like a crash, and libFuzzer keeps the input that broke it.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace brindlecast::fuzz {

inline void require(bool holds, std::string_view promise)
{
    if (holds)
        return;
    std::fprintf(stderr, "broken promise: %.*s\n", static_cast<int>(promise.size()), promise.data());
    std::abort();
}

} // namespace brindlecast::fuzz
