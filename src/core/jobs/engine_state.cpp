/*
 * Lets other threads cancel or pause a job while its own thread runs the FFmpeg passes. enter puts
 * a fresh slot into the table and returns a JobEntry sharing it; attach and detach place each
 * pass's process there for cancel, pause and shutdown to signal. Flags in the slot carry a request
 * over to the next attach. A JobEntry points back at its EngineState, which must outlive it.
 */
#include "engine_state.hpp"

namespace brindlecast {

static constexpr char const* unavailable = "The process manager is unavailable.";
static constexpr char const* not_running = "This job is no longer running.";

Result<JobEntry> EngineState::enter(const std::string& job_id)
{
    std::lock_guard lock(m_mutex);
    if (m_closing)
        return failure(unavailable);
    auto slot = std::make_shared<Slot>();
    m_jobs.insert_or_assign(job_id, slot);
    // m_mutex is still held here and is not recursive. An entry moved from on the way out has an
    // empty slot, so its destructor returns before locking instead of deadlocking.
    return JobEntry(*this, job_id, std::move(slot));
}

Result<std::shared_ptr<EngineState::Slot>> EngineState::find(const std::string& job_id) const
{
    auto entry = m_jobs.find(job_id);
    if (entry == m_jobs.end())
        return failure(not_running);
    return entry->second;
}

// Compares slots, not just ids: once a second job enters under the same id, the first one's slot
// no longer matches.
bool EngineState::is_current(const std::string& job_id, const Slot& slot) const
{
    auto entry = m_jobs.find(job_id);
    return entry != m_jobs.end() && entry->second.get() == &slot;
}

Result<void> EngineState::cancel(const std::string& job_id)
{
    std::lock_guard lock(m_mutex);
    auto slot = find(job_id);
    if (!slot)
        return failure(slot.error());
    (*slot)->cancelled = true;
    // The flag is already set, so a job between passes, or one whose kill failed, is still refused
    // at its next attach.
    if (auto& process = (*slot)->process) {
        if (auto killed = process->kill(); !killed)
            return failure("The job could not be cancelled: " + killed.error());
    }
    return {};
}

Result<void> EngineState::pause(const std::string& job_id)
{
    return hold(job_id, true);
}

Result<void> EngineState::resume(const std::string& job_id)
{
    return hold(job_id, false);
}

Result<void> EngineState::hold(const std::string& job_id, bool paused)
{
    std::lock_guard lock(m_mutex);
    auto slot = find(job_id);
    if (!slot)
        return failure(slot.error());
    // Without a process only the flag changes, for attach to act on. A failed signal returns
    // before that, leaving the flag as it was.
    if (auto& process = (*slot)->process) {
        if (auto signalled = paused ? process->stop() : process->resume(); !signalled)
            return failure(std::string(paused ? "The job could not be paused: " : "The job could not be resumed: ")
                           + signalled.error());
    }
    (*slot)->paused = paused;
    return {};
}

void EngineState::shutdown()
{
    std::lock_guard lock(m_mutex);
    // Set under the lock that attach takes, so no process can be attached once the loop below has
    // run.
    m_closing = true;
    for (auto& [job_id, slot] : m_jobs) {
        if (slot->process)
            (void)slot->process->kill(); // a stopped process ends on SIGKILL too
    }
}

std::size_t EngineState::running() const
{
    std::lock_guard lock(m_mutex);
    return m_jobs.size();
}

// JobEntry

JobEntry::JobEntry(EngineState& table, std::string job_id, std::shared_ptr<EngineState::Slot> slot)
    : m_table(&table)
    , m_job_id(std::move(job_id))
    , m_slot(std::move(slot))
{
}

JobEntry::JobEntry(JobEntry&& other) noexcept
    : m_table(other.m_table)
    , m_job_id(std::move(other.m_job_id))
    , m_slot(std::move(other.m_slot))
{
}

JobEntry::~JobEntry()
{
    if (!m_slot)
        return;
    std::lock_guard lock(m_table->m_mutex);
    if (m_table->is_current(m_job_id, *m_slot))
        m_table->m_jobs.erase(m_job_id);
}

Result<void> JobEntry::attach(std::shared_ptr<ChildProcess> process)
{
    std::lock_guard lock(m_table->m_mutex);
    if (m_table->m_closing)
        return failure(unavailable);
    if (m_slot->cancelled || !m_table->is_current(m_job_id, *m_slot))
        return failure("The conversion process was cancelled.");
    // Stopping the process before it is stored means that a failure leaves the slot empty and the
    // process with the caller.
    if (m_slot->paused) {
        if (auto stopped = process->stop(); !stopped)
            return failure("The job could not be paused: " + stopped.error());
    }
    m_slot->process = std::move(process);
    return {};
}

bool JobEntry::detach()
{
    std::lock_guard lock(m_table->m_mutex);
    m_slot->process.reset();
    // Cancelling alone does not make this false; stopped() reports that.
    return m_table->is_current(m_job_id, *m_slot);
}

bool JobEntry::stopped() const
{
    std::lock_guard lock(m_table->m_mutex);
    return m_slot->cancelled || m_table->m_closing;
}

} // namespace brindlecast
