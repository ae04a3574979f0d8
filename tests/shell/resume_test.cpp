// A batch in the program with its real page, core and window, converting with the real
// FFmpeg held to the media's own pace: several sound files side by side, and a batch paused,
// cut short by the program's sudden end, and taken up at the next start in the same home.

#include "harness.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <gtest/gtest.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace brindlecast::test {
namespace {

namespace fs = std::filesystem;

constexpr auto title = "Brindlecast Desktop";
constexpr auto start_timeout = 60s;
constexpr double clip_seconds = 6;

// The real FFmpeg reading every input at its own pace (-re), each run noted in `record`.
fs::path write_paced_ffmpeg(const fs::path& folder, const fs::path& record)
{
    fs::create_directories(folder);
    return write_script(folder / "ffmpeg", "echo \"$*\" >> '" + record.string() + "'\n"
                                           "count=$#\n"
                                           "for argument; do\n"
                                           "  [ \"$argument\" = -i ] && set -- \"$@\" -re\n"
                                           "  set -- \"$@\" \"$argument\"\n"
                                           "done\n"
                                           "shift \"$count\"\n"
                                           "exec /usr/bin/ffmpeg \"$@\"\n");
}

// How many conversions into `out` were started from `input`.
int conversions_of(const fs::path& record, const fs::path& input, const fs::path& out)
{
    int count = 0;
    std::string text = read_file(record);
    for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        count += line.find("-i " + input.string() + " ") != std::string::npos
            && line.find(out.string() + "/") != std::string::npos;
    }
    return count;
}

// The state letter (as in /proc/<pid>/stat: 'T' when stopped) of the FFmpeg that `parent`
// runs on `input`; 0 when there is none.
char conversion_state(pid_t parent, const fs::path& input)
{
    for (auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (!std::ranges::all_of(name, [](unsigned char c) { return std::isdigit(c); }))
            continue;
        std::string command = read_file(entry.path() / "cmdline");
        std::ranges::replace(command, '\0', ' ');
        if (command.find(" -i " + input.string() + " ") == std::string::npos)
            continue;
        // "pid (name) state ppid ...", where the name may hold anything.
        std::string stat = read_file(entry.path() / "stat");
        std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
        char state = 0;
        pid_t ppid = 0;
        if (fields >> state >> ppid && ppid == parent)
            return state;
    }
    return 0;
}

