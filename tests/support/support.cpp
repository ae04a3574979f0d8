/*
 * Gives tests scratch files, process-wide settings that are restored on destruction, clips made
 * with FFmpeg, and a line-based JSON conversation with a child process. In a session, requests go
 * down one pipe and every read goes through read_line(), which splits the other pipe's bytes into
 * lines. The readers above it sort what arrives, so replies may come out of order and events in
 * between. Closing the input is what lets the child finish, and both finish() and the destructor
 * start with it.
 */
#include "support.hpp"

#include "file_memory.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <thread>
#include <stdexcept>
#include <unistd.h>

namespace brindlecast::test {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "brindlecast-test-XXXXXX").string();
    // mkdtemp() overwrites the six X characters in place, so it needs the string's own writable
    // buffer.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    // Resolves symbolic links, so the stored path is the folder's real one.
    m_path = fs::canonical(pattern);
}

TempDir::~TempDir()
{
    // A destructor must not throw, so errors are dropped. The owner's permissions come back first,
    // because a test may have taken them from the folder and its entries could then not be
    // deleted.
    std::error_code ignored;
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(m_path, ignored);
}

fs::path write_script(const fs::path& path, const std::string& body)
{
    write_file(path, "#!/bin/sh\n" + body + "\n");
    // Replaces the mode rather than adding to it: the result is 0750.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return path;
}

