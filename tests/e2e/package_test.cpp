// The Debian package as a person installs it: what it declares, the files it puts in place,
// what Debian's and the software centres' checks say of it, and the installed app opening
// its window on the X display that xvfb-run provides.

#include "harness.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string_view>

namespace brindlecast::test {
namespace {

namespace fs = std::filesystem;

const fs::path source_dir = BRINDLECAST_SOURCE_DIR;
const fs::path app_dir = "usr/lib/brindlecast-desktop";
const fs::path desktop_entry = "usr/share/applications/org.brindlecast.desktop.desktop";
const fs::path metainfo = "usr/share/metainfo/org.brindlecast.desktop.metainfo.xml";
const fs::path manual_page = "usr/share/man/man1/brindlecast-desktop.1.gz";
const fs::path changelog = "usr/share/doc/brindlecast-desktop/changelog.gz";
const std::string version = BRINDLECAST_VERSION;

// Runs a packaging tool to its end; its standard output, or a failed test.
std::string output_of(const std::string& program, const std::vector<std::string>& arguments)
{
    auto run = run_captured(program, arguments);
    EXPECT_TRUE(run) << program << ": " << (run ? "" : run.error());
    if (!run)
        return {};
    EXPECT_TRUE(run->status.success()) << program << ": " << run->err << run->out;
    return run->out;
}

// The first line of `text` that starts with `prefix`, without the prefix.
std::string line_after(const std::string& text, const std::string& prefix)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(prefix))
            return line.substr(prefix.size());
    }
    ADD_FAILURE() << "no line starts with " << prefix;
    return {};
}

// The one .deb that the package_build test left in the package folder.
fs::path built_package()
{
    std::vector<fs::path> packages;
    for (auto& entry : fs::directory_iterator(BRINDLECAST_PACKAGE_DIR)) {
        if (entry.path().extension() == ".deb")
            packages.push_back(entry.path());
    }
    EXPECT_EQ(packages.size(), 1u) << "in " << BRINDLECAST_PACKAGE_DIR;
    return packages.empty() ? fs::path() : packages.front();
}

// Every file and link below `root`, as paths relative to it.
std::set<std::string> files_below(const fs::path& root)
{
    std::set<std::string> files;
    for (auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory() || entry.is_symlink())
            files.insert(entry.path().lexically_relative(root).string());
    }
    return files;
}

// The package unpacked once, as `dpkg -x` lays it out below a scratch root.
class InstalledPackage : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_package = built_package();
        s_root = std::make_unique<TempDir>();
        output_of("dpkg-deb", { "-x", s_package.string(), s_root->path().string() });
    }
    static void TearDownTestSuite() { s_root.reset(); }

    static const fs::path& root() { return s_root->path(); }

    static inline fs::path s_package;
    static inline std::unique_ptr<TempDir> s_root;
};

TEST_F(InstalledPackage, DeclaresItsNameVersionDescriptionAndDependencies)
{
    auto field = [&](const std::string& name) {
        std::string value = output_of("dpkg-deb", { "--field", s_package.string(), name });
        return value.substr(0, value.find_last_not_of('\n') + 1);
    };
    EXPECT_EQ(field("Package"), "brindlecast-desktop");
    EXPECT_EQ(field("Version"), version);
    std::string description = field("Description");
    EXPECT_TRUE(description.starts_with("Private local audio and video conversion\n Brindlecast Desktop converts"))
        << description;
    EXPECT_EQ(field("Recommends"), "ffmpeg");
    // Found by dpkg-shlibdeps from what the app links.
    std::string depends = field("Depends");
    EXPECT_NE(depends.find("libgtk-3-0"), std::string::npos) << depends;
    EXPECT_NE(depends.find("libwebkit2gtk-4.1-0"), std::string::npos) << depends;
    for (auto library : { "libavformat59", "libavcodec59", "libavutil57", "libswscale6" })
        EXPECT_NE(depends.find(library), std::string::npos) << depends;
}

TEST_F(InstalledPackage, InstallsTheAppItsProbeHelperDesktopFilesAndDocumentsButNotTheBridgeTool)
{
    std::set<std::string> expected {
        "usr/bin/brindlecast-desktop",
        (app_dir / "brindlecast-desktop").string(),
        (app_dir / "brindlecast-probe").string(),
        desktop_entry.string(),
        metainfo.string(),
        manual_page.string(),
        changelog.string(),
        "usr/share/doc/brindlecast-desktop/copyright",
        "usr/share/icons/hicolor/32x32/apps/brindlecast-desktop.png",
        "usr/share/icons/hicolor/128x128/apps/brindlecast-desktop.png",
        "usr/share/icons/hicolor/256x256/apps/brindlecast-desktop.png",
    };
    // A packager may place the engine programs under binaries/ before building the package.
    for (auto tool : { "ffmpeg", "ffprobe" }) {
        if (fs::exists(source_dir / "binaries" / tool))
            expected.insert((app_dir / tool).string());
    }
    EXPECT_EQ(files_below(root()), expected);

    // The command on PATH leads to the app in its own folder, beside any bundled engine.
    EXPECT_EQ(fs::canonical(root() / "usr/bin/brindlecast-desktop"), fs::canonical(root() / app_dir / "brindlecast-desktop"));
    for (auto [drawn, size] : { std::pair { "32x32.png", "32x32" }, { "128x128.png", "128x128" }, { "128x128@2x.png", "256x256" } }) {
        EXPECT_EQ(read_file(root() / "usr/share/icons/hicolor" / size / "apps/brindlecast-desktop.png"),
                  read_file(source_dir / "icons" / drawn))
            << size;
    }
    EXPECT_LT(fs::file_size(s_package), 1'000'000u);
}

