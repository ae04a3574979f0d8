// The probe helpers: a pool of brindlecast-probe processes and the questions put to them.

#include "probe_helpers.hpp"

#include "engine_info.hpp"
#include "helper_protocol.hpp"
#include "locator.hpp"
#include "tool_answers.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <poll.h>

namespace brindlecast {

namespace protocol = helper_protocol;

struct ProbeHelpers::Helper {
    std::unique_ptr<ChildProcess> process;
    FileDescriptor input;
    FileDescriptor output;
    std::string unread; // read from the output but not yet taken as a message

    // The next message, waiting at most until the deadline; nullopt when the helper ends,
    // breaks the protocol or is late.
    std::optional<protocol::Message> read_message(std::chrono::steady_clock::time_point deadline)
    {
        protocol::Message message;
        for (;;) {
            switch (protocol::take_message(unread, message)) {
            case protocol::Taken::Whole: return message;
            case protocol::Taken::Malformed: return std::nullopt;
            case protocol::Taken::Partial: break;
            }
            auto bytes = read_from_pipe(output, deadline);
            if (!bytes || bytes->empty())
                return std::nullopt;
            unread += *bytes;
        }
    }

    // Idle helpers have nothing to say: one that has spoken or closed its output since its
    // last answer has ended or gone wrong.
    bool quiet() const
    {
        pollfd watched { output.get(), POLLIN, 0 };
        return unread.empty() && ::poll(&watched, 1, 0) == 0;
    }
};

// Runs the spawns on one thread that lives as long as the pool, since a child is killed when
// the thread that started it ends.
class ProbeHelpers::Launcher {
public:
    Launcher()
        : m_thread([this] { serve(); })
    {
    }
    ~Launcher()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    Result<std::unique_ptr<ChildProcess>> spawn(const ProcessLaunch& launch)
    {
        std::optional<Result<std::unique_ptr<ChildProcess>>> started;
        std::unique_lock lock(m_mutex);
        m_tasks.emplace_back([&] {
            auto child = ChildProcess::spawn(launch);
            std::lock_guard done(m_mutex);
            started.emplace(std::move(child));
        });
        m_wake.notify_all();
        m_done.wait(lock, [&] { return started.has_value(); });
        return std::move(*started);
    }

private:
    void serve()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty())
                return;
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
            m_done.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done; // a task has run
    std::deque<std::move_only_function<void()>> m_tasks;
    bool m_stopping = false;
    std::thread m_thread; // last: starts once the members it uses exist
};

ProbeHelpers::ProbeHelpers(std::string program, std::size_t size, std::chrono::milliseconds patience)
    : m_program(std::move(program))
    , m_size(std::max<std::size_t>(size, 1))
    , m_patience(patience)
    , m_launcher(std::make_unique<Launcher>())
{
}

ProbeHelpers::~ProbeHelpers()
{
    m_idle.clear();
    m_launcher.reset();
}

std::unique_ptr<ProbeHelpers::Helper> ProbeHelpers::start_helper()
{
    auto process = m_launcher->spawn({ m_program, {}, Stream::Pipe, Stream::Pipe, Stream::Null });
    if (!process)
        return nullptr;
    auto helper = std::make_unique<Helper>();
    helper->input = (*process)->take_stdin();
    helper->output = (*process)->take_stdout();
    helper->process = std::move(*process);
    // A helper that cannot load its libraries ends before it greets.
    auto deadline = std::chrono::steady_clock::now() + m_patience;
    while (helper->unread.size() < protocol::helper_greeting.size()) {
        auto bytes = read_from_pipe(helper->output, deadline);
        if (!bytes || bytes->empty())
            return nullptr;
        helper->unread += *bytes;
    }
    if (!helper->unread.starts_with(protocol::helper_greeting))
        return nullptr;
    helper->unread.erase(0, protocol::helper_greeting.size());
    return helper;
}

