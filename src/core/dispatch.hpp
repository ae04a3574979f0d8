#pragma once

// The command dispatcher: the one function through which every page call reaches the
// core. The window, the bridge tool and the tests all serve it with their own transport.

#include <atomic>
#include <condition_variable>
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

struct CoreContext {
    EventSink& events;
    std::shared_ptr<EngineState> jobs;
    JobThreads& workers;
};

struct PageCall {
    std::string command;
    nlohmann::json args; // an object; keys a command does not read are ignored
    std::unique_ptr<ReplyHandle> reply;
};

// Takes the call when its name is one of the core's commands (exact, case-sensitive) and
// then answers it exactly once: engine_info, probe_media and cancel_job before returning,
// run_pipeline and collect_media later from their own worker threads. Returns false, leaving the call
// untouched, for any other name; the caller then rejects it with command_not_found().
bool dispatch(PageCall& call, CoreContext& context);

std::string command_not_found(std::string_view name); // "Command <name> not found"

} // namespace brindlecast
