// The window's bridge, content policy, dialogs and page data, checked from inside the real
// web view by the test page that brindlecast-shell-probe shows.

#include "harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <csignal>
#include <set>

namespace brindlecast::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the probe program in a mode named through its environment and checks what it leaves behind:
// the JSON it prints, its exit code and the files in its home. start launches the process,
// report_of waits for its end and parses its output, and run joins the two for modes that finish
// without help. The dialog and closing tests hold the Program themselves, because they must act on
// its window while it runs. The home belongs to the fixture, so runs within one test share it.
class ProbePage : public testing::Test {
protected:
    // The environment is taken by value so that the mode can be added to it; a mode the caller had
    // put there is overwritten.
    std::unique_ptr<Program> start(const std::string& mode, std::map<std::string, std::string> environment = {})
    {
        environment["BRINDLECAST_PROBE_MODE"] = mode;
        return std::make_unique<Program>(BRINDLECAST_PROBE_PATH, m_home.environment(environment), m_home.path());
    }

    // Waits for the end before reading the output, so the probe must need nothing more from the
    // test by then. A bad exit gives a null value, which the callers' comparisons or is_object
    // checks turn into a failure. ADD_FAILURE is used because the ASSERT macros cannot leave a
    // function that returns a value.
    static json report_of(Program& probe)
    {
        if (probe.wait_exit(120s) != 0) {
            ADD_FAILURE() << "the probe did not end well: " << probe.err();
            return json();
        }
        // With exceptions off, malformed output becomes a discarded value, which is not an object,
        // instead of throwing.
        auto report = json::parse(probe.out(), nullptr, false);
        // The message is built only when the check fails, and then the report is an object; the
        // array that the dialogs mode reports is not indexed by name here.
        EXPECT_FALSE(report.is_object() && report.contains("error")) << report["error"];
        return report;
    }

    json run(const std::string& mode)
    {
        auto probe = start(mode);
        return report_of(*probe);
    }

    Home m_home;
};

// The report entry of a refused call. The type is compared too, so the same text under another
// type does not match.
json rejected(const std::string& text)
{
    return { { "rejected", text }, { "type", "string" } };
}

TEST_F(ProbePage, BridgeCarriesCallsRepliesAndEvents)
{
    auto report = run("bridge");
    // Fatal, because indexing a discarded value by name throws and indexing a null one would only
    // add misleading failures.
    ASSERT_TRUE(report.is_object()) << report;
    // The parentheses around the braces keep the macro from splitting its arguments at the commas
    // inside.
    EXPECT_EQ(report["echo"], (json { { "resolved", { { "list", { 1, "two", nullptr } }, { "text", "é ✓" } } } }));
    EXPECT_EQ(report["failure"], rejected("Nope: \"quoted\" and\nnew line"));
    // Command names must match exactly: the second differs from engine_info only by a trailing
    // space, hence the two spaces in its message.
    EXPECT_EQ(report["unknown"], (json { rejected("Command Engine_info not found"),
                                         rejected("Command engine_info  not found"),
                                         rejected("Command read_file not found"),
                                         rejected("Command openDialog not found") }));
    EXPECT_EQ(report["coreArgumentError"],
              rejected("invalid args `path` for command `probe_media`: command probe_media missing required key path"));
    EXPECT_EQ(report["badDialogFilter"], rejected("Dialog filter extensions may hold only letters and digits."));

    auto& later = report["later"];
    EXPECT_EQ(later["value"], "late");
    // Only a lower bound, so a slow machine cannot fail it. Without a real wait the order below
    // would prove little.
    EXPECT_GE(later["milliseconds"].get<double>(), 1900);
    EXPECT_EQ(later["order"], (json { "echo", "later" })) << "a waiting call held up another";
    EXPECT_EQ(later["eventsBeforeReply"], 3) << "events must all arrive before their call's reply";
    // Arrays compare by position, so this checks the number of events and their order as well as
    // their content.
    EXPECT_EQ(report["events"]["heard"], (json { { { "jobId", "probe" }, { "progress", 1 } },
                                                 { { "jobId", "probe" }, { "progress", 2 } },
                                                 { { "jobId", "probe" }, { "progress", 3 } } }));
    EXPECT_EQ(report["events"]["heardTwice"], 3);
    EXPECT_EQ(report["events"]["unsubscribed"], 0);
    EXPECT_EQ(report["manyInOrder"], true);
    EXPECT_EQ(report["frozen"], true);
    EXPECT_EQ(report["replaceRefused"], "TypeError");
    EXPECT_EQ(report["stillThere"], true);
}