// Publishing a new output replaces the file, which then has another inode.
ino_t file_identity(const fs::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

const std::string row_percents = "[...document.querySelectorAll('.queue-list article span')].map((s) => s.textContent)";

class BatchInTheWindow : public testing::Test {
protected:
    std::vector<std::string> input_paths() const
    {
        std::vector<std::string> paths;
        for (auto& input : m_inputs)
            paths.push_back(input.string());
        return paths;
    }

    // Waits until the engine is ready and every input shows its summary.
    void wait_until_listed(PageDriver& page, Program& app)
    {
        ASSERT_TRUE(page.wait_until("document.querySelector('.engine-status.ready') !== null"
                                    " && document.querySelectorAll('.file-list .file-summary').length === 4",
                                    start_timeout))
            << page.problem() << app.err();
    }

    // Waits until the file before row `row` is written and that row's conversion is under way.
    void wait_until_under_way(PageDriver& page, Program& app, int row)
    {
        std::string index = std::to_string(row), previous = std::to_string(row - 1);
        ASSERT_TRUE(page.wait_until("(() => { const rows = " + queue_rows + "; return rows[" + previous
                                        + "].endsWith('|completed|100%') && rows[" + index
                                        + "].split('|')[1] === 'running' && parseInt(rows[" + index
                                        + "].split('|')[2]) >= 10; })()",
                                    start_timeout))
            << page.evaluate(queue_rows).value_or(page.problem()) << app.err();
    }

    // Pauses the queue while the job of row `row` converts `input`: its row and the
    // summary say so, its FFmpeg is stopped and its progress stands still.
    void expect_pause_holds(PageDriver& page, Program& app, const fs::path& input, int row)
    {
        ASSERT_EQ(page.evaluate(click_button(".run-row", "Pause")), true) << page.problem();
        std::string index = std::to_string(row);
        EXPECT_TRUE(page.wait_until("(" + queue_rows + ")[" + index + "].split('|')[1] === 'paused'"
                                    " && document.querySelector('.queue-summary').textContent.endsWith(' · paused')",
                                    10s))
            << page.evaluate(queue_rows).value_or(page.problem());
        EXPECT_TRUE(eventually([&] { return conversion_state(app.pid(), input) == 'T'; }, 10s))
            << "FFmpeg is in state " << conversion_state(app.pid(), input);
        // Progress FFmpeg wrote before it stopped may still be on its way to the page.
        std::this_thread::sleep_for(500ms);
        auto before = page.evaluate(row_percents);
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(page.evaluate(row_percents), before);
    }

    void SetUp() override
    {
        fs::create_directories(m_media);
        fs::create_directories(m_out);
        for (auto name : { "a", "b", "c", "d" }) {
            m_inputs.push_back(m_media / (std::string(name) + ".wav"));
            make_media(m_inputs.back(), clip_seconds, 0);
        }
    }

    std::unique_ptr<Program> start(PageDriver& page, const std::string& name, const std::vector<std::string>& files)
    {
        auto environment = page.environment();
        environment["BRINDLECAST_FFMPEG_PATH"] = m_ffmpeg.string();
        environment["BRINDLECAST_FFPROBE_PATH"] = "/usr/bin/ffprobe";
        fs::create_directories(m_home / name);
        return std::make_unique<Program>(BRINDLECAST_DRIVER_PATH, m_home.environment(environment), m_home / name,
                                         files);
    }

    Home m_home;
    fs::path m_media = m_home / "media";
    fs::path m_out = m_home / "out";
    fs::path m_record = m_home / "runs.txt";
    fs::path m_ffmpeg = write_paced_ffmpeg(m_home / "tools", m_record);
    std::vector<fs::path> m_inputs;
};

TEST_F(BatchInTheWindow, SoundFilesAtAutoConvertSideBySide)
{
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) < 2)
        GTEST_SKIP() << "Auto runs one file at a time on one core";
    XDisplay display;
    PageDriver page(m_home / "driver");
    auto app = start(page, "auto", input_paths());
    auto window = display.wait_for_window(app->pid(), title, start_timeout);
    ASSERT_TRUE(window) << app->err();
    ASSERT_NO_FATAL_FAILURE(wait_until_listed(page, *app));
    EXPECT_EQ(page.evaluate("[...document.querySelectorAll('label')].find((label) =>"
                            " label.textContent.startsWith('Files at once')).querySelector('select').value"),
              "auto");

    ASSERT_EQ(page.evaluate(click_button("", "Extract MP3 audio")), true) << page.problem();
    ASSERT_TRUE(choose_output_folder(page, m_out)) << page.problem();
    ASSERT_EQ(page.evaluate(click_button(".run-row", "Run 4 jobs")), true) << page.problem();

    // The first two files convert at the same time, each its own FFmpeg.
    EXPECT_TRUE(eventually([&] {
        return conversion_state(app->pid(), m_inputs[0]) != 0 && conversion_state(app->pid(), m_inputs[1]) != 0;
    }, 30s)) << read_file(m_record);
    EXPECT_TRUE(page.wait_until("document.querySelector('.queue-summary').textContent.startsWith('2 of 4 · ')"
                                " && (" + queue_rows + ").filter((row) => row.split('|')[1] === 'running').length === 2",
                                10s))
        << page.evaluate(queue_rows).value_or(page.problem());
    show_queue(page);
    save_screenshot("window-files-at-once.png");

    ASSERT_TRUE(page.wait_until("document.querySelector('.run-button') !== null", 120s))
        << page.evaluate(queue_rows).value_or(page.problem()) << app->err();
    EXPECT_EQ(page.evaluate(queue_rows),
              nlohmann::json({ "a.mp3|completed|100%", "b.mp3|completed|100%", "c.mp3|completed|100%",
                               "d.mp3|completed|100%" }));
    EXPECT_EQ(names_in(m_out), (std::set<std::string> { "a.mp3", "b.mp3", "c.mp3", "d.mp3" }));
    for (auto name : { "a.mp3", "b.mp3", "c.mp3", "d.mp3" })
        EXPECT_NEAR(format_number(m_out / name, "duration"), clip_seconds, 0.2) << name;

    display.close(*window);
    EXPECT_EQ(app->wait_exit(30s), 0) << app->err();
}

