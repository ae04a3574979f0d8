#include "engine_state.hpp"

namespace brindlecast {

static constexpr char const* unavailable = "The process manager is unavailable.";

Result<void> EngineState::insert(const std::string& job_id, std::shared_ptr<ChildProcess> process)
{
    std::lock_guard lock(m_mutex);
    if (m_closing)
        return failure(unavailable);
    m_processes.insert_or_assign(job_id, std::move(process));
    return {};
}

bool EngineState::remove(const std::string& job_id, const ChildProcess& process)
{
    std::lock_guard lock(m_mutex);
    auto entry = m_processes.find(job_id);
    if (entry == m_processes.end() || entry->second.get() != &process)
        return false;
    m_processes.erase(entry);
    return true;
}

Result<void> EngineState::cancel(const std::string& job_id)
{
    std::lock_guard lock(m_mutex);
    auto entry = m_processes.find(job_id);
    if (entry == m_processes.end())
        return failure("This job is no longer running.");
    if (auto killed = entry->second->kill(); !killed)
        return failure("The job could not be cancelled: " + killed.error());
    return {};
}

void EngineState::shutdown()
{
    std::lock_guard lock(m_mutex);
    m_closing = true;
    for (auto& [job_id, process] : m_processes)
        (void)process->kill();
}

std::size_t EngineState::running() const
{
    std::lock_guard lock(m_mutex);
    return m_processes.size();
}

} // namespace brindlecast
