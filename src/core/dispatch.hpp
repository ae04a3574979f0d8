#pragma once

// The command dispatcher: the one function through which every page call reaches the
// core. The window, the bridge tool and the tests all serve it with their own transport.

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

// The threads that run conversions; join_all() waits for every one started so far.
class JobThreads {
public:
    ~JobThreads(); // joins
    void start(std::function<void()> work);
    void join_all();

private:
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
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

// Takes the call when its name is one of the four commands (exact, case-sensitive) and
// then answers it exactly once: engine_info, probe_media and cancel_job before returning,
// run_pipeline later from its own worker thread. Returns false, leaving the call
// untouched, for any other name; the caller then rejects it with command_not_found().
bool dispatch(PageCall& call, CoreContext& context);

std::string command_not_found(std::string_view name); // "Command <name> not found"

} // namespace brindlecast