TEST_F(BatchInTheWindow, PausedThenKilledResumesAtTheNextStartAndFinishesTheFilesLeft)
{
    XDisplay display;
    ino_t first_output = 0;
    {
        PageDriver page(m_home / "driver-1");
        auto app = start(page, "first", input_paths());
        ASSERT_TRUE(display.wait_for_window(app->pid(), title, start_timeout)) << app->err();
        ASSERT_NO_FATAL_FAILURE(wait_until_listed(page, *app));

        // MP3 from the sound, one file at a time, into an empty folder.
        ASSERT_EQ(page.evaluate(click_button("", "Extract MP3 audio")), true) << page.problem();
        ASSERT_EQ(page.evaluate("(() => { const select = [...document.querySelectorAll('label')]"
                                ".find((label) => label.textContent.startsWith('Files at once')).querySelector('select');"
                                " select.value = '1'; select.dispatchEvent(new Event('change', { bubbles: true }));"
                                " return true; })()"),
                  true)
            << page.problem();
        ASSERT_TRUE(choose_output_folder(page, m_out)) << page.problem();
        ASSERT_EQ(page.evaluate(click_button(".run-row", "Run 4 jobs")), true) << page.problem();
        ASSERT_TRUE(page.wait_until("document.querySelectorAll('.queue-list article').length === 4", 10s));
        show_queue(page);
        save_screenshot("window-batch-running.png");

        // Paused once the first file is written and the second under way, and killed so.
        wait_until_under_way(page, *app, 1);
        expect_pause_holds(page, *app, m_inputs[1], 1);
        kill(app->pid(), SIGKILL);
        ASSERT_EQ(app->wait_exit(10s), 128 + SIGKILL);
        first_output = file_identity(m_out / "a.mp3");
        EXPECT_NE(first_output, 0u);
        EXPECT_EQ(names_in(m_out).size(), 2u) << "a.mp3 and the part file of b";
    }

    PageDriver page(m_home / "driver-2");
    auto app = start(page, "second", {});
    auto window = display.wait_for_window(app->pid(), title, start_timeout);
    ASSERT_TRUE(window) << app->err();
    EXPECT_EQ(names_in(m_out), (std::set<std::string> { "a.mp3" })) << "the part file of b is swept at the start";
    ASSERT_TRUE(page.wait_until("document.querySelector('.engine-status.ready') !== null"
                                " && document.querySelector('.resume-banner p')?.textContent"
                                " === 'The last batch stopped with 3 files left.'",
                                start_timeout))
        << page.evaluate("document.body.innerText").value_or(page.problem()) << app->err();
    save_screenshot("window-resume-banner.png");
    ASSERT_TRUE(page.wait_until(click_button(".resume-banner", "Resume"), 10s)) << page.problem();

    // The rows as they were, the one that was running started over.
    auto rows = page.evaluate(queue_rows);
    ASSERT_TRUE(rows) << page.problem();
    ASSERT_EQ(rows->size(), 4u) << *rows;
    EXPECT_EQ((*rows)[0], "a.mp3|completed|100%");
    for (int i = 1; i < 4; ++i)
        EXPECT_TRUE(std::string((*rows)[i]).ends_with("|0%")) << *rows;
    EXPECT_EQ(page.evaluate("document.querySelector('.resume-banner') === null"), true);

    // Paused and resumed in the middle of the third file, which then goes on.
    wait_until_under_way(page, *app, 2);
    expect_pause_holds(page, *app, m_inputs[2], 2);
    ASSERT_EQ(page.evaluate(click_button(".run-row", "Resume")), true) << page.problem();
    EXPECT_TRUE(eventually([&] {
        char state = conversion_state(app->pid(), m_inputs[2]);
        return state != 0 && state != 'T';
    }, 10s)) << "FFmpeg still stopped";

    ASSERT_TRUE(page.wait_until("document.querySelector('.run-button') !== null", 120s))
        << page.evaluate(queue_rows).value_or(page.problem()) << app->err();
    show_queue(page);
    save_screenshot("window-resumed-batch-finished.png");
    EXPECT_EQ(page.evaluate(queue_rows),
              nlohmann::json({ "a.mp3|completed|100%", "b.mp3|completed|100%", "c.mp3|completed|100%",
                               "d.mp3|completed|100%" }));
    EXPECT_EQ(page.evaluate("localStorage.getItem('brindlecast_desktop_batch')"), nullptr)
        << "a finished batch is forgotten";

    // Every file converted once into the output it was planned for, whole, and nothing else.
    EXPECT_EQ(names_in(m_out), (std::set<std::string> { "a.mp3", "b.mp3", "c.mp3", "d.mp3" }));
    for (auto name : { "a.mp3", "b.mp3", "c.mp3", "d.mp3" })
        EXPECT_NEAR(format_number(m_out / name, "duration"), clip_seconds, 0.2) << name;
    EXPECT_EQ(file_identity(m_out / "a.mp3"), first_output) << "the finished file was left alone";
    std::vector<int> runs;
    for (auto& input : m_inputs)
        runs.push_back(conversions_of(m_record, input, m_out));
    EXPECT_EQ(runs, (std::vector<int> { 1, 2, 1, 1 })) << read_file(m_record);

    display.close(*window);
    EXPECT_EQ(app->wait_exit(30s), 0) << app->err();
}

} // namespace
} // namespace brindlecast::test
