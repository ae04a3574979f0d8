#pragma once

// Small helpers shared by the job tests.

#include "result.hpp"

#include <string>

namespace brindlecast::test {

// The error text of a result, or a marker that cannot be mistaken for one.
template <class T>
std::string error_of(const Result<T>& result)
{
    return result ? std::string("(succeeded)") : result.error();
}

} // namespace brindlecast::test
