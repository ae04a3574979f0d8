// The real program, brindlecast-desktop, on the X display that xvfb-run provides.

#include "harness.hpp"

#include <gtest/gtest.h>

namespace brindlecast::test {
namespace {

namespace fs = std::filesystem;

constexpr auto title = "Brindlecast Desktop";
constexpr auto start_timeout = 60s;

class DesktopWindow : public testing::Test {
protected:
    std::unique_ptr<Program> start(const std::map<std::string, std::string>& environment)
    {
        return std::make_unique<Program>(BRINDLECAST_APP_PATH, m_home.environment(environment), m_home.path());
    }

    Home m_home;
};

TEST_F(DesktopWindow, WithoutADisplayPrintsOneLineAndExits101)
{
    auto app = start({ { "DISPLAY", "" }, { "WAYLAND_DISPLAY", "" } });
    ASSERT_EQ(app->wait_exit(start_timeout), 101);
    std::string prefix = "error while running Brindlecast Desktop: ";
    EXPECT_EQ(app->err().rfind(prefix, 0), 0u) << app->err();
    EXPECT_GT(app->err().size(), prefix.size() + 1) << "the reason is missing";
    EXPECT_EQ(std::ranges::count(app->err(), '\n'), 1) << app->err();
    EXPECT_EQ(app->out(), "");
}

TEST_F(DesktopWindow, OpensAtItsSizeWithItsIconAndClosesCleanly)
{
    auto stand_ins = write_stand_ins(m_home.path(), true);
    auto app = start(stand_ins.environment());
    XDisplay display;
    auto window = display.wait_for_window(app->pid(), title, start_timeout);
    ASSERT_TRUE(window) << app->err();
    EXPECT_EQ(display.size(*window), (Size { 1280, 860 }));
    EXPECT_EQ(display.minimum_size(*window), (Size { 760, 680 }));

    // The brand mark: 32 × 32, transparent corners, #21b888 around white bars.
    auto icon = display.icon(*window);
    ASSERT_GE(icon.size(), 2u + 32 * 32);
    EXPECT_EQ(icon[0], 32u);
    EXPECT_EQ(icon[1], 32u);
    auto pixel = [&](int x, int y) { return icon[2 + y * 32 + x] & 0xffffffff; };
    EXPECT_EQ(pixel(0, 0) >> 24, 0u);
    EXPECT_EQ(pixel(3, 16), 0xff21b888u);
    EXPECT_EQ(pixel(15, 20), 0xffffffffu);

    display.resize(*window, { 500, 400 });
    EXPECT_TRUE(eventually([&] {
        auto size = display.size(*window);
        return size.width >= 760 && size.height >= 680;
    }, 5s)) << "now " << display.size(*window).width << "×" << display.size(*window).height;

    display.close(*window);
    EXPECT_EQ(app->wait_exit(30s), 0) << app->err();
}

// Where the app finds its engine.
enum class Engine {
    stand_ins,         // working stand-ins named by the override variables
    failing_stand_ins, // stand-ins that fail every run
    debian,            // Debian's FFmpeg and FFprobe on the inherited PATH
    none,              // none anywhere
};

struct EngineCase {
    const char* name;
    Engine engine;
    bool ready;
};

void PrintTo(const EngineCase& engine, std::ostream* out)
{
    *out << engine.name;
}

class EngineStatus : public DesktopWindow, public testing::WithParamInterface<EngineCase> {};

// The page calls engine_info through the real bridge as it loads, and the status pill in the
// header's right end takes the colour of the answer; stand-ins also record their runs, each
// made once.
TEST_P(EngineStatus, PageShowsTheAnswerOfEngineInfo)
{
    auto [name, engine, ready] = GetParam();
    std::map<std::string, std::string> environment;
    std::optional<StandIns> stand_ins;
    if (engine == Engine::stand_ins || engine == Engine::failing_stand_ins) {
        stand_ins = write_stand_ins(m_home.path(), engine == Engine::stand_ins);
        environment = stand_ins->environment();
        wait_until_settled({ stand_ins->ffmpeg, stand_ins->ffprobe }); // so their answers are remembered
    } else if (engine == Engine::none) {
        environment = { { "PATH", (m_home / "empty").string() } };
    }
    auto app = start(environment);
    XDisplay display;
    auto window = display.wait_for_window(app->pid(), title, start_timeout);
    ASSERT_TRUE(window) << app->err();
    if (stand_ins) {
        ASSERT_TRUE(eventually([&] { return read_file(stand_ins->record).find("-version") != std::string::npos; },
                               start_timeout))
            << "engine_info never ran: " << app->err();
    }

    EXPECT_TRUE(eventually([&] { return engine_pill_pixels(display, *window, ready ? ready_pill : unavailable_pill) > 100; },
                           start_timeout))
        << app->err();
    if (!ready)
        std::this_thread::sleep_for(2s); // the page has had the failure for a while by now
    save_screenshot(std::string("window-") + name + ".png");
    EXPECT_EQ(engine_pill_pixels(display, *window, ready ? unavailable_pill : ready_pill), 0);
    if (stand_ins) {
        // Asked as the window starts; the page's engine_info took that answer or waited for it.
        std::string record = read_file(stand_ins->record);
        for (const char* run : { "ffmpeg -version\n", "ffprobe -version\n", "ffmpeg -hide_banner -encoders\n" }) {
            std::size_t count = 0;
            for (auto at = record.find(run); at != std::string::npos; at = record.find(run, at + 1))
                ++count;
            EXPECT_EQ(count, 1u) << run << "in:\n" << record;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineStatus,
                         testing::Values(EngineCase { "ready", Engine::stand_ins, true },
                                         EngineCase { "unavailable", Engine::failing_stand_ins, false },
                                         EngineCase { "debian_ffmpeg", Engine::debian, true },
                                         EngineCase { "no_ffmpeg", Engine::none, false }),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace brindlecast::test
