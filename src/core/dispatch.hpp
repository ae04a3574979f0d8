#pragma once

// The command dispatcher: the one function through which every page call reaches the
// core. The window, the bridge tool and the tests all serve it with their own transport.

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brindlecast {

class EngineState;

// Answers one call, exactly once. May be called from any thread.
class ReplyHandle {
public:
    virtual ~ReplyHandle() = default;
    virtual void resolve(std::string json_value) = 0; // the success value as JSON text
    virtual void reject(std::string error_text) = 0;  // the bare error text
};

// Delivers an application-wide event to every listener of the page. Called from job threads.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// The worker threads, one per run_pipeline or collect_media call. start() may be called from
// any thread; finished threads are joined by later start() calls. join_all() returns once
// every thread started before or during it has ended, also when several threads call it.
// `work` must answer its own call; an exception escaping it is swallowed, not rethrown.
class JobThreads {
public:
    ~JobThreads(); // joins
    void start(std::move_only_function<void()> work);
    void join_all();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    void join(std::vector<Worker> taken); // joins outside the lock, then counts them off

    std::mutex m_mutex;
    std::condition_variable m_joined;
    std::vector<Worker> m_threads;
    std::size_t m_joining = 0; // threads taken out of m_threads and being joined right now
};

// The threads that answer the short tool questions (engine_info, probe_media, thumbnail): at
// most `limit` at once, by default one per core. A task waiting to begin goes before every
// task of a lower priority, and after those of its own posted before it. An urgent task
// finding every thread busy runs at once on one more thread kept for urgent tasks alone.
// post() may be called from any thread. drain() returns once every task posted before or
// during it has ended. stop() drops the tasks not yet begun (each dropped call answers for
// itself) and waits for the others; later tasks are dropped at once. The destructor stops.
class ToolQueue {
public:
    enum class Priority { Urgent, Normal, Low };

    explicit ToolQueue(std::size_t limit = cores());
    ~ToolQueue();
    ToolQueue(const ToolQueue&) = delete;
    ToolQueue& operator=(const ToolQueue&) = delete;

    void post(std::move_only_function<void()> task, Priority priority = Priority::Normal);
    void drain();
    void stop();

    static std::size_t cores(); // usable_cores()

private:
    using Task = std::move_only_function<void()>;
    static constexpr std::size_t priorities = 3;

    void serve(bool reserve); // the reserve thread takes urgent tasks only
    std::size_t queued() const;
    Task take_next();
    bool idle() const;

    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_idle;
    std::array<std::deque<Task>, priorities> m_tasks; // by priority, highest first
    std::vector<std::thread> m_threads;
    std::thread m_reserve; // started when an urgent task first finds every thread busy
    const std::size_t m_limit;
    std::size_t m_busy = 0;         // threads of m_threads running a task
    std::size_t m_reserve_busy = 0; // 1 while the reserve thread runs one
    bool m_stopping = false;
};

struct CoreContext {
    EventSink& events;
    std::shared_ptr<EngineState> jobs;
    JobThreads& workers;
    ToolQueue& tools;
};

struct PageCall {
    std::string command;
    nlohmann::json args; // an object; keys a command does not read are ignored
    std::unique_ptr<ReplyHandle> reply;
};

// Takes the call when its name is one of the core's commands (exact, case-sensitive) and
// then answers it exactly once: cancel_job, pause_job, resume_job and every argument error
// before returning, engine_info, probe_media and thumbnail later from context.tools
// (engine_info before the probes waiting there, thumbnails after them), run_pipeline and
// collect_media later from their own worker threads; so replies may come in another order
// than the calls.
// Returns false, leaving the call untouched, for any other name; the caller then rejects it
// with command_not_found(). Never waits for a tool run.
bool dispatch(PageCall& call, CoreContext& context);

// Starts finding out what engine_info will answer, on a worker of context.workers at a
// lower priority, so that the page's first engine_info finds the answer ready or under way.
void prepare_engine_info(CoreContext& context);

std::string command_not_found(std::string_view name); // "Command <name> not found"

} // namespace brindlecast
