#pragma once

// The probe helpers: brindlecast-probe processes that stay running and answer questions
// about media files one after another (see helper_protocol.hpp), so that FFmpeg's libraries
// load once rather than in an FFprobe run per file.

#include "../process.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brindlecast {

// Up to `size` helpers running `program`, each answering one question at a time. They start
// when first needed, from a thread of this object's own, so that they end with it and with
// the program however it ends (the parent-death signal follows the starting thread). ask()
// may be called from any thread, by several at once: a caller waits while every helper is
// busy. The destructor kills the helpers; no ask() may be running then.
class ProbeHelpers {
public:
    struct Reply {
        enum class Status {
            Answered,    // `payload` holds the answer
            Declined,    // the helper could not do it: an unreadable file, no picture
            Stopped,     // the helper exited, crashed, broke the protocol or took longer than
                         // the patience: it was killed, and a new one starts for the next question
            Unavailable, // no helper would start: ask FFprobe or FFmpeg instead
        };
        Status status;
        std::string payload;
    };

    ProbeHelpers(std::string program, std::size_t size, std::chrono::milliseconds patience);
    ~ProbeHelpers();
    ProbeHelpers(const ProbeHelpers&) = delete;
    ProbeHelpers& operator=(const ProbeHelpers&) = delete;

    // Puts the question ("probe", or "picture" with its words) about the file to a helper.
    // A start that fails (the program missing, or it does not greet within the patience)
    // makes this and every later ask() Unavailable.
    Reply ask(std::string_view question, const std::string& path);

    const std::string& program() const { return m_program; }

private:
    struct Helper;
    class Launcher;

    std::unique_ptr<Helper> take_helper();
    std::unique_ptr<Helper> start_helper();
    void give_back(std::unique_ptr<Helper> helper);
    void forget_one();

    const std::string m_program;
    const std::size_t m_size;
    const std::chrono::milliseconds m_patience;
    std::unique_ptr<Launcher> m_launcher;

    std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<std::unique_ptr<Helper>> m_idle;
    std::size_t m_running = 0; // idle, busy or starting
    bool m_unavailable = false;
};

// A question put to the program's own helpers (min(usable_cores(), 4) of brindlecast-probe beside the
// running executable, with 10 s of patience) as a tool run that ask_tool() remembers by the
// identities of the helper and of the file: exit status 0 with the answer as the output, 1
// when declined, killed by SIGKILL when the helper stopped. nullopt when no helper is there
// to ask (BRINDLECAST_FFPROBE_PATH is set, there is no helper, or it does not start): then
// FFprobe or FFmpeg answer as before. Blocking; any thread.
std::optional<Result<CapturedRun>> ask_probe_helper(const std::string& question, const std::string& path);

} // namespace brindlecast
