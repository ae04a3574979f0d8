#pragma once

// The job table: job id -> the running FFmpeg process, behind one lock that is held for a
// single insert, removal or lookup-and-kill, never while FFmpeg runs or is waited for.

#include "../process.hpp"
#include "../result.hpp"
#include "output_folders.hpp"
#include "part_journal.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace brindlecast {

class EngineState {
public:
    // Registers a started FFmpeg; an entry already under that id is replaced (its own job
    // still waits for it). Fails with "The process manager is unavailable." once closing.
    Result<void> insert(const std::string& job_id, std::shared_ptr<ChildProcess> process);

    // Removes the entry if it still holds this process; false when it was replaced or is gone.
    bool remove(const std::string& job_id, const ChildProcess& process);

    // Sends the job's FFmpeg the forced kill; the entry stays until its job removes it.
    Result<void> cancel(const std::string& job_id);

    // The application is closing: kills every registered FFmpeg and refuses new ones.
    void shutdown();

    // How many FFmpeg processes are registered.
    std::size_t running() const;

    // The part files that this program's jobs are writing.
    PartJournal& part_journal() { return m_part_journal; }

    // The folders that this program's jobs write into.
    OutputFolders& output_folders() { return m_output_folders; }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<ChildProcess>> m_processes;
    bool m_closing = false;
    PartJournal m_part_journal; // not guarded by m_mutex: it has its own lock
    OutputFolders m_output_folders; // likewise
};

} // namespace brindlecast
