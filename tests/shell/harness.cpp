#include "harness.hpp"

// GoogleTest before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace brindlecast::test {

namespace fs = std::filesystem;

Home::Home()
{
    for (auto folder : { "data", "cache", "config", "state", "runtime" })
        fs::create_directories(m_dir / folder);
    // The XDG rules want the runtime folder to be usable by its owner alone, so the mode is set to
    // 0700 whatever the umask left.
    fs::permissions(m_dir / "runtime", fs::perms::owner_all);
}

std::vector<std::string> Home::environment(const std::map<std::string, std::string>& extra) const
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string text { *entry };
        // Splits at the first equals sign: A=b=c gives the name A and the value b=c.
        auto equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    variables["HOME"] = path().string();
    variables["XDG_DATA_HOME"] = (m_dir / "data").string();
    variables["XDG_CACHE_HOME"] = (m_dir / "cache").string();
    variables["XDG_CONFIG_HOME"] = (m_dir / "config").string();
    variables["XDG_STATE_HOME"] = (m_dir / "state").string();
    variables["XDG_RUNTIME_DIR"] = (m_dir / "runtime").string();
    variables["GSETTINGS_BACKEND"] = "memory";
    // No session or accessibility bus: GLib would otherwise start one tied to the display,
    // whose sockets die with the first test's home while later programs still find it,
    // and WebKit's sandbox stops the program on such a stale address.
    variables["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    variables["AT_SPI_BUS_ADDRESS"] = "disabled:";
    // Tool paths set in the tester's own shell must not leak into the child; a test that wants
    // some passes them in `extra`.
    variables.erase("BRINDLECAST_FFMPEG_PATH");
    variables.erase("BRINDLECAST_FFPROBE_PATH");
    // Applied last so that it can override even the values set above, as a test with its own
    // session bus does for the bus address.
    for (auto& [name, value] : extra)
        variables[name] = value;
    std::vector<std::string> result;
    for (auto& [name, value] : variables) {
        if (!value.empty())
            result.push_back(name + "=" + value);
    }
    return result;
}

std::map<std::string, std::string> StandIns::environment() const
{
    return { { "BRINDLECAST_FFMPEG_PATH", ffmpeg.string() }, { "BRINDLECAST_FFPROBE_PATH", ffprobe.string() } };
}

StandIns write_stand_ins(const fs::path& folder, bool working)
{
    StandIns tools { folder / "ffmpeg", folder / "ffprobe", folder / "runs.txt" };
    for (auto& [tool, name] : { std::pair { tools.ffmpeg, "ffmpeg" }, std::pair { tools.ffprobe, "ffprobe" } }) {
        std::string body = "echo \"" + std::string(name) + " $*\" >> '" + tools.record.string() + "'\n";
        // Only -version and -hide_banner get an answer; other runs print nothing. The closing exit
        // 0 is needed because a test that doesn't match would otherwise become the script's
        // status.
        body += working ? "[ \"$1\" = -version ] && echo '" + std::string(name) + " version 9.9-standin'\n"
                              "[ \"$1\" = -hide_banner ] && echo ' V....D h264_vaapi  H.264 (VAAPI)'\nexit 0"
                        : "exit 1";
        write_script(tool, body);
    }
    return tools;
}

