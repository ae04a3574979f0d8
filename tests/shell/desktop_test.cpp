// The window's desktop commands, show_in_folder and notify, against stand-ins for the file
// manager, the folder view and the notification service on a private session bus.

#include "harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>

namespace brindlecast::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json lines_of(const fs::path& file)
{
    auto lines = json::array();
    if (!fs::exists(file))
        return lines;
    std::istringstream text { read_file(file) };
    for (std::string line; std::getline(text, line);)
        lines.push_back(json::parse(line));
    return lines;
}

class DesktopPeers : public testing::Test {
protected:
    DesktopPeers()
    {
        for (auto folder : { "record", "steps", "out" })
            fs::create_directories(m_home / folder);
    }

    // Starts the probe on a private session bus with the stand-ins named in `services`.
    std::unique_ptr<Program> start(const std::string& services, const json& request)
    {
        // The quotes keep each path and the list of services a single argument of the script.
        auto wrapper = write_script(m_home / "with-peers", "exec dbus-run-session -- /usr/bin/python3 '"
                                        + std::string(BRINDLECAST_DESKTOP_PEERS) + "' '" + (m_home / "record").string()
                                        + "' '" + services + "' '" + BRINDLECAST_PROBE_PATH + "'");
        return std::make_unique<Program>(wrapper, m_home.environment({ { "BRINDLECAST_PROBE_MODE", "desktop" },
                                                                       { "BRINDLECAST_PROBE_REQUEST", request.dump() },
                                                                       { "BRINDLECAST_PROBE_STEPS", (m_home / "steps").string() } }),
                                         m_home.path());
    }

    // A folder view registered as the program that opens folders; it notes what it was given.
    void register_folder_view()
    {
        // Appending makes a second opening show up as a second line.
        auto view = write_script(m_home / "folder-view", "echo \"$@\" >> '" + (m_home / "record/folder-view.txt").string() + "'");
        fs::create_directories(m_home / "data/applications");
        write_file(m_home / "data/applications/stand-in-folders.desktop",
                   "[Desktop Entry]\nType=Application\nName=Folders\nExec=" + view.string()
                       + " %U\nMimeType=inode/directory;\nNoDisplay=true\n");
        write_file(m_home / "config/mimeapps.list", "[Default Applications]\ninode/directory=stand-in-folders.desktop\n");
    }

    // Waits for the probe to end, so the step files it needs must be written before this call.
    // Output that isn't JSON gives a discarded value here instead of an exception.
    static json report_of(Program& program)
    {
        EXPECT_EQ(program.wait_exit(120s), 0) << program.err();
        return json::parse(program.out(), nullptr, false);
    }

    fs::path record(const std::string& name) const { return m_home / "record" / name; }
    // The space and the accented letter show whether the path is percent-encoded on its way to the
    // file manager.
    std::string clip() const { return (m_home / "out/my clip é.mp4").string(); }

    Home m_home;
};

json resolved(const json& value)
{
    return { { "resolved", value } };
}

// The type is compared too, so the same text rejected as something other than a string fails the
// test.
json rejected(const std::string& text)
{
    return { { "rejected", text }, { "type", "string" } };
}

TEST_F(DesktopPeers, ShowInFolderAsksTheFileManagerAndRefusesWhatIsNotAFile)
{
    write_file(clip(), "converted");
    // A pipe exists and is not a folder, so only a check for a regular file turns it down.
    ASSERT_EQ(mkfifo((m_home / "out/pipe").c_str(), 0600), 0);
    // With a folder view at hand, an unwanted fallback would leave a record.
    register_folder_view();
    auto refused = "The file to show does not exist or is not a regular file.";
    json show { clip(), "out/my clip é.mp4", (m_home / "out/missing.mp4").string(), (m_home / "out").string(),
                (m_home / "out/pipe").string(), "" };
    // No notification service on this bus: nothing can be sent.
    auto probe = start("file-manager", { { "show", show }, { "steps", { "inactive" } } });
    write_file(m_home / "steps/inactive", "");
    auto report = report_of(*probe);
    // Results come in the order of the paths in `show`. The parentheses keep the macro from
    // splitting its arguments at the commas inside the braces.
    EXPECT_EQ(report["shown"], (json { resolved(nullptr), rejected("The file to show must be given by its absolute path."),
                                       rejected(refused), rejected(refused), rejected(refused),
                                       rejected("The file to show must be given by its absolute path.") }));
    // One line for six paths: the refused ones never reached the file manager. The space becomes
    // %20, and é, two bytes in UTF-8, becomes %C3%A9.
    EXPECT_EQ(lines_of(record("ShowItems.jsonl")),
              (json { { { "file://" + (m_home / "out").string() + "/my%20clip%20%C3%A9.mp4" }, "" } }));
    EXPECT_FALSE(fs::exists(record("folder-view.txt"))) << "the folder was opened although the file manager answered";
    EXPECT_EQ(report["notified"], (json { resolved(false) }));
    EXPECT_EQ(report["badNotify"],
              rejected("invalid args `body` for command `notify`: command notify missing required key body"));
}