void wait_until_settled(std::initializer_list<fs::path> paths)
{
    for (const auto& path : paths) {
        // At most 200 pauses of 5 ms, about a second for each file, before the check below records
        // a failure.
        for (int tries = 0; !settled_identity(path.string()) && tries < 200; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(settled_identity(path.string())) << path << " did not settle";
    }
}

void write_file(const fs::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        ADD_FAILURE() << "could not write " << path;
}

std::string read_file(const fs::path& path)
{
    // A file that cannot be opened gives an empty string, not a failure, so a test can poll for a
    // file that does not exist yet.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

ScopedEnv::ScopedEnv(std::string name, const char* value)
    : m_name(std::move(name))
{
    // The old value is copied before the change, since setenv() may invalidate the pointer from
    // getenv(). The separate flag tells a variable that was unset from one that was empty.
    const char* old = std::getenv(m_name.c_str());
    m_had_value = old != nullptr;
    if (old)
        m_old = old;
    if (value)
        setenv(m_name.c_str(), value, 1);
    else
        unsetenv(m_name.c_str());
}

ScopedEnv::~ScopedEnv()
{
    if (m_had_value)
        setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

ScopedCurrentDirectory::ScopedCurrentDirectory(const fs::path& directory)
    : m_previous(fs::current_path())
{
    fs::current_path(directory);
}

ScopedCurrentDirectory::~ScopedCurrentDirectory()
{
    std::error_code ignored;
    fs::current_path(m_previous, ignored);
}

static std::string shell_quote(const std::string& text)
{
    // Inside single quotes the shell treats only the quote itself specially, so each one closes
    // the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void make_media(const fs::path& path, double seconds, int width, int height, bool with_audio)
{
    std::ostringstream command;
    command << "ffmpeg -nostdin -hide_banner -loglevel error -y";
    // A width of 0 leaves out both the video source and its pixel format. With 320, 240 and 2
    // seconds the source is 320x240 at 25 frames a second, so 50 frames.
    if (width > 0)
        command << " -f lavfi -i testsrc=size=" << width << "x" << height << ":rate=25:duration=" << seconds;
    if (with_audio)
        command << " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" << seconds;
    if (width > 0)
        command << " -pix_fmt yuv420p";
    command << " " << shell_quote(path.string()) << " </dev/null";
    // A failed ASSERT leaves only this helper; the calling test goes on unless it checks for the
    // failure itself.
    ASSERT_EQ(std::system(command.str().c_str()), 0) << command.str();
}

void run_ffmpeg(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all { "-nostdin", "-v", "error", "-y" };
    all.insert(all.end(), arguments.begin(), arguments.end());
    auto run = run_captured("ffmpeg", all);
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->status.success()) << run->err;
}

} // namespace brindlecast::test

// BridgeSession

namespace brindlecast::test {

std::filesystem::path bridge_path() { return BRINDLECAST_BRIDGE_PATH; }

BridgeSession::BridgeSession(const std::filesystem::path& program)
{
    // A write to a tool that has exited must fail, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    auto started = ChildProcess::spawn({ program.string(), {}, Stream::Pipe, Stream::Pipe, Stream::Inherit });
    if (!started)
        throw std::runtime_error("could not start " + program.string() + ": " + started.error());
    m_process = std::move(*started);
    m_input = m_process->take_stdin();
    m_output = m_process->take_stdout();
}

BridgeSession::~BridgeSession()
{
    close_input();
    if (!m_output_ended) {
        // Give the tool a moment to finish on its own; the ChildProcess kills it otherwise.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Output is read and thrown away so that a tool still writing cannot block on a full pipe.
        // Polling in steps of 100 ms keeps the deadline checked while the tool is silent.
        while (!m_output_ended && std::chrono::steady_clock::now() < deadline) {
            pollfd watched { m_output.get(), POLLIN, 0 };
            if (::poll(&watched, 1, 100) > 0) {
                char buffer[4096];
                if (::read(m_output.get(), buffer, sizeof buffer) <= 0)
                    m_output_ended = true;
            }
        }
    }
}

bool BridgeSession::send_line(std::string_view line)
{
    std::string bytes = std::string(line) + "\n";
    std::string_view rest = bytes;
    // A pipe may take only part of the bytes, so the loop continues with what is left. An
    // interrupted write is tried again; after close_input() the descriptor is invalid and the
    // result is false.
    while (!rest.empty()) {
        if (!m_input.valid())
            return false;
        ssize_t written = ::write(m_input.get(), rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool BridgeSession::send(const Json& request) { return send_line(request.dump()); }

bool BridgeSession::request(const Json& id, std::string_view command, const Json& args)
{
    return send(Json { { "id", id }, { "cmd", command }, { "args", args } });
}

std::optional<std::string> BridgeSession::read_line(std::chrono::milliseconds timeout)
{
    // One deadline covers all the passes, so output that trickles in without a newline cannot
    // extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer comes before the end and deadline checks, so lines already received are still
        // handed out after the tool exits or with a timeout of 0. With "a\nb\nc" buffered, this
        // call returns "a" and the next "b", while "c" waits for its newline.
        if (auto end = m_buffer.find('\n'); end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return line;
        }
        if (m_output_ended)
            return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "the bridge tool wrote no line within " << timeout.count() << " ms";
            return std::nullopt;
        }
        pollfd watched { m_output.get(), POLLIN, 0 };
        int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            ADD_FAILURE() << "poll failed: " << os_error_text(errno);
            return std::nullopt;
        }
        // Nothing arrived or a signal interrupted the wait; the next pass works out the time left
        // and decides.
        if (ready <= 0)
            continue;
        char buffer[65536];
        ssize_t count = ::read(m_output.get(), buffer, sizeof buffer);
        if (count > 0)
            m_buffer.append(buffer, static_cast<std::size_t>(count));
        else if (count == 0 || errno != EINTR)
            m_output_ended = true;
    }
}

std::optional<BridgeSession::Json> BridgeSession::read_json(std::chrono::milliseconds timeout)
{
    auto line = read_line(timeout);
    if (!line)
        return std::nullopt;
    // With exceptions turned off, bad input gives a discarded value that can be tested for.
    auto parsed = Json::parse(*line, nullptr, false);
    if (parsed.is_discarded()) {
        ADD_FAILURE() << "the bridge tool wrote a line that is not JSON: " << *line;
        return std::nullopt;
    }
    return parsed;
}

BridgeSession::Json BridgeSession::read_reply(const Json& id, std::chrono::milliseconds timeout)
{
    // Replies come in the order they are ready: one may have been read while waiting for another.
    auto held = std::ranges::find_if(m_other_replies, [&](const Json& reply) { return reply.value("id", Json()) == id; });
    if (held != m_other_replies.end()) {
        Json reply = std::move(*held);
        m_other_replies.erase(held);
        return reply;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped at 0 so that a spent deadline still lets read_line() return a buffered line.
        auto line = read_json(std::max(left, std::chrono::milliseconds(0)));
        if (!line) {
            ADD_FAILURE() << "no reply with id " << id.dump();
            return nullptr;
        }
        // Checked before the id, so an event is never taken for a reply.
        if (line->contains("event"))
            m_events.push_back(std::move(*line));
        else if (line->value("id", Json()) == id)
            return *line;
        else
            m_other_replies.push_back(std::move(*line));
    }
}

BridgeSession::Json BridgeSession::call(const Json& id, std::string_view command, const Json& args,
                                        std::chrono::milliseconds timeout)
{
    if (!request(id, command, args)) {
        ADD_FAILURE() << "could not write to the bridge tool";
        return nullptr;
    }
    return read_reply(id, timeout);
}

void BridgeSession::close_input() { m_input.reset(); }

std::optional<ExitStatus> BridgeSession::finish(std::chrono::milliseconds timeout)
{
    close_input();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_output_ended) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
        // No line means either the end of output or a failed read, and m_output_ended tells them
        // apart. Only the failure kills the tool, and read_line() has already recorded it for the
        // test.
        if (!line && !m_output_ended) {
            (void)m_process->kill();
            (void)m_process->wait();
            return std::nullopt;
        }
        if (!line)
            break;
        // Unlike read_json(), this accepts lines that are not JSON: they are kept as text for the
        // test to examine.
        auto parsed = Json::parse(*line, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("event"))
            m_events.push_back(parsed);
        m_remaining.push_back(std::move(*line));
    }
    // Reached only once the output has ended, so the tool cannot be stuck writing to a full pipe
    // while this waits.
    auto status = m_process->wait();
    if (!status) {
        ADD_FAILURE() << "waiting for the bridge tool failed: " << status.error();
        return std::nullopt;
    }
    return *status;
}

// Call it before finish(), which waits for the process to exit; after that the pid no longer
// belongs to it.
void BridgeSession::send_signal(int signal_number) { ::kill(m_process->pid(), signal_number); }

} // namespace brindlecast::test
