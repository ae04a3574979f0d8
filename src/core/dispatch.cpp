// The command dispatcher: one table row per command, matched byte for byte.

#include "dispatch.hpp"

#include "engine/engine_info.hpp"
#include "engine/media_probe.hpp"
#include "engine/thumbnail.hpp"
#include "jobs/execution.hpp"
#include "media_files.hpp"
#include "records.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace brindlecast {

// JobThreads

JobThreads::~JobThreads() { join_all(); }

void JobThreads::start(std::move_only_function<void()> work)
{
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto run = [work = std::move(work), finished]() mutable {
        try {
            work();
        } catch (...) {
            // The call's reply handle answers for itself when it is dropped unanswered.
        }
        finished->store(true);
    };

    std::vector<Worker> done;
    {
        std::lock_guard lock(m_mutex);
        // Threads that have ended are joined here, so a long session does not pile them up.
        auto still_running = std::partition(m_threads.begin(), m_threads.end(),
            [](const Worker& worker) { return !worker.finished->load(); });
        std::move(still_running, m_threads.end(), std::back_inserter(done));
        m_threads.erase(still_running, m_threads.end());
        m_joining += done.size();
        try {
            m_threads.push_back({ std::thread(std::move(run)), finished });
        } catch (const std::system_error&) {
            // No thread to be had: run the work here rather than leave its call unanswered.
            m_mutex.unlock();
            run();
            m_mutex.lock();
        }
    }
    join(std::move(done));
}

void JobThreads::join(std::vector<Worker> taken)
{
    for (auto& worker : taken)
        worker.thread.join();
    std::lock_guard lock(m_mutex);
    m_joining -= taken.size();
    m_joined.notify_all();
}

void JobThreads::join_all()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!m_threads.empty()) {
            std::vector<Worker> taken = std::move(m_threads);
            m_threads.clear();
            m_joining += taken.size();
            lock.unlock();
            join(std::move(taken));
            lock.lock();
        } else if (m_joining == 0) {
            return;
        } else {
            m_joined.wait(lock); // another caller is still joining some of them
        }
    }
}

// ToolQueue

std::size_t ToolQueue::cores()
{
    return usable_cores();
}

ToolQueue::ToolQueue(std::size_t limit)
    : m_limit(std::max<std::size_t>(limit, 1))
{
}

ToolQueue::~ToolQueue() { stop(); }

void ToolQueue::post(Task task, Priority priority)
{
    std::unique_lock lock(m_mutex);
    if (m_stopping)
        return; // the task is dropped as it leaves this scope, outside the lock
    auto& tasks = m_tasks[static_cast<std::size_t>(priority)];
    tasks.push_back(std::move(task));
    std::size_t idle = m_threads.size() - m_busy;
    // A new thread only when every one is busy; they stay until stop().
    if (queued() > idle && m_threads.size() < m_limit) {
        try {
            m_threads.emplace_back([this] { serve(false); });
        } catch (const std::system_error&) {
            if (m_threads.empty()) {
                // No thread to be had: answer here rather than leave the call unanswered.
                auto taken = take_next();
                lock.unlock();
                taken();
                return;
            }
        }
    } else if (priority == Priority::Urgent && tasks.size() > idle && !m_reserve.joinable()) {
        // Every thread is taken: an urgent task runs beside them rather than after them. It
        // waits for a thread if none can be had.
        try {
            m_reserve = std::thread([this] { serve(true); });
        } catch (const std::system_error&) {
        }
    }
    // All: the reserve thread takes only urgent tasks, so one woken alone might leave a task.
    m_work.notify_all();
}

std::size_t ToolQueue::queued() const
{
    std::size_t count = 0;
    for (const auto& tasks : m_tasks)
        count += tasks.size();
    return count;
}

ToolQueue::Task ToolQueue::take_next()
{
    for (auto& tasks : m_tasks) {
        if (!tasks.empty()) {
            Task task = std::move(tasks.front());
            tasks.pop_front();
            return task;
        }
    }
    return nullptr;
}

void ToolQueue::serve(bool reserve)
{
    auto& urgent = m_tasks[static_cast<std::size_t>(Priority::Urgent)];
    auto has_work = [&] { return reserve ? !urgent.empty() : queued() > 0; };
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [&] { return m_stopping || has_work(); });
        if (!has_work())
            return;
        auto task = take_next();
        (reserve ? m_reserve_busy : m_busy) += 1;
        lock.unlock();
        try {
            task();
        } catch (...) {
            // The call's reply handle answers for itself when it is dropped unanswered.
        }
        task = nullptr;
        lock.lock();
        (reserve ? m_reserve_busy : m_busy) -= 1;
        if (idle())
            m_idle.notify_all();
    }
}

bool ToolQueue::idle() const { return m_busy == 0 && m_reserve_busy == 0 && queued() == 0; }

void ToolQueue::drain()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [&] { return idle(); });
}

void ToolQueue::stop()
{
    std::array<std::deque<Task>, priorities> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        dropped = std::move(m_tasks);
        for (auto& tasks : m_tasks)
            tasks.clear();
        threads = std::move(m_threads);
        m_threads.clear();
        if (m_reserve.joinable())
            threads.push_back(std::move(m_reserve));
    }
    m_work.notify_all();
    for (auto& tasks : dropped)
        tasks.clear();
    for (auto& thread : threads)
        thread.join();
}

// Dispatch