TEST_F(ProbePage, PolicyRefusesWhatIsNotThePagesOwn)
{
    auto report = run("policy");
    ASSERT_TRUE(report.is_object()) << report;
    EXPECT_EQ(report["inlineScriptRan"], false);
    EXPECT_EQ(report["foreignScriptRan"], false);
    EXPECT_EQ(report["evalRefused"], "EvalError") << report["evalResult"];
    EXPECT_TRUE(report["fileFetch"].contains("rejected")) << report["fileFetch"];
    EXPECT_TRUE(report["foreignFetch"].contains("rejected")) << report["foreignFetch"];
    // The text is a script that would set the flag checked above: fetching it must succeed without
    // running it.
    EXPECT_EQ(report["ownFetch"], (json { { "resolved", "window.foreignScriptRan = true;\n" } }));
    // The stylesheet only applies when it comes with its content type (nosniff).
    EXPECT_EQ(report["stylesheet"], "rgb(1, 2, 3)");
    // Inline styles are allowed where inline scripts are not, since the policy's style-src holds
    // 'unsafe-inline'.
    EXPECT_EQ(report["inlineStyleWidth"], "37px");
    EXPECT_NE(report["fallback"]["resolved"].get<std::string>().find("Shell probe"), std::string::npos);
    EXPECT_NE(report["withHtml"]["resolved"].get<std::string>().find("about page"), std::string::npos);
    EXPECT_NE(report["withIndex"]["resolved"].get<std::string>().find("docs page"), std::string::npos);
    EXPECT_EQ(report["newWindow"], true);
    EXPECT_EQ(report["stayed"], "app://main/index.html");

    // Looks for one violation with both values; further violations in the report do no harm.
    auto refused = [&](const std::string& blocked, const std::string& directive) {
        return std::ranges::any_of(report["violations"], [&](const json& violation) {
            return violation["blocked"] == blocked && violation["directive"] == directive;
        });
    };
    // The policy names only script-src, but a violation carries the effective directive:
    // script-src-elem for script elements, script-src for eval.
    EXPECT_TRUE(refused("inline", "script-src-elem")) << report["violations"];
    EXPECT_TRUE(refused("app://elsewhere/assets/foreign.js", "script-src-elem")) << report["violations"];
    EXPECT_TRUE(refused("eval", "script-src")) << report["violations"];
    // A name under .invalid never resolves, so the failed fetch alone would not show that the
    // policy stopped it.
    EXPECT_TRUE(refused("https://example.invalid/data", "connect-src")) << report["violations"];
}

TEST_F(ProbePage, LocalStorageOutlivesTheProgramInTheDataFolder)
{
    // Two processes in one home: the second must count the run that the first one stored.
    EXPECT_EQ(run("storage"), (json { { "runsBefore", 0 } }));
    EXPECT_EQ(run("storage"), (json { { "runsBefore", 1 } }));
    EXPECT_TRUE(fs::exists(m_home / "data/org.brindlecast.desktop/localstorage"));
    // Only the graphics and font libraries keep caches of their own beside ours.
    std::set<std::string> ours { "org.brindlecast.desktop", "mesa_shader_cache", "fontconfig" };
    // The iterator throws on a missing folder, so all four must exist after the runs.
    for (auto folder : { "data", "cache", "config", "state" }) {
        for (auto& entry : fs::directory_iterator(m_home / folder))
            EXPECT_TRUE(ours.contains(entry.path().filename().string())) << entry.path();
    }
}

