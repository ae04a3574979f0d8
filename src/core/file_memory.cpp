// File identities: one stat, and the clock tick that tells a settled file from a fresh one.

#include "file_memory.hpp"

#include <ctime>
#include <sys/stat.h>

namespace brindlecast {

namespace {

std::int64_t nanoseconds(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// File times are taken from the coarse clock; a time that has whole seconds only comes from
// a file system that keeps no finer ones, where a change within the same second is invisible.
bool changed_before_this_tick(const timespec& changed)
{
    timespec now {};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
        return false;
    std::int64_t margin = changed.tv_nsec == 0 ? 2000000000 : 0;
    return nanoseconds(changed) + margin < nanoseconds(now);
}

} // namespace

std::optional<FileIdentity> settled_identity(const std::string& path)
{
    struct stat status;
    if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &status) != 0
        || !S_ISREG(status.st_mode) || !changed_before_this_tick(status.st_ctim))
        return std::nullopt;
    return FileIdentity { status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim),
                          nanoseconds(status.st_ctim) };
}

} // namespace brindlecast