// An idle helper, or a new one while fewer than m_size run; null when none would start.
std::unique_ptr<ProbeHelpers::Helper> ProbeHelpers::take_helper()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_returned.wait(lock, [&] { return m_unavailable || !m_idle.empty() || m_running < m_size; });
        if (m_unavailable)
            return nullptr;
        if (!m_idle.empty()) {
            auto helper = std::move(m_idle.back());
            m_idle.pop_back();
            if (helper->quiet())
                return helper;
            --m_running; // ended while idle: replaced below, without a word to the caller
            lock.unlock();
            helper.reset();
            lock.lock();
            continue;
        }
        ++m_running;
        lock.unlock();
        auto helper = start_helper();
        lock.lock();
        if (helper)
            return helper;
        --m_running;
        m_unavailable = true;
        m_returned.notify_all();
    }
}

void ProbeHelpers::give_back(std::unique_ptr<Helper> helper)
{
    {
        std::lock_guard lock(m_mutex);
        m_idle.push_back(std::move(helper));
    }
    m_returned.notify_one();
}

void ProbeHelpers::forget_one()
{
    {
        std::lock_guard lock(m_mutex);
        --m_running;
    }
    m_returned.notify_one();
}

ProbeHelpers::Reply ProbeHelpers::ask(std::string_view question, const std::string& path)
{
    auto helper = take_helper();
    if (!helper)
        return { Reply::Status::Unavailable, {} };
    auto deadline = std::chrono::steady_clock::now() + m_patience;
    std::optional<protocol::Message> answer;
    if (write_to_pipe(helper->input, protocol::message(question, path)))
        answer = helper->read_message(deadline);
    bool understood = answer && answer->words.size() == 1
        && (answer->words[0] == "ok" || (answer->words[0] == "no" && answer->payload.empty()));
    if (!understood) {
        helper.reset(); // kills it
        forget_one();
        return { Reply::Status::Stopped, {} };
    }
    give_back(std::move(helper));
    if (answer->words[0] == "no")
        return { Reply::Status::Declined, {} };
    return { Reply::Status::Answered, std::move(answer->payload) };
}

// The program's own helpers

namespace {

constexpr std::size_t most_helpers = 4;
constexpr std::chrono::seconds helper_patience { 10 };

// Located once, at the first question: the pool lives as long as the program.
ProbeHelpers* program_helpers()
{
    static ProbeHelpers* helpers = []() -> ProbeHelpers* {
        auto program = find_beside_running_executable("brindlecast-probe");
        if (!program)
            return nullptr;
        return new ProbeHelpers(*program, std::min<std::size_t>(usable_cores(), most_helpers), helper_patience);
    }();
    return helpers;
}

} // namespace

std::optional<Result<CapturedRun>> ask_probe_helper(const std::string& question, const std::string& path)
{
    // A chosen FFprobe is used as it is, without a helper that might read files otherwise.
    if (std::getenv("BRINDLECAST_FFPROBE_PATH"))
        return std::nullopt;
    ProbeHelpers* helpers = program_helpers();
    // A helper keeps the working folder it started in, so it is given the absolute path.
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    if (!helpers || error)
        return std::nullopt;
    bool unavailable = false;
    auto run = recall_tool_run(helpers->program(), { question }, path, [&]() -> Result<CapturedRun> {
        auto reply = helpers->ask(question, absolute.string());
        switch (reply.status) {
        case ProbeHelpers::Reply::Status::Answered: return CapturedRun { { true, 0 }, std::move(reply.payload), {} };
        case ProbeHelpers::Reply::Status::Declined: return CapturedRun { { true, 1 }, {}, {} };
        case ProbeHelpers::Reply::Status::Stopped: return CapturedRun { { false, SIGKILL }, {}, {} };
        case ProbeHelpers::Reply::Status::Unavailable: break;
        }
        unavailable = true;
        return failure("The probe helper could not be started.");
    });
    if (unavailable)
        return std::nullopt;
    return run;
}

} // namespace brindlecast