// The output names come from the program's file name and the files are emptied at each start, so
// two runs of one program need different output folders to keep both outputs.
Program::Program(const fs::path& path, const std::vector<std::string>& environment, const fs::path& output_folder,
                 const std::vector<std::string>& arguments)
    : m_out(output_folder / (path.filename().string() + ".out"))
    , m_err(output_folder / (path.filename().string() + ".err"))
{
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    std::string program = path.string();
    // argv starts with the program's own path. Pointers are taken only once the list is complete,
    // because growing it could move the strings they point to.
    std::vector<std::string> words { program };
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int failed = posix_spawn(&m_pid, program.c_str(), &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    // posix_spawn returns the error number itself, zero for success. After the throw the
    // destructor doesn't run, so it never signals a process that wasn't started.
    if (failed)
        throw std::runtime_error("could not start " + program);
}

Program::~Program()
{
    // A set status means wait_exit has already reaped the child, and its id may belong to another
    // process by now. Otherwise the child is killed and then reaped so that no zombie stays
    // behind.
    if (!m_status) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout)
{
    eventually([&] {
        int status = 0;
        // WNOHANG returns 0 while the child runs. Once reaped, the status is kept and later calls
        // return it again. Death by a signal is reported the shell's way: SIGKILL, number 9, gives
        // 137.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status.has_value();
    }, timeout);
    return m_status;
}

std::string Program::out() const
{
    return read_file(m_out);
}

std::string Program::err() const
{
    return read_file(m_err);
}

PageDriver::PageDriver(fs::path folder)
    : m_folder(std::move(folder))
{
    fs::create_directories(m_folder);
}

std::map<std::string, std::string> PageDriver::environment() const
{
    return { { "BRINDLECAST_DRIVER_DIR", m_folder.string() } };
}

// The first script goes out as 1.js and is answered by 1.json or 1.error. A failure leaves its
// reason in m_problem, which a later success doesn't clear.
std::optional<nlohmann::json> PageDriver::request(const std::string& extension, const std::string& body,
                                                  std::chrono::milliseconds timeout)
{
    // Numbers are never reused, so a late answer to a request that timed out can't be taken for
    // the answer to the next one.
    auto base = m_folder / std::to_string(m_next++);
    auto aside = base;
    aside += ".writing";
    write_file(aside, body);
    // Renaming within one folder is atomic: whoever watches for the extension sees the whole body
    // or no file.
    fs::rename(aside, fs::path(base.string() + extension));
    fs::path value = base.string() + ".json", thrown = base.string() + ".error";
    if (!eventually([&] { return fs::exists(value) || fs::exists(thrown); }, timeout)) {
        m_problem = "no answer within the time";
        return std::nullopt;
    }
    if (fs::exists(thrown)) {
        m_problem = read_file(thrown);
        return std::nullopt;
    }
    // The last argument turns off exceptions, so bad JSON comes back as a discarded value.
    auto parsed = nlohmann::json::parse(read_file(value), nullptr, false);
    if (parsed.is_discarded()) {
        m_problem = "the answer is not JSON: " + read_file(value);
        return std::nullopt;
    }
    return parsed;
}

std::optional<nlohmann::json> PageDriver::evaluate(const std::string& script, std::chrono::milliseconds timeout)
{
    return request(".js", script, timeout);
}

bool PageDriver::wait_until(const std::string& script, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    return eventually([&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Each try gets at least a second, even with 200 ms left, so the call can outlast
        // `timeout` by about that much.
        auto value = evaluate(script, std::max(left, 1000ms));
        // Only the JSON value true counts; 1 or a string doesn't. A script that throws counts as
        // not yet true and is tried again.
        return value && *value == true;
    }, timeout);
}

bool PageDriver::answer_dialog(const fs::path& folder, std::chrono::milliseconds timeout)
{
    return request(".dialog", folder.string(), timeout).has_value();
}

// The error handler is global to the process and stays after this object is gone. Xlib's default
// one would end the test program at the first error.
XDisplay::XDisplay()
    : m_display(XOpenDisplay(nullptr))
{
    if (!m_display)
        throw std::runtime_error("no X display: run the window tests under xvfb-run (make test does)");
    // Windows of other programs come and go while we look; a vanished one is no error.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XDisplay::~XDisplay()
{
    XCloseDisplay(m_display);
}

unsigned long XDisplay::atom(const char* name)
{
    // False has the server create a name it doesn't know yet, so this works before any program has
    // used the atom.
    return XInternAtom(m_display, name, False);
}

// Looks only at direct children of the root, where program windows sit as long as no window
// manager puts them into frames.
std::vector<Window> XDisplay::windows_of(pid_t pid, const std::string& title)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<Window> found;
    if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count))
        return found;
    for (unsigned i = 0; i < count; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        // Xlib hands over 32-bit items as longs, hence the cast. The item count is checked before
        // the data is read, since a window without the property yields none.
        bool same_pid = XGetWindowProperty(m_display, children[i], atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL,
                                           &type, &format, &items, &left, &data) == Success
            && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
        if (data)
            XFree(data);
        char* name = nullptr;
        bool same_title = XFetchName(m_display, children[i], &name) && name && title == name;
        if (name)
            XFree(name);
        XWindowAttributes attributes;
        if (same_pid && same_title && XGetWindowAttributes(m_display, children[i], &attributes)
            && attributes.map_state == IsViewable)
            found.push_back(children[i]);
    }
    if (children)
        XFree(children);
    return found;
}

