#pragma once

// The first step of every job: refuse what the core does not support and turn the request's
// two paths into the exact paths the rest of the job works with.

#include "../records.hpp"

#include <filesystem>

namespace brindlecast {

struct JobPaths {
    std::filesystem::path input;  // absolute, every link resolved, no "." or ".."
    // The canonical parent folder joined with the file name as written. With `makeFolders`,
    // the parent may not exist yet: then it is the nearest existing folder, resolved, joined
    // with plain names of the folders still to be made.
    std::filesystem::path output;
};

// The first failing rule decides the message. Reads the file system, writes nothing.
Result<JobPaths> validate_request(const PipelineRequest& request);

} // namespace brindlecast