// What Debian's archive and the software centres run on a package and its files.
TEST_F(InstalledPackage, PassesLintianAppStreamAndDesktopEntryChecks)
{
    // Informational tags may stay; --fail-on makes errors and warnings fail the run.
    output_of("lintian", { "--fail-on", "error,warning", "--no-cfg", s_package.string() });
    std::string appstream = output_of("appstreamcli", { "validate", "--no-net", "--explain", (root() / metainfo).string() });
    EXPECT_EQ(appstream.find("W:"), std::string::npos) << appstream;
    EXPECT_EQ(output_of("desktop-file-validate", { (root() / desktop_entry).string() }), "");
}

// A file manager offers the app for every file it can convert: each extension's type,
// as the shared MIME database names it, is a listed type or a kind of one.
TEST_F(InstalledPackage, DesktopEntryOpensEveryMediaTypeTheAppReads)
{
    std::string entry = read_file(root() / desktop_entry);
    EXPECT_EQ(line_after(entry, "Exec="), "brindlecast-desktop %F");
    std::vector<std::string> listed;
    std::istringstream types(line_after(entry, "MimeType="));
    for (std::string type; std::getline(types, type, ';');)
        listed.push_back(type);

    // ".ts" is also a Qt translation's name: a file manager tells them apart by content, which
    // is an MPEG transport stream's own start here.
    std::string transport_stream = output_of("ffmpeg", { "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=0.2:size=64x64",
                                                         "-c:v", "mpeg2video", "-f", "mpegts", "-" });
    for (auto extension : { "mp4", "mov", "mkv", "webm", "avi", "m4v", "wmv", "mpg", "mpeg", "ts", "m2ts", "mts", "3gp",
                            "flv", "mp3", "wav", "flac", "m4a", "aac", "ogg", "opus", "oga", "mka", "wma", "aif", "aiff" }) {
        std::string name = std::string("clip.") + extension;
        bool sniffed = std::string_view(extension) == "ts";
        char* type = g_content_type_guess(name.c_str(), sniffed ? reinterpret_cast<const guchar*>(transport_stream.data()) : nullptr,
                                          sniffed ? transport_stream.size() : 0, nullptr);
        bool offered = std::ranges::any_of(listed, [&](const std::string& listed_type) {
            return g_content_type_is_a(type, listed_type.c_str());
        });
        EXPECT_TRUE(offered) << name << " is " << type;
        g_free(type);
    }
}

// The version that CMake's project declares, wherever the package shows one.
TEST_F(InstalledPackage, EveryPlaceShowsTheProjectVersion)
{
    // Answered without a display: none is set here, so a window could not even start.
    ScopedEnv no_x("DISPLAY", nullptr);
    ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
    auto run = run_captured((root() / "usr/bin/brindlecast-desktop").string(), { "--version" });
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->status.success()) << run->err;
    EXPECT_EQ(run->out, "Brindlecast Desktop " + version + "\n");

    EXPECT_NE(read_file(root() / metainfo).find("<release version=\"" + version + "\""), std::string::npos);
    std::string manual = output_of("gzip", { "-dc", (root() / manual_page).string() });
    EXPECT_NE(line_after(manual, ".TH ").find("\"Brindlecast Desktop " + version + "\""), std::string::npos) << manual;
    // The changelog is written by hand: its newest entry must name the version being packaged.
    std::string history = output_of("gzip", { "-dc", (root() / changelog).string() });
    EXPECT_TRUE(history.starts_with("brindlecast-desktop (" + version + ") ")) << history.substr(0, 80);
}

// As a packager ships it: FFmpeg and FFprobe beside the app and none on PATH.
TEST_F(InstalledPackage, InstalledAppFindsTheEngineBesideItAndClosesCleanly)
{
    for (auto tool : { "ffmpeg", "ffprobe" }) {
        if (!fs::exists(root() / app_dir / tool))
            fs::copy_file(fs::path("/usr/bin") / tool, root() / app_dir / tool);
    }
    Home home;
    Program app(root() / "usr/bin/brindlecast-desktop", home.environment({ { "PATH", (home / "empty").string() } }), home.path());
    XDisplay display;
    auto window = display.wait_for_window(app.pid(), "Brindlecast Desktop", 60s);
    ASSERT_TRUE(window) << app.err();
    EXPECT_TRUE(eventually([&] { return engine_pill_pixels(display, *window, ready_pill) > 100; }, 60s))
        << "the page never showed \"FFmpeg ready\": " << app.err();
    save_screenshot("package-installed-app.png");
    display.close(*window);
    EXPECT_EQ(app.wait_exit(30s), 0) << app.err();
}

} // namespace
} // namespace brindlecast::test