std::optional<Window> XDisplay::wait_for_window(pid_t pid, const std::string& title,
                                                std::chrono::milliseconds timeout)
{
    std::optional<Window> window;
    eventually([&] {
        auto found = windows_of(pid, title);
        // The server lists children from bottom to top, so of several matches this is the lowest
        // in the stack.
        if (!found.empty())
            window = found.front();
        return window.has_value();
    }, timeout);
    return window;
}

bool XDisplay::is_shown(Window window)
{
    XWindowAttributes attributes;
    // Viewable means that the window and its ancestors are mapped; one covered by other windows
    // still counts as shown.
    return XGetWindowAttributes(m_display, window, &attributes) && attributes.map_state == IsViewable;
}

Size XDisplay::size(Window window)
{
    XWindowAttributes attributes;
    XGetWindowAttributes(m_display, window, &attributes);
    return { attributes.width, attributes.height };
}

std::optional<Size> XDisplay::minimum_size(Window window)
{
    XSizeHints hints;
    long supplied = 0;
    // Without the PMinSize flag the minimum fields carry no meaning, so hints lacking it count as
    // no minimum.
    if (!XGetWMNormalHints(m_display, window, &hints, &supplied) || !(hints.flags & PMinSize))
        return std::nullopt;
    return Size { hints.min_width, hints.min_height };
}

void XDisplay::resize(Window window, Size size)
{
    XResizeWindow(m_display, window, size.width, size.height);
    // Waits until the server has handled the request, not until the program has laid itself out
    // anew; tests should poll for the effect.
    XSync(m_display, False);
}

std::vector<unsigned long> XDisplay::icon(Window window)
{
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    // The length is counted in 32-bit units, so up to 4 MiB of icon data is read. A missing
    // property gives an empty list.
    if (XGetWindowProperty(m_display, window, atom("_NET_WM_ICON"), 0, 1 << 20, False, XA_CARDINAL, &type, &format,
                           &items, &left, &data) == Success && data) {
        // Format-32 properties come back as longs.
        auto* longs = reinterpret_cast<unsigned long*>(data);
        values.assign(longs, longs + items);
        XFree(data);
    }
    return values;
}

void XDisplay::focus_nothing()
{
    XSetInputFocus(m_display, None, RevertToNone, CurrentTime);
    XSync(m_display, False);
}

bool XDisplay::has_focus(Window window)
{
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(m_display, &focused, &revert);
    // The match is exact: focus held by a child of `window` gives false.
    return focused == window;
}

void XDisplay::close(Window window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    // This only delivers a request. The window may still be there on return, so callers follow it
    // with wait_exit.
    XSendEvent(m_display, window, False, NoEventMask, &event);
    XSync(m_display, False);
}

int XDisplay::count_colour(Window window, int x, int y, int width, int height, std::uint32_t rgb)
{
    // With no window manager, windows may overlap: bring this one to the front first.
    XRaiseWindow(m_display, window);
    XSync(m_display, False);
    // The rectangle must lie wholly inside the window and on the screen, or the server refuses and
    // the count is 0, the same as for a colour that isn't there.
    XImage* image = XGetImage(m_display, window, x, y, width, height, AllPlanes, ZPixmap);
    if (!image)
        return 0;
    int count = 0;
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            // The mask drops the top byte, which may hold alpha: 0xff21b888 matches 0x21b888.
            if ((XGetPixel(image, column, row) & 0xffffff) == rgb)
                ++count;
        }
    }
    XDestroyImage(image);
    return count;
}

int engine_pill_pixels(XDisplay& display, Window window, std::uint32_t fill)
{
    // 880 plus 400 is 1280, so the rectangle ends at the right edge of a window 1280 wide; in a
    // narrower one it would stick out and count as 0.
    return display.count_colour(window, 880, 0, 400, 68, fill);
}

void save_screenshot(const std::string& name)
{
    fs::create_directories(BRINDLECAST_SCREENSHOT_DIR);
    auto path = fs::path(BRINDLECAST_SCREENSHOT_DIR) / name;
    // ImageMagick's import captures the root, so overlapping windows appear as on the screen. The
    // path stands in single quotes and must not contain one.
    std::string command = "import -window root '" + path.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

} // namespace brindlecast::test