// The arguments pass through the shell, so callers quote what must stay one word. A failed command
// ends only this function, and its caller goes on.
void xdotool(const std::string& arguments)
{
    std::string command = "xdotool " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Closing the window while a conversion runs stops its FFmpeg, removes the part file it was
// writing and ends the program normally once every worker has finished.
TEST_F(ProbePage, ClosingTheWindowStopsTheRunningConversion)
{
    auto input = m_home / "input.mp4";
    make_media(input, 1);
    auto output = m_home / "output.mp4";
    // Written after the partial output, so its presence shows that the converter got that far.
    auto started = m_home / "ffmpeg.pid";
    // Tells its version (the window asks as it starts) and lists the software encoders;
    // converts by writing part of the output, then running until killed as that same
    // process (exec).
    auto ffmpeg = write_script(m_home / "ffmpeg",
                               "case \"$*\" in -version) echo 'ffmpeg version 9'; exit 0 ;;\n"
                               "*-encoders*) echo ' V....D libx264'; echo ' A....D aac'; exit 0 ;; esac\n"
                               "for last; do :; done\necho partial > \"$last\"\necho $$ > '"
                                   + started.string() + "'\nexec sleep 600");
    json request { { "jobId", "closing" }, { "inputPath", input }, { "outputPath", output },
                   { "container", "mp4" }, { "videoCodec", "h264" }, { "audioCodec", "aac" },
                   { "height", nullptr }, { "quality", 23 }, { "removeMetadata", false } };
    auto probe = start("closing", { { "BRINDLECAST_PROBE_REQUEST", request.dump() },
                                    { "BRINDLECAST_FFMPEG_PATH", ffmpeg.string() } });
    XDisplay display;
    auto window = display.wait_for_window(probe->pid(), "Brindlecast Desktop", 60s);
    ASSERT_TRUE(window) << probe->err();
    // Counts names such as .output.mp4.x; the finished output.mp4 lacks the leading dot and is not
    // counted.
    auto part_files = [&] {
        int parts = 0;
        for (const auto& entry : fs::directory_iterator(m_home.path()))
            parts += entry.path().filename().string().starts_with(".output.mp4.");
        return parts;
    };
    ASSERT_TRUE(eventually([&] { return fs::exists(started) && part_files() == 1; }, 60s)) << probe->out() << probe->err();
    pid_t engine = std::stoi(read_file(started));
    EXPECT_FALSE(fs::exists(output)) << "an unfinished file under the final name";

    display.close(*window);
    // The checks below mean something only once the program has ended.
    EXPECT_EQ(probe->wait_exit(30s), 0) << probe->err();
    EXPECT_FALSE(fs::exists(output));
    EXPECT_EQ(part_files(), 0) << "the part file was left behind";
    // Signal 0 only asks whether the process exists. A killed child that nobody has reaped still
    // exists, so this needs it reaped too.
    EXPECT_NE(kill(engine, 0), 0) << "FFmpeg outlived the program";
}

// Types a path into the dialog's location field, or cancels it. Under load keys can arrive
// before the dialog takes them, so a dialog still open is answered again.
void answer_dialog(XDisplay& display, pid_t pid, const std::string& title, const std::string& path)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto dialog = display.wait_for_window(pid, title, 60s);
        ASSERT_TRUE(dialog) << "no dialog " << title;
        std::this_thread::sleep_for(500ms);
        xdotool("windowfocus --sync " + std::to_string(*dialog));
        if (path.empty()) {
            xdotool("key Escape");
        } else {
            // Ctrl+L opens GTK's location field, and Ctrl+A selects what an earlier attempt left
            // there, so that typing replaces it.
            xdotool("key ctrl+l");
            xdotool("key ctrl+a");
            xdotool("type --delay 20 '" + path + "'");
            xdotool("key Return");
        }
        // Asks about this window's id, not the title, because the next dialog may bear the same
        // title.
        if (eventually([&] { return !display.is_shown(*dialog); }, 10s))
            return;
    }
    FAIL() << title << " stayed open";
}

TEST_F(ProbePage, OpenDialogsAnswerWithPathsOrNull)
{
    fs::create_directories(m_home / "media");
    fs::create_directories(m_home / "out");
    auto clip = (m_home / "media/CLIP.MP4").string();
    auto movie = (m_home / "media/IMG_0001.MOV").string();
    write_file(clip, "");
    write_file(movie, "");

    auto probe = start("dialogs");
    XDisplay display;
    // The answers must come in the order in which the page opens its dialogs; the third is
    // cancelled.
    answer_dialog(display, probe->pid(), "Add files", clip);
    answer_dialog(display, probe->pid(), "Choose folder", (m_home / "out").string());
    answer_dialog(display, probe->pid(), "Add files", "");
    answer_dialog(display, probe->pid(), "Add files", movie);

    auto report = report_of(*probe);
    // The first answer is a list even for one file, the last a bare string, and the cancelled one
    // null.
    EXPECT_EQ(report, (json { { { "resolved", { clip } } },
                              { { "resolved", (m_home / "out").string() } },
                              { { "resolved", nullptr } },
                              { { "resolved", movie } } }));
    // GTK may leave an empty recent-files list, but no pick may be recorded in it.
    auto recent = m_home / "data/recently-used.xbel";
    auto recorded = fs::exists(recent) ? read_file(recent) : "";
    EXPECT_EQ(recorded.find("media"), std::string::npos) << recorded;
}

} // namespace
} // namespace brindlecast::test
