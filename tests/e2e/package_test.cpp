// The Debian package as a person installs it: what it declares, the files it puts in place,
// and the installed app opening its window on the X display that xvfb-run provides.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <set>

namespace brindlecast::test {
namespace {

namespace fs = std::filesystem;

const fs::path source_dir = BRINDLECAST_SOURCE_DIR;
const fs::path app_dir = "usr/lib/brindlecast-desktop";

// Runs a packaging tool to its end; its standard output, or a failed test.
std::string output_of(const std::string& program, const std::vector<std::string>& arguments)
{
    auto run = run_captured(program, arguments);
    EXPECT_TRUE(run) << program << ": " << (run ? "" : run.error());
    if (!run)
        return {};
    EXPECT_TRUE(run->status.success()) << program << ": " << run->err;
    return run->out;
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

TEST_F(InstalledPackage, DeclaresItsNameVersionAndDependencies)
{
    auto field = [&](const std::string& name) {
        std::string value = output_of("dpkg-deb", { "--field", s_package.string(), name });
        return value.substr(0, value.find_last_not_of('\n') + 1);
    };
    EXPECT_EQ(field("Package"), "brindlecast-desktop");
    EXPECT_EQ(field("Version"), "0.1.0");
    EXPECT_EQ(field("Description"), "Private local audio and video conversion");
    EXPECT_EQ(field("Recommends"), "ffmpeg");
    // Found by dpkg-shlibdeps from what the app links.
    std::string depends = field("Depends");
    EXPECT_NE(depends.find("libgtk-3-0"), std::string::npos) << depends;
    EXPECT_NE(depends.find("libwebkit2gtk-4.1-0"), std::string::npos) << depends;
}

TEST_F(InstalledPackage, InstallsTheAppItsMenuEntryAndIconsButNotTheBridgeTool)
{
    std::set<std::string> expected {
        "usr/bin/brindlecast-desktop",
        (app_dir / "brindlecast-desktop").string(),
        "usr/share/applications/brindlecast-desktop.desktop",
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
    EXPECT_EQ(read_file(root() / "usr/share/applications/brindlecast-desktop.desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Brindlecast Desktop\n"
              "Comment=Private local audio and video conversion\n"
              "Exec=brindlecast-desktop\n"
              "Icon=brindlecast-desktop\n"
              "Terminal=false\n"
              "Categories=AudioVideo;\n");
    for (auto [drawn, size] : { std::pair { "32x32.png", "32x32" }, { "128x128.png", "128x128" }, { "128x128@2x.png", "256x256" } }) {
        EXPECT_EQ(read_file(root() / "usr/share/icons/hicolor" / size / "apps/brindlecast-desktop.png"),
                  read_file(source_dir / "icons" / drawn))
            << size;
    }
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
