/*
 * Creates a job's output folders one level at a time and takes back the unused ones. claim() puts
 * the folders it made in m_created and the job's own folder in m_claimed; release() drops one
 * claim, then either forgets the created folders along that path or passes it to remove_unused().
 * Both hold m_mutex throughout, and remove_unused() relies on its caller holding it.
 */
#include "output_folders.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace brindlecast {

namespace fs = std::filesystem;

namespace {

constexpr char const* not_created = "The output folder could not be created.";

enum class Entry { Missing, Folder, Other };

// What stands at the path, links not followed.
Entry entry_at(const fs::path& path)
{
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0)
        return errno == ENOENT ? Entry::Missing : Entry::Other;
    return S_ISDIR(status.st_mode) ? Entry::Folder : Entry::Other;
}

// Whether `path` is `folder` or lies below it, compared name by name.
bool within(const fs::path& path, const fs::path& folder)
{
    // The names of `folder` must run out first: /a/b/c is within /a/b, but /a/bc is not.
    return std::ranges::mismatch(folder, path).in1 == folder.end();
}

} // namespace

Result<void> OutputFolders::claim(const fs::path& folder, bool make)
{
    std::lock_guard lock(m_mutex);
    if (make) {
        std::vector<fs::path> missing;
        fs::path existing = folder;
        Entry entry;
        while ((entry = entry_at(existing)) == Entry::Missing && existing.has_relative_path()) {
            missing.push_back(existing);
            existing = existing.parent_path();
        }
        if (entry != Entry::Folder)
            return failure(not_created);
        std::vector<fs::path> made;
        for (auto path = missing.rbegin(); path != missing.rend(); ++path) {
            // Another program may make the folder after the check above. It is then used but left
            // out of `made`, so neither the undo below nor a later release() removes it.
            if (::mkdir(path->c_str(), 0777) == 0)
                made.push_back(*path);
            else if (errno != EEXIST || entry_at(*path) != Entry::Folder) {
                for (auto undo = made.rbegin(); undo != made.rend(); ++undo)
                    ::rmdir(undo->c_str());
                return failure(not_created);
            }
        }
        m_created.insert(made.begin(), made.end());
    }
    m_claimed.insert(folder);
    return {};
}

void OutputFolders::release(const fs::path& folder, bool finished)
{
    std::lock_guard lock(m_mutex);
    // Erasing by iterator drops a single claim; erasing by value would also drop those of other
    // jobs on the same folder.
    if (auto claim = m_claimed.find(folder); claim != m_claimed.end())
        m_claimed.erase(claim);
    if (finished) {
        for (fs::path path = folder; path.has_relative_path(); path = path.parent_path())
            m_created.erase(path);
        return;
    }
    remove_unused(folder);
}

// rmdir removes only an empty folder: whatever anyone put there keeps it.
void OutputFolders::remove_unused(fs::path folder)
{
    while (m_created.contains(folder)) {
        bool in_use = std::ranges::any_of(m_claimed, [&](const fs::path& claimed) { return within(claimed, folder); });
        if (in_use)
            return;
        // Forgotten before rmdir, so a folder that turns out not to be empty is not tried again.
        m_created.erase(folder);
        if (::rmdir(folder.c_str()) != 0)
            return;
        folder = folder.parent_path();
    }
}

} // namespace brindlecast
