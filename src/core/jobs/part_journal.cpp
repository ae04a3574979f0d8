#include "part_journal.hpp"

#include "../process.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace brindlecast {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view lock_suffix = ".lock";
constexpr std::string_view journal_suffix = ".journal";
constexpr std::string_view temporary_suffix = ".journal.tmp";

std::int64_t now_ns()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

fs::path beside(const fs::path& lock, std::string_view suffix)
{
    std::string name = lock.native();
    name.resize(name.size() - lock_suffix.size());
    return name + std::string(suffix);
}

// Whether the descriptor's file is still the one at `path`: a lock taken on a file that its
// owner has just removed or that a sweep removed guards nothing.
bool still_linked(int fd, const fs::path& path)
{
    struct stat held, linked;
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &linked) == 0 && held.st_dev == linked.st_dev
        && held.st_ino == linked.st_ino;
}

void sync_folder(const fs::path& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// Written whole under a temporary name, flushed, then renamed over the journal, so that a
// reader finds the old journal or the new one, never a mix.
void write_atomically(const fs::path& target, const fs::path& temporary, std::string_view text)
{
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    bool written = write_all(fd, text) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (written && ::rename(temporary.c_str(), target.c_str()) == 0)
        sync_folder(target.parent_path());
    else
        ::unlink(temporary.c_str());
}

std::string read_all(const fs::path& path)
{
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0)
            text.append(buffer, static_cast<std::size_t>(count));
        else if (count == 0 || errno != EINTR)
            break;
    }
    ::close(fd);
    return text;
}

template <class Number>
bool read_number(std::string_view& text, Number& number)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end == text.data() + text.size() || *end != ' ')
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    return true;
}

// One entry: "<device> <inode> <recorded ns> <path>"; the path may hold any byte but NUL.
void delete_if_still_recorded(std::string_view entry)
{
    std::uint64_t device = 0, inode = 0;
    std::int64_t recorded_ns = 0;
    if (!read_number(entry, device) || !read_number(entry, inode) || !read_number(entry, recorded_ns) || entry.empty())
        return;
    std::string path(entry);
    struct statx status {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &status) != 0)
        return;
    bool same_file = S_ISREG(status.stx_mode) && makedev(status.stx_dev_major, status.stx_dev_minor) == device
        && status.stx_ino == inode;
    // A file made at that path after the entry (inode numbers are reused) is someone else's;
    // where the file system keeps no creation time, the file's identity has to do.
    std::int64_t created_ns = std::int64_t(status.stx_btime.tv_sec) * 1000000000 + status.stx_btime.tv_nsec;
    bool created_in_time = !(status.stx_mask & STATX_BTIME) || created_ns <= recorded_ns;
    if (same_file && created_in_time)
        ::unlink(path.c_str());
}

void sweep_journal_of(const fs::path& lock)
{
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    // A lock that cannot be had belongs to a program that is still running.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_linked(fd, lock)) {
        std::string text = read_all(beside(lock, journal_suffix));
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = std::min(text.find('\0', start), text.size());
            delete_if_still_recorded(std::string_view(text).substr(start, end - start));
            start = end + 1;
        }
        ::unlink(beside(lock, journal_suffix).c_str());
        ::unlink(beside(lock, temporary_suffix).c_str());
        ::unlink(lock.c_str());
    }
    ::close(fd);
}

} // namespace

std::optional<fs::path> state_folder()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    fs::path base;
    if (state && state[0] == '/')
        base = state;
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        base = fs::path(home) / ".local" / "state";
    else
        return std::nullopt;
    return base / "org.brindlecast.desktop";
}

std::string random_tag(std::size_t length)
{
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string tag;
    for (std::size_t i = 0; i < length; ++i)
        tag += alphabet[pick(source)];
    return tag;
}

void sweep_abandoned_parts()
{
    auto folder = state_folder();
    if (!folder)
        return;
    std::error_code error;
    std::vector<fs::path> locks;
    for (const auto& entry : fs::directory_iterator(*folder, error)) {
        if (entry.path().native().ends_with(lock_suffix))
            locks.push_back(entry.path());
    }
    for (const auto& lock : locks)
        sweep_journal_of(lock);
}

PartJournal::~PartJournal() { release(); }

bool PartJournal::reserve(const fs::path& part)
{
    std::lock_guard lock(m_mutex);
    return m_reserved.insert(part).second;
}

bool PartJournal::record(const fs::path& part)
{
    struct statx status {};
    if (::statx(AT_FDCWD, part.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &status) != 0
        || !S_ISREG(status.stx_mode))
        return false;
    std::lock_guard lock(m_mutex);
    m_entries.insert_or_assign(part, Entry { makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino, now_ns() });
    save();
    return true;
}

void PartJournal::forget(const fs::path& part)
{
    std::lock_guard lock(m_mutex);
    m_reserved.erase(part);
    if (m_entries.erase(part) > 0)
        save();
}

void PartJournal::save()
{
    if (m_entries.empty()) {
        release();
        return;
    }
    auto folder = state_folder();
    if (m_lock_fd < 0 && !(folder && hold_lock(*folder)))
        return;
    std::string text;
    for (const auto& [path, entry] : m_entries) {
        text += std::to_string(entry.device) + ' ' + std::to_string(entry.inode) + ' '
            + std::to_string(entry.recorded_ns) + ' ' + path.native();
        text += '\0';
    }
    write_atomically(beside(m_lock_path, journal_suffix), beside(m_lock_path, temporary_suffix), text);
}

// A lock file of a fresh name, locked for as long as this journal is kept.
bool PartJournal::hold_lock(const fs::path& folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    for (int attempt = 0; attempt < 4; ++attempt) {
        fs::path lock = folder / (random_tag(16) + std::string(lock_suffix));
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            continue;
        // A sweep may take a lock file in the moment before its owner locks it, and remove it.
        if (::flock(fd, LOCK_EX) == 0 && still_linked(fd, lock)) {
            m_lock_path = lock;
            m_lock_fd = fd;
            return true;
        }
        ::close(fd);
    }
    return false;
}

void PartJournal::release()
{
    if (m_lock_fd < 0)
        return;
    ::unlink(beside(m_lock_path, journal_suffix).c_str());
    ::unlink(m_lock_path.c_str());
    ::close(m_lock_fd);
    m_lock_fd = -1;
    m_lock_path.clear();
}

} // namespace brindlecast
