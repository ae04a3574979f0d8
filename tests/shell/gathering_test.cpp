// Files reaching the real window the ways people hand them over: dropped from another
// program's window, and given on the command line to the first or to a second launch.

#include "harness.hpp"

#include <cctype>
#include <gtest/gtest.h>

namespace brindlecast::test {
namespace {

namespace fs = std::filesystem;

constexpr auto title = "Brindlecast Desktop";
constexpr auto start_timeout = 60s;

std::string file_uri(const fs::path& path)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

void run(const std::string& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Where in the stand-in's record FFprobe was first run on `path`, its last argument; npos when never.
std::size_t probed_at(const StandIns& tools, const fs::path& path)
{
    return read_file(tools.record).find(" " + path.string() + "\n");
}

class WindowGathering : public testing::Test {
protected:
    void SetUp() override
    {
        for (auto name : { "drop/loose clip.mp4", "drop/Folder/b-10.wav", "drop/Folder/b-2.wav", "drop/Folder/notes.txt",
                           "drop/Folder/.hidden.mp4", "drop/Folder/Sub/c.mkv" }) {
            fs::create_directories((m_home / name).parent_path());
            write_file(m_home / name, "not media");
        }
    }

    std::unique_ptr<Program> start_app(const std::map<std::string, std::string>& extra,
                                       const std::vector<std::string>& arguments, const std::string& folder)
    {
        auto environment = m_tools.environment();
        environment.insert(extra.begin(), extra.end());
        fs::create_directories(m_home / folder);
        return std::make_unique<Program>(BRINDLECAST_APP_PATH, m_home.environment(environment), m_home / folder,
                                         arguments);
    }

    // The window once the page in it has loaded and asked for the engine.
    Window wait_for_page(XDisplay& display, Program& app)
    {
        auto window = display.wait_for_window(app.pid(), title, start_timeout);
        EXPECT_TRUE(window) << app.err();
        EXPECT_TRUE(eventually([&] { return read_file(m_tools.record).find("-version") != std::string::npos; },
                               start_timeout))
            << "the page never asked for the engine: " << app.err();
        return window.value_or(0);
    }

    // Every file of the two dropped items, in the order collect_media lists them.
    std::vector<fs::path> dropped_media() const
    {
        return { m_home / "drop/loose clip.mp4", m_home / "drop/Folder/b-2.wav", m_home / "drop/Folder/b-10.wav",
                 m_home / "drop/Folder/Sub/c.mkv" };
    }

    // The page probes each file it lists. Probes run side by side, so the order in which the
    // stand-in notes them is not the list's (collect_media's own tests check that order).
    void expect_all_probed(const std::vector<fs::path>& files, Program& app)
    {
        for (const auto& file : files)
            ASSERT_TRUE(eventually([&] { return probed_at(m_tools, file) != std::string::npos; }, start_timeout))
                << file << "\n" << read_file(m_tools.record) << app.err();
        EXPECT_EQ(read_file(m_tools.record).find("notes.txt"), std::string::npos);
        EXPECT_EQ(read_file(m_tools.record).find(".hidden"), std::string::npos);
    }

    Home m_home;
    StandIns m_tools = write_stand_ins(m_home.path(), true);
};

// The drop overlay's dashed border is drawn in the bright green.
int bright_green_pixels(XDisplay& display, Window window)
{
    return display.count_colour(window, 0, 0, 1280, 860, 0x21b888);
}

// A real drag under Xvfb: GTK's drag protocol between two programs, driven with xdotool.
// The pointer must move in several steps with pauses, or the source gives the drag up.
TEST_F(WindowGathering, AFileAndAFolderDroppedFromAnotherProgramAreAdded)
{
    auto app = start_app({}, {}, "app");
    XDisplay display;
    Window window = wait_for_page(display, *app);
    ASSERT_NE(window, 0u);
    int resting_green = bright_green_pixels(display, window);

    fs::create_directories(m_home / "source");
    Program source(BRINDLECAST_DRAG_SOURCE_PATH, m_home.environment({}), m_home / "source",
                   { "1500", "100", file_uri(m_home / "drop/loose clip.mp4"), file_uri(m_home / "drop/Folder") });
    ASSERT_TRUE(display.wait_for_window(source.pid(), "Drag source", start_timeout)) << source.err();

    // Generous pauses: on a loaded machine the source may not have taken the drag yet. A drag
    // the source gave up is let go over the source itself and started again.
    auto in_drop_state = [&] { return bright_green_pixels(display, window) > resting_green + 1000; };
    bool dragging = false;
    for (int attempt = 0; attempt < 3 && !dragging; ++attempt) {
        if (attempt > 0)
            run("xdotool mousemove 1600 200 && sleep 0.3 && xdotool mouseup 1 && sleep 1");
        run("xdotool mousemove 1600 200 && sleep 0.3 && xdotool mousedown 1 && sleep 0.4"
            " && xdotool mousemove 1580 210 && sleep 0.4 && xdotool mousemove 1300 300 && sleep 0.3"
            " && xdotool mousemove 700 450 && sleep 0.3 && xdotool mousemove 640 500 && sleep 0.3");
        dragging = eventually(in_drop_state, 10s);
    }
    EXPECT_TRUE(dragging) << "no drop state: " << bright_green_pixels(display, window) << " against " << resting_green;
    save_screenshot("window-drop-state.png");
    run("xdotool mousemove 645 505 && sleep 0.3 && xdotool mouseup 1");

    expect_all_probed(dropped_media(), *app);
    EXPECT_TRUE(eventually([&] { return bright_green_pixels(display, window) < resting_green + 1000; }, 10s))
        << "the drop state stayed";
    std::this_thread::sleep_for(1s); // the stand-in's probe failures reach the rows
    save_screenshot("window-dropped-files-unreadable.png");
    display.close(window);
    EXPECT_EQ(app->wait_exit(30s), 0) << app->err();
}

// With a session bus, the program runs once per session: a second launch hands its files to
// the first window and ends; the files given to the first launch are added at its start.
TEST_F(WindowGathering, FilesGivenAtLaunchAreAddedAndASecondLaunchHandsItsFilesOver)
{
    // A session bus of its own, which ends with the test: once "stop" exists, the shell ends
    // and dbus-run-session stops the bus.
    fs::create_directories(m_home / "bus");
    auto stop = m_home / "bus" / "stop";
    Program bus("/usr/bin/dbus-run-session", m_home.environment({}), m_home / "bus",
                { "--", "/bin/sh", "-c",
                  "echo \"$DBUS_SESSION_BUS_ADDRESS\"; i=0; while [ ! -e '" + stop.string()
                      + "' ] && [ $i -lt 3000 ]; do sleep 0.2; i=$((i+1)); done" });
    struct StopBus {
        Program& bus;
        fs::path stop;
        ~StopBus()
        {
            write_file(stop, "");
            bus.wait_exit(10s);
        }
    } stop_bus { bus, stop };
    std::string address;
    ASSERT_TRUE(eventually([&] {
        address = bus.out().substr(0, bus.out().find('\n'));
        return bus.out().find('\n') != std::string::npos;
    }, 30s)) << bus.err();
    std::map<std::string, std::string> session { { "DBUS_SESSION_BUS_ADDRESS", address } };

    auto media = dropped_media();
    auto first = start_app(session, { media[0].string() }, "first");
    XDisplay display;
    Window window = wait_for_page(display, *first);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(eventually([&] { return probed_at(m_tools, media[0]) != std::string::npos; }, start_timeout))
        << first->err();

    auto second = start_app(session, { (m_home / "drop/Folder").string() }, "second");
    EXPECT_EQ(second->wait_exit(30s), 0) << second->err();
    expect_all_probed(media, *first);
    EXPECT_FALSE(display.wait_for_window(second->pid(), title, 1s)) << "the second launch opened a window";
    EXPECT_TRUE(display.is_shown(window));
    display.close(window);
    EXPECT_EQ(first->wait_exit(30s), 0) << first->err();
}

} // namespace
} // namespace brindlecast::test
