#pragma once

// Drives the real window programs from tests: start one with a private home and chosen
// environment, find its window on the X display, look at it and close it like a user.

#include "support.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct _XDisplay;

namespace brindlecast::test {

using namespace std::chrono_literals;

// An X window id; Xlib's own header stays out of the tests, whose names its macros clash with.
using Window = unsigned long;

// A private HOME with its XDG folders, and the environment a window program gets there.
class Home {
public:
    Home();
    const std::filesystem::path& path() const { return m_dir.path(); }
    std::filesystem::path operator/(const std::string& name) const { return m_dir / name; }
    // The environment for a child: ours, with HOME, XDG_*, GSETTINGS_BACKEND and `extra`
    // replaced (an empty value removes the variable).
    std::vector<std::string> environment(const std::map<std::string, std::string>& extra) const;

private:
    TempDir m_dir;
};

// Stand-in FFmpeg and FFprobe that append each run's arguments to `record`.
struct StandIns {
    std::filesystem::path ffmpeg, ffprobe, record;
    std::map<std::string, std::string> environment() const;
};
StandIns write_stand_ins(const std::filesystem::path& folder, bool working);

class Program {
public:
    // Starts `path` with `arguments` and exactly `environment`, standard output and error
    // going to files in `output_folder` named after the program.
    Program(const std::filesystem::path& path, const std::vector<std::string>& environment,
            const std::filesystem::path& output_folder, const std::vector<std::string>& arguments = {});
    ~Program(); // kills a program still running

    pid_t pid() const { return m_pid; }
    // The exit status, or nothing while it still runs after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    std::string out() const;
    std::string err() const;

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::filesystem::path m_out, m_err;
};

// The remote control of brindlecast-window-driver, through the folder it watches (see
// driver_main.cpp). One per start of the program; use from one thread.
class PageDriver {
public:
    explicit PageDriver(std::filesystem::path folder); // creates the folder
    // What the program needs to take requests from this driver.
    std::map<std::string, std::string> environment() const;
    // The value of `script` evaluated in the page, or nothing when it threw or no answer
    // came within `timeout`; problem() then says which.
    std::optional<nlohmann::json> evaluate(const std::string& script, std::chrono::milliseconds timeout = 30s);
    // Evaluates `script` until its value is true.
    bool wait_until(const std::string& script, std::chrono::milliseconds timeout);
    // Answers the file dialog the page opens (or has open) with `folder`, an empty one.
    bool answer_dialog(const std::filesystem::path& folder, std::chrono::milliseconds timeout = 30s);
    const std::string& problem() const { return m_problem; }

private:
    std::optional<nlohmann::json> request(const std::string& extension, const std::string& body,
                                          std::chrono::milliseconds timeout);

    std::filesystem::path m_folder;
    int m_next = 1;
    std::string m_problem;
};

struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

// The X display that DISPLAY names.
class XDisplay {
public:
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // The mapped top-level window of `pid` titled `title`, once there.
    std::optional<Window> wait_for_window(pid_t pid, const std::string& title, std::chrono::milliseconds timeout);
    bool is_shown(Window window);
    Size size(Window window);
    std::optional<Size> minimum_size(Window window); // from WM_NORMAL_HINTS
    void resize(Window window, Size size);
    // The icon as _NET_WM_ICON carries it: width, height, then ARGB pixels.
    std::vector<unsigned long> icon(Window window);
    // Gives the keyboard focus to no window, as when another program's window is active.
    void focus_nothing();
    // Whether the keyboard focus is in `window`.
    bool has_focus(Window window);
    // Asks the window to close, as a window manager does for its close button.
    void close(Window window);
    // How many pixels of exactly `rgb` (0xRRGGBB) the window shows inside the rectangle.
    int count_colour(Window window, int x, int y, int width, int height, std::uint32_t rgb);

private:
    std::vector<Window> windows_of(pid_t pid, const std::string& title);
    unsigned long atom(const char* name);

    _XDisplay* m_display;
};

// Polls `condition` until it holds or `timeout` passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// The fills of the page's engine status pill, at the right end of its header.
inline constexpr std::uint32_t ready_pill = 0xe3f6ef;       // "FFmpeg ready"
inline constexpr std::uint32_t unavailable_pill = 0xfff1eb; // "FFmpeg unavailable"
// How many pixels of the header's right end show `fill`, in the window at its first size.
int engine_pill_pixels(XDisplay& display, Window window, std::uint32_t fill);

// Keeps a picture of the whole screen in the build tree's screenshots folder.
void save_screenshot(const std::string& name);

} // namespace brindlecast::test
