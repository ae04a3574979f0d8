#pragma once

// The folders that running jobs write into. A job may create its output folder (and the
// folders above it); when it then fails, what it created goes again, but never a folder
// that another job of this program is about to write into.

#include "../result.hpp"

#include <filesystem>
#include <mutex>
#include <set>

namespace brindlecast {

class OutputFolders {
public:
    // Notes that a job writes into `folder` (absolute, no link or "." or ".." among the names
    // that may be missing) until it calls release(). With `make`, first creates the folders
    // of that path that do not exist yet, from the nearest existing one down; an entry that
    // is in the way (a file, a link) refuses with "The output folder could not be created.",
    // and so does any failure to create, after which nothing it created is left.
    Result<void> claim(const std::filesystem::path& folder, bool make);

    // The job that claimed `folder` has ended. A finished output keeps its folders; otherwise
    // the folders that jobs created on its path and that are empty and claimed by no other
    // job are removed, deepest first.
    void release(const std::filesystem::path& folder, bool finished);

private:
    void remove_unused(std::filesystem::path folder);

    std::mutex m_mutex; // held while folders are made or removed, so that jobs take turns
    std::multiset<std::filesystem::path> m_claimed;
    std::set<std::filesystem::path> m_created; // made by jobs that have not finished an output in them
};

} // namespace brindlecast
