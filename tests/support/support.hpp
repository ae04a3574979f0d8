#pragma once

// Helpers shared by the core's tests: scratch folders, fake tools, generated media, and a
// session with the bridge tool.

#include "process.hpp"

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecast::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Writes a /bin/sh script with the given body and makes it executable.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body);

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// Waits until each file's last change lies in an earlier clock tick, so that what the
// program learns from it from now on may be remembered (see settled_identity()).
void wait_until_settled(std::initializer_list<std::filesystem::path> paths);

// Sets or clears an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value); // nullptr clears
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    bool m_had_value;
    std::string m_old;
};

// Changes the working directory for the life of the object, then goes back.
class ScopedCurrentDirectory {
public:
    explicit ScopedCurrentDirectory(const std::filesystem::path& directory);
    ~ScopedCurrentDirectory();
    ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
    ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

private:
    std::filesystem::path m_previous;
};

// Generates a clip with the real FFmpeg from lavfi sources. Audio is a sine tone, video a
// test pattern; width 0 means audio only. Fails the test on error.
void make_media(const std::filesystem::path& path, double seconds, int width = 320, int height = 240,
                bool with_audio = true);

// Runs the real FFmpeg with "-nostdin -v error -y" and then `arguments` (lavfi sources and
// the output file among them). Fails the test on error.
void run_ffmpeg(const std::vector<std::string>& arguments);

// Names each case of a table-driven test (INSTANTIATE_TEST_SUITE_P's last argument) after
// the `name` field of its row.
struct RowName {
    template <class Info>
    std::string operator()(const Info& info) const
    {
        return info.param.name;
    }
};

// The bridge tool of this build (build/brindlecast-bridge).
std::filesystem::path bridge_path();

// A running brindlecast-bridge with its standard input and output on pipes (standard error
// is the test's own). It inherits this process's environment and working directory, so set
// ScopedEnv values before constructing it. Reads wait at most `timeout`; a read that times
// out fails the test and gives nothing. Use from one thread.
class BridgeSession {
public:
    using Json = nlohmann::json;
    static constexpr std::chrono::milliseconds default_timeout { 60000 };

    explicit BridgeSession(const std::filesystem::path& program = bridge_path());
    ~BridgeSession(); // closes input; kills the tool if it has not exited within a few seconds
    BridgeSession(const BridgeSession&) = delete;
    BridgeSession& operator=(const BridgeSession&) = delete;

    // Writes one line (a "\n" is added); false when the tool no longer reads.
    bool send_line(std::string_view line);
    bool send(const Json& request); // compact JSON, one line
    // Sends {"id":id,"cmd":command,"args":args} without waiting.
    bool request(const Json& id, std::string_view command, const Json& args = Json::object());

    // The next output line as written, or nothing at the end of output or on timeout.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = default_timeout);
    // The next output line parsed (a line that is not JSON fails the test).
    std::optional<Json> read_json(std::chrono::milliseconds timeout = default_timeout);
    // The reply whose "id" equals `id`, taken from other_replies() when read before, else
    // read: events met meanwhile go to events(), other replies to other_replies(). Gives the
    // whole reply object, or null on failure.
    Json read_reply(const Json& id, std::chrono::milliseconds timeout = default_timeout);
    // request() then read_reply().
    Json call(const Json& id, std::string_view command, const Json& args = Json::object(),
              std::chrono::milliseconds timeout = default_timeout);

    std::vector<Json>& events() { return m_events; }
    std::vector<Json>& other_replies() { return m_other_replies; }

    // Ends the input (the tool then answers what is outstanding and exits).
    void close_input();
    // close_input(), then reads the remaining lines into remaining() (events also into
    // events()) and waits for the exit. Nothing on timeout: the tool is then killed.
    std::optional<ExitStatus> finish(std::chrono::milliseconds timeout = default_timeout);
    std::vector<std::string>& remaining() { return m_remaining; }

    void send_signal(int signal_number);
    pid_t pid() const { return m_process->pid(); }

private:
    std::unique_ptr<ChildProcess> m_process;
    FileDescriptor m_input;
    FileDescriptor m_output;
    std::string m_buffer; // read but not yet split into lines
    bool m_output_ended = false;
    std::vector<Json> m_events;
    std::vector<Json> m_other_replies;
    std::vector<std::string> m_remaining;
};

} // namespace brindlecast::test