TEST_F(DesktopPeers, WithoutAFileManagerTheFolderIsOpenedInstead)
{
    write_file(clip(), "converted");
    register_folder_view();
    auto report = report_of(*start("", { { "show", { clip() } }, { "steps", json::array() } }));
    EXPECT_EQ(report["shown"], (json { resolved(nullptr) }));
    // The view runs as a program of its own and may write its record after the probe has ended.
    ASSERT_TRUE(eventually([&] { return fs::exists(record("folder-view.txt")); }, 10s));
    EXPECT_EQ(read_file(record("folder-view.txt")), (m_home / "out").string() + "\n");
}

TEST_F(DesktopPeers, WithNeitherTheCallFailsAndNothingIsOpened)
{
    write_file(clip(), "converted");
    auto report = report_of(*start("", { { "show", { clip() } }, { "steps", json::array() } }));
    EXPECT_EQ(report["shown"], (json { rejected("No file manager answered and no program is set to open folders.") }));
}

// The notification goes out only while the window is not the active one, and activating it
// brings the window to the front.
TEST_F(DesktopPeers, AnInactiveWindowGetsTheNotificationAndItsActionPresentsTheWindow)
{
    auto probe = start("notifications", { { "show", json::array() }, { "steps", { "inactive", "active" } } });
    // The file may exist before its content does, and std::stoi throws on empty text.
    ASSERT_TRUE(eventually([&] { return fs::exists(record("program.pid")) && !read_file(record("program.pid")).empty(); }, 30s));
    XDisplay display;
    // The process started here is the wrapper, so the window is looked up by the recorded process
    // id.
    auto window = display.wait_for_window(std::stoi(read_file(record("program.pid"))), "Brindlecast Desktop", 60s);
    ASSERT_TRUE(window) << probe->err();

    display.focus_nothing();
    // Gives the loss of focus time to reach the program before the step asks for a notification.
    std::this_thread::sleep_for(500ms);
    write_file(m_home / "steps/inactive", "");
    ASSERT_TRUE(eventually([&] { return lines_of(record("Notify.jsonl")).size() == 1; }, 30s)) << probe->err();
    EXPECT_EQ(lines_of(record("Notify.jsonl"))[0],
              (json { { "appName", "Brindlecast Desktop" }, { "summary", "Batch finished" }, { "body", "2 converted · 40 s" },
                      { "actions", { "default", "" } }, { "desktopEntry", "org.brindlecast.desktop" } }));
    // Sending alone must not raise the window; otherwise the focus awaited below would prove
    // nothing about the action.
    EXPECT_FALSE(display.has_focus(*window));

    write_file(record("invoke"), "");
    EXPECT_TRUE(eventually([&] { return display.has_focus(*window); }, 10s)) << "the window was not presented";
    // Written only after the focus has arrived, so that the second request meets an active window
    // and resolves to false.
    write_file(m_home / "steps/active", "");
    auto report = report_of(*probe);
    EXPECT_EQ(report["notified"], (json { resolved(true), resolved(false) }));
    EXPECT_EQ(lines_of(record("Notify.jsonl")).size(), 1u) << "the active window was notified";
}

} // namespace
} // namespace brindlecast::test
