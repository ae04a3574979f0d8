#pragma once

// The job table: job id -> the job's entry, which lives from the job's start to its end and
// holds the FFmpeg of whichever pass runs. One lock guards the table; it is held for a single
// entry, attach, detach or lookup-and-signal, never while FFmpeg runs or is waited for.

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

class JobEntry;

class EngineState {
public:
    // Enters a job for as long as the returned entry lives. An entry already under that id
    // is replaced: its own job goes on, but no longer answers to the id, and ends as
    // cancelled once its running FFmpeg has ended. Fails with "The process manager is
    // unavailable." once closing.
    Result<JobEntry> enter(const std::string& job_id);

    // Each fails with "This job is no longer running." for an id with no entry.
    // cancel: kills the running FFmpeg and lets no further pass start; the job then ends
    // through its failure path.
    Result<void> cancel(const std::string& job_id);
    // pause / resume: stops or continues the running FFmpeg; a pass that starts while the
    // job is paused starts stopped. Pausing a paused job, or resuming a running one, is no error.
    Result<void> pause(const std::string& job_id);
    Result<void> resume(const std::string& job_id);

    // The application is closing: kills every job's FFmpeg and refuses new jobs and passes.
    void shutdown();

    // How many jobs are entered.
    std::size_t running() const;

    // The part files that this program's jobs are writing.
    PartJournal& part_journal() { return m_part_journal; }

    // The folders that this program's jobs write into.
    OutputFolders& output_folders() { return m_output_folders; }

private:
    friend class JobEntry;
    struct Slot {
        std::shared_ptr<ChildProcess> process; // the running pass's FFmpeg; empty between passes
        bool paused = false;
        bool cancelled = false;
    };

    Result<std::shared_ptr<Slot>> find(const std::string& job_id) const; // with m_mutex held
    Result<void> hold(const std::string& job_id, bool paused);
    bool is_current(const std::string& job_id, const Slot& slot) const;   // with m_mutex held

    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Slot>> m_jobs;
    bool m_closing = false;
    PartJournal m_part_journal; // not guarded by m_mutex: it has its own lock
    OutputFolders m_output_folders; // likewise
};

// A job's place in the table; leaving it (destruction) removes the entry unless it was
// replaced. Owned by the job's own thread.
class JobEntry {
public:
    JobEntry(JobEntry&&) noexcept;
    JobEntry& operator=(JobEntry&&) = delete;
    JobEntry(const JobEntry&) = delete;
    ~JobEntry();

    // Makes a started FFmpeg the job's running one, stopped at once while the job is paused.
    // Refused with "The conversion process was cancelled." when the job was cancelled or
    // replaced, and with "The process manager is unavailable." once the application is
    // closing; the caller then still owns the process and must end it.
    Result<void> attach(std::shared_ptr<ChildProcess> process);

    // The running FFmpeg's output has ended: the entry lets it go. False when the job was
    // replaced meanwhile, so that its result is no longer wanted.
    bool detach();

    // Whether cancel() reached the job, or the application is closing.
    bool stopped() const;

private:
    friend class EngineState;
    JobEntry(EngineState& table, std::string job_id, std::shared_ptr<EngineState::Slot> slot);

    EngineState* m_table;
    std::string m_job_id;
    std::shared_ptr<EngineState::Slot> m_slot; // empty once moved from
};

} // namespace brindlecast
