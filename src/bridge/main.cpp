// brindlecast-bridge: the command dispatcher over standard input and output (Contract A).
// One request per line in, dispatched as it is read; replies (in the order they are ready,
// paired with their calls by id) and events out, one JSON object per line, each written
// whole under one lock and flushed at once.

#include "dispatch.hpp"
#include "jobs/engine_state.hpp"
#include "jobs/part_journal.hpp"
#include "records.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace brindlecast;

// Standard output, shared by the main thread, the job threads and the signal thread.
class LineWriter {
public:
    void write(std::string line)
    {
        line += '\n';
        std::lock_guard lock(m_mutex);
        write_all(line);
    }

    // Ends the process without another line getting out half-written.
    [[noreturn]] void exit_locked(int status)
    {
        m_mutex.lock();
        ::_exit(status);
    }

private:
    static void write_all(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return; // The reader is gone (SIGPIPE is ignored): nothing left to tell.
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    std::mutex m_mutex;
};

std::string reply_line(const nlohmann::json& id, std::string_view field, std::string_view value_json)
{
    std::string id_json = id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "{\"id\":" + id_json + ",\"" + std::string(field) + "\":" + std::string(value_json) + "}";
}

class LineReply final : public ReplyHandle {
public:
    LineReply(LineWriter& out, nlohmann::json id)
        : m_out(out)
        , m_id(std::move(id))
    {
    }
    void resolve(std::string json_value) override { m_out.write(reply_line(m_id, "ok", json_value)); }
    void reject(std::string error_text) override { m_out.write(reply_line(m_id, "err", to_json_string(error_text))); }

private:
    LineWriter& m_out;
    nlohmann::json m_id;
};

class LineEvents final : public EventSink {
public:
    explicit LineEvents(LineWriter& out)
        : m_out(out)
    {
    }
    void emit(std::string_view event, std::string payload_json) override
    {
        m_out.write("{\"event\":" + to_json_string(event) + ",\"payload\":" + payload_json + "}");
    }

private:
    LineWriter& m_out;
};

// A request line made into a call, or the short reason why it is none.
struct ParsedLine {
    nlohmann::json id; // null unless the line is an object with an "id"
    std::optional<PageCall> call;
    std::string problem;
};

ParsedLine parse_line(const std::string& line)
{
    ParsedLine parsed;
    // nlohmann's parser takes a NUL byte for the end of input; here it is just a bad line.
    auto request = line.find('\0') == std::string::npos ? nlohmann::json::parse(line, nullptr, false)
                                                          : nlohmann::json(nlohmann::json::value_t::discarded);
    if (request.is_discarded()) {
        parsed.problem = "The line is not valid JSON.";
        return parsed;
    }
    if (!request.is_object()) {
        parsed.problem = "The request is not a JSON object.";
        return parsed;
    }
    if (auto id = request.find("id"); id != request.end())
        parsed.id = *id;
    auto command = request.find("cmd");
    if (command == request.end() || !command->is_string()) {
        parsed.problem = "The request has no string \"cmd\".";
        return parsed;
    }
    nlohmann::json args = nlohmann::json::object();
    if (auto given = request.find("args"); given != request.end()) {
        if (!given->is_object()) {
            parsed.problem = "The request's \"args\" is not a JSON object.";
            return parsed;
        }
        args = std::move(*given);
    }
    parsed.call = PageCall { command->get<std::string>(), std::move(args), nullptr };
    return parsed;
}

// SIGTERM and SIGINT are blocked in every thread and taken here: running jobs are stopped
// (their FFmpeg killed, partial outputs deleted, calls answered), then the tool exits with
// 128 + the signal. The normal end comes through here too, as the `finished` signal that the
// main thread raises: a SIGTERM or SIGINT sent before it is still pending then, and the
// lower-numbered standard signal is always taken first, so it decides the status.
void serve_signals(sigset_t signals, int finished, CoreContext& context, LineWriter& out, std::atomic<int>& stopping)
{
    int signal_number = 0;
    while (sigwait(&signals, &signal_number) != 0) { }
    if (signal_number == finished)
        out.exit_locked(0);
    stopping.store(signal_number);
    context.jobs->shutdown();
    context.workers.join_all();
    out.exit_locked(128 + signal_number);
}

} // namespace

int main()
{
    // Before any thread exists, so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    const int finished = SIGRTMIN;
    sigaddset(&signals, finished);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    sweep_abandoned_parts();

    static LineWriter out; // static: outlives the threads when the process exits
    static LineEvents events(out);
    static JobThreads workers;
    static ToolQueue tools;
    static CoreContext context { events, std::make_shared<EngineState>(), workers, tools };
    static std::atomic<int> stopping = 0;
    std::thread(serve_signals, signals, finished, std::ref(context), std::ref(out), std::ref(stopping)).detach();

    try {
        std::ios::sync_with_stdio(false);
        std::string line;
        while (stopping.load() == 0 && std::getline(std::cin, line)) {
            ParsedLine parsed = parse_line(line);
            if (!parsed.call) {
                out.write(reply_line(parsed.id, "err", to_json_string(parsed.problem)));
                continue;
            }
            PageCall& call = *parsed.call;
            call.reply = std::make_unique<LineReply>(out, parsed.id);
            if (!dispatch(call, context))
                call.reply->reject(command_not_found(call.command));
        }
        // Every request is dispatched as it is read; the end of input waits for every reply.
        tools.drain();
        workers.join_all();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "brindlecast-bridge: %s\n", error.what());
        out.exit_locked(1);
    }
    // Every call is answered: let the signal thread end the process (see serve_signals).
    ::kill(::getpid(), finished);
    for (;;)
        pause();
}
