#pragma once

// The part files that conversions are writing, kept on disk in the state folder so that the
// next start of the program can delete what an abrupt end (a crash, SIGKILL, power loss)
// left behind. Each running program keeps its own journal under a lock that it holds while
// alive, so a start never touches the part files of a program that is still converting.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>

namespace brindlecast {

// "$XDG_STATE_HOME/org.brindlecast.desktop", or "~/.local/state/org.brindlecast.desktop"
// when XDG_STATE_HOME is unset or not absolute; none without a home folder either.
std::optional<std::filesystem::path> state_folder();

// Lower-case letters and digits from the system's random source.
std::string random_tag(std::size_t length);

// Deletes the part files named in the journals (in the state folder) of programs that have
// ended, each only while it is still the file that was recorded (same path and file, created
// no later than its entry), then those journals. Best effort: whatever cannot be read is
// left alone. Called as the program starts.
void sweep_abandoned_parts();

class PartJournal {
public:
    PartJournal() = default;
    ~PartJournal(); // a program that ends normally leaves no journal
    PartJournal(const PartJournal&) = delete;
    PartJournal& operator=(const PartJournal&) = delete;

    // Takes the name for one job of this program: false when another of its jobs holds it.
    // Jobs aimed at the same output pick part names side by side; this keeps them apart
    // before either file exists. forget() gives the name back.
    bool reserve(const std::filesystem::path& part);
    // Records the file now at `part` (an existing regular file that the caller created) and
    // saves the journal; false when there is no such file yet. A journal that cannot be
    // saved costs only the clean-up after a crash, never the conversion.
    bool record(const std::filesystem::path& part);
    // The part file is gone or published.
    void forget(const std::filesystem::path& part);

private:
    struct Entry {
        dev_t device;
        ino_t inode;
        std::int64_t recorded_ns; // wall-clock time of the entry
    };

    void save();
    bool hold_lock(const std::filesystem::path& folder);
    void release();

    std::mutex m_mutex; // guards everything below and the journal's files
    std::map<std::filesystem::path, Entry> m_entries;
    std::set<std::filesystem::path> m_reserved;
    std::filesystem::path m_lock_path; // empty while no journal is kept
    int m_lock_fd = -1;
};

} // namespace brindlecast