namespace {

// How far below the window the engine check made at launch runs (0 to 19; higher is lower).
constexpr int background_niceness = 10;

// Makes "answered exactly once" hold whatever a row does: a second answer is dropped, and
// a call dropped without an answer (a thrown exception, a lost task) is rejected.
class OnceReply final : public ReplyHandle {
public:
    explicit OnceReply(std::unique_ptr<ReplyHandle> inner)
        : m_inner(std::move(inner))
    {
    }
    ~OnceReply() override
    {
        try {
            reject("The command ended without a reply.");
        } catch (...) {
        }
    }
    void resolve(std::string json_value) override
    {
        if (!m_answered.exchange(true))
            m_inner->resolve(std::move(json_value));
    }
    void reject(std::string error_text) override
    {
        if (!m_answered.exchange(true))
            m_inner->reject(std::move(error_text));
    }

private:
    std::unique_ptr<ReplyHandle> m_inner;
    std::atomic<bool> m_answered = false;
};

// Runs a row's work; an exception becomes the call's error instead of leaving the core.
template <class Work>
void guarded(ReplyHandle& reply, Work&& work) noexcept
{
    try {
        work();
    } catch (const std::exception& error) {
        reply.reject(std::string("The command failed unexpectedly: ") + error.what());
    } catch (...) {
        reply.reject("The command failed unexpectedly.");
    }
}

template <class T>
void answer(ReplyHandle& reply, const Result<T>& result)
{
    if (result)
        reply.resolve(to_json(*result));
    else
        reply.reject(result.error());
}

// The page's engine card waits for this one: it goes before every probe and picture.
void engine_info_command(PageCall& call, CoreContext& context)
{
    context.tools.post([reply = std::move(call.reply)] { guarded(*reply, [&] { answer(*reply, engine_info()); }); },
        ToolQueue::Priority::Urgent);
}

void probe_media_command(PageCall& call, CoreContext& context)
{
    auto path = read_text_argument(call.args, "path", "probe_media");
    if (!path)
        return call.reply->reject(path.error());
    context.tools.post([reply = std::move(call.reply), path = std::move(*path)] {
        guarded(*reply, [&] { answer(*reply, inspect_media(path)); });
    });
}

// A picture costs more than a probe and matters less: it waits for the probes asked before it.
void thumbnail_command(PageCall& call, CoreContext& context)
{
    auto path = read_text_argument(call.args, "path", "thumbnail");
    if (!path)
        return call.reply->reject(path.error());
    context.tools.post(
        [reply = std::move(call.reply), path = std::move(*path)] {
            guarded(*reply, [&] { answer(*reply, make_thumbnail(path)); });
        },
        ToolQueue::Priority::Low);
}

// The job runs on its own worker thread, which keeps a reference to the job table for as long
// as the job lasts, and answers from there once the job has ended.
void run_pipeline_command(PageCall& call, CoreContext& context)
{
    context.workers.start([reply = std::move(call.reply), args = std::move(call.args), &events = context.events,
                              jobs = context.jobs] {
        guarded(*reply, [&] {
            auto request = read_request_argument(args, "run_pipeline");
            if (!request)
                return reply->reject(request.error());
            auto written = execute_pipeline(events, *jobs, *request);
            if (written)
                reply->resolve(to_json_string(*written));
            else
                reply->reject(written.error());
        });
    });
}

// A dropped folder may hold a large tree: scan it on a worker, away from the window's loop.
void collect_media_command(PageCall& call, CoreContext& context)
{
    context.workers.start([reply = std::move(call.reply), args = std::move(call.args)] {
        guarded(*reply, [&] {
            auto paths = read_text_list_argument(args, "paths", "collect_media");
            if (!paths)
                return reply->reject(paths.error());
            answer(*reply, collect_media(*paths));
        });
    });
}

// Acts on a running job at once, by its "jobId", and answers null.
template <Result<void> (*act)(EngineState&, const std::string&)>
void job_command(PageCall& call, CoreContext& context)
{
    auto job_id = read_text_argument(call.args, "jobId", call.command);
    if (!job_id)
        return call.reply->reject(job_id.error());
    if (auto done = act(*context.jobs, *job_id); !done)
        return call.reply->reject(done.error());
    call.reply->resolve("null");
}

// A row runs the command to its end and answers, or moves the call into context.tools or
// context.workers (run_pipeline, collect_media) and answers from there, inside its own guarded(...).
struct Command {
    std::string_view name;
    void (*run)(PageCall&, CoreContext&);
};

constexpr Command commands[] = {
    { "engine_info", engine_info_command },
    { "probe_media", probe_media_command },
    { "thumbnail", thumbnail_command },
    { "run_pipeline", run_pipeline_command },
    { "cancel_job", job_command<cancel_job> },
    { "pause_job", job_command<pause_job> },
    { "resume_job", job_command<resume_job> },
    { "collect_media", collect_media_command },
};

} // namespace

bool dispatch(PageCall& call, CoreContext& context)
{
    auto command = std::ranges::find(commands, std::string_view(call.command), &Command::name);
    if (command == std::end(commands))
        return false;
    call.reply = std::make_unique<OnceReply>(std::move(call.reply));
    guarded(*call.reply, [&] { command->run(call, context); });
    return true;
}

void prepare_engine_info(CoreContext& context)
{
    // A thread of its own at a lower priority, which the tool runs it starts (the hardware
    // test encodes among them) inherit: they take what the starting window leaves over, so
    // the page is not drawn later for them. What the tools say is remembered (see
    // ask_tool()); the answer itself is not needed here.
    context.workers.start([] {
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), background_niceness);
        (void)engine_info();
    });
}

std::string command_not_found(std::string_view name)
{
    return "Command " + std::string(name) + " not found";
}

} // namespace brindlecast
