// The engine locator: override, next to the program, search path, in that order.

#include "engine/locator.hpp"
#include "fake_tools.hpp"

#include <gtest/gtest.h>

namespace brindlecast {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// No overrides; app/ is the program's folder D, with app/bin/ in it.
class Locator : public test::FakeEngineTest {
protected:
    // The base's `dir` and the member `app` are both set before this body runs. The call makes
    // `app` and `bin` in one go.
    Locator() { fs::create_directories(app / "bin"); }

    // The base fixture sets the same two variables. These members are built after it, so their
    // unset state is what the tests see, and they are destroyed before it, so the settings unwind
    // in reverse order.
    ScopedEnv no_ffmpeg_override { "BRINDLECAST_FFMPEG_PATH", nullptr };
    ScopedEnv no_ffprobe_override { "BRINDLECAST_FFPROBE_PATH", nullptr };
    fs::path app = dir / "app";
    // No test writes a file here; only the folder part of this path matters to the lookup.
    fs::path program = app / "brindlecast-desktop";

    // Each fake logs to the shared `log`, which lets a test tell whether and how often the locator
    // ran something.
    fs::path tool(const fs::path& at, const std::string& body = "exit 0")
    {
        return test::write_fake_tool(at, log, body);
    }

    std::string locate(std::string_view name = "ffmpeg")
    {
        // Passing `program` keeps the result independent of where the test binary itself lies.
        // Errors get a prefix so that one string comparison covers both outcomes.
        auto found = executable(name, program);
        return found ? *found : "error: " + found.error();
    }
};

TEST_F(Locator, OverrideWinsOverEverythingElse)
{
    // All three places hold a working tool, so only the order of the lookup decides.
    auto chosen = tool(dir / "chosen-ffmpeg");
    tool(app / "ffmpeg");
    tool(tools / "ffmpeg");
    ScopedEnv set("BRINDLECAST_FFMPEG_PATH", chosen.c_str());
    EXPECT_EQ(locate(), chosen.string());
    EXPECT_TRUE(test::log_lines(log).empty()); // nothing was run to find it
}

TEST_F(Locator, OverrideIsReturnedUnchecked)
{
    // A regular file without execute permission, and a path with a non-UTF-8 byte.
    fs::path odd = dir / "ff\xFFmpeg";
    test::write_file(odd, "not a program");
    ScopedEnv set("BRINDLECAST_FFMPEG_PATH", odd.c_str());
    // The path must come back byte for byte, including \xFF, without a conversion to valid UTF-8.
    EXPECT_EQ(locate(), odd.string());
}

TEST_F(Locator, OverrideThroughASymbolicLinkCounts)
{
    auto target = tool(dir / "real-ffmpeg");
    fs::create_symlink(target, dir / "link-ffmpeg");
    ScopedEnv set("BRINDLECAST_FFMPEG_PATH", (dir / "link-ffmpeg").c_str());
    // The answer is the link's own path, not the target it resolves to.
    EXPECT_EQ(locate(), (dir / "link-ffmpeg").string());
}

struct IgnoredOverride {
    const char* name;
    std::string value; // relative to the scratch folder unless empty
};

class IgnoredOverrides : public Locator, public testing::WithParamInterface<IgnoredOverride> { };

TEST_P(IgnoredOverrides, FallThroughSilently)
{
    fs::create_directories(dir / "a-directory");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // An empty value is passed on as it is. Joined to `dir` it would name the scratch folder and
    // only repeat the directory row.
    std::string value = GetParam().value.empty() ? "" : (dir / GetParam().value).string();
    ScopedEnv set("BRINDLECAST_FFMPEG_PATH", value.c_str());
    // The copy next to the program is the next place in the order, so finding it shows that the
    // override was skipped without an error.
    tool(app / "ffmpeg");
    EXPECT_EQ(locate(), (app / "ffmpeg").string());
}

INSTANTIATE_TEST_SUITE_P(Table, IgnoredOverrides,
    testing::Values(IgnoredOverride { "directory", "a-directory" }, IgnoredOverride { "missing", "missing-ffmpeg" },
        IgnoredOverride { "empty", "" }, IgnoredOverride { "dangling_link", "dangling" }),
    test::RowName());

TEST_F(Locator, RelativeOverrideIsTestedFromTheWorkingDirectoryAndStaysRelative)
{
    fs::create_directories(dir / "cwd" / "tools");
    tool(dir / "cwd" / "tools" / "ffmpeg");
    ScopedEnv set("BRINDLECAST_FFMPEG_PATH", "tools/ffmpeg");
    {
        test::ScopedCurrentDirectory cwd(dir / "cwd");
        EXPECT_EQ(locate(), "tools/ffmpeg");
    }
    // From elsewhere the same relative value names nothing: on to the search path.
    tool(tools / "ffmpeg");
    EXPECT_EQ(locate(), "ffmpeg");
}

TEST_F(Locator, NextToTheProgramBeforeItsBinFolder)
{
    tool(app / "ffmpeg");
    tool(app / "bin" / "ffmpeg");
    tool(tools / "ffmpeg");
    EXPECT_EQ(locate(), (app / "ffmpeg").string());
}

TEST_F(Locator, ADirectoryNextToTheProgramIsPassedOver)
{
    // A folder has the right name and exists, so a test for existence alone would stop here and
    // never reach `bin`.
    fs::create_directories(app / "ffmpeg");
    tool(app / "bin" / "ffmpeg");
    EXPECT_EQ(locate(), (app / "bin" / "ffmpeg").string());
}

TEST_F(Locator, ANeighbourWithoutExecutePermissionIsReturnedAllTheSame)
{
    // A neighbour only has to be a regular file. On the search path it is different: there a tool
    // that cannot launch counts as not found.
    test::write_file(app / "ffprobe", "not a program");
    EXPECT_EQ(locate("ffprobe"), (app / "ffprobe").string());
}

TEST_F(Locator, SearchPathGivesTheBareNameWhateverTheExitStatus)
{
    // A tool on the search path is found by launching it. Having started is enough, so exit status
    // 3 still gives the bare name.
    tool(tools / "ffmpeg", "exit 3");
    EXPECT_EQ(locate(), "ffmpeg");
    // Run once, with "-version" only, standard input on the null device.
    EXPECT_EQ(test::log_lines(log), (std::vector<std::string> { "ffmpeg|-version|stdin=/dev/null" }));
}

TEST_F(Locator, UnknownProgramPathGoesStraightToTheSearchPath)
{
    tool(tools / "ffprobe");
    auto found = executable("ffprobe", std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, "ffprobe");
    // A path of a single component has an empty parent, so it gives no folder to look in, just
    // like nullopt.
    EXPECT_EQ(executable("ffprobe", fs::path("no-parent")).value_or("?"), "ffprobe");
}

TEST_F(Locator, NotFoundMessagesNameTheToolAndItsVariable)
{
    EXPECT_EQ(locate("ffmpeg"), "error: ffmpeg was not found. Install it on PATH or set BRINDLECAST_FFMPEG_PATH.");
    EXPECT_EQ(locate("ffprobe"), "error: ffprobe was not found. Install it on PATH or set BRINDLECAST_FFPROBE_PATH.");
}

TEST_F(Locator, AToolOnThePathThatCannotLaunchIsNotFound)
{
    test::write_file(tools / "ffmpeg", "no execute permission");
    EXPECT_EQ(locate(), "error: ffmpeg was not found. Install it on PATH or set BRINDLECAST_FFMPEG_PATH.");
}

TEST_F(Locator, EachCallLooksAfresh)
{
    // Each step changes one candidate and asks again, so a remembered answer would fail: search
    // path, then `bin`, then the override, back to `bin` when the inner scope ends, and nothing
    // once both files are removed.
    tool(tools / "ffmpeg");
    EXPECT_EQ(locate(), "ffmpeg");
    tool(app / "bin" / "ffmpeg");
    EXPECT_EQ(locate(), (app / "bin" / "ffmpeg").string());
    auto chosen = tool(dir / "chosen");
    {
        ScopedEnv set("BRINDLECAST_FFMPEG_PATH", chosen.c_str());
        EXPECT_EQ(locate(), chosen.string());
    }
    EXPECT_EQ(locate(), (app / "bin" / "ffmpeg").string());
    fs::remove(app / "bin" / "ffmpeg");
    fs::remove(tools / "ffmpeg");
    EXPECT_EQ(locate(), "error: ffmpeg was not found. Install it on PATH or set BRINDLECAST_FFMPEG_PATH.");
}

TEST(LocatorOfThisProgram, FindsTheRealToolsOnThePath)
{
    ScopedEnv ffmpeg_override("BRINDLECAST_FFMPEG_PATH", nullptr);
    ScopedEnv ffprobe_override("BRINDLECAST_FFPROBE_PATH", nullptr);
    // Without a second argument the function uses its own default for the program's path. The bare
    // name is expected, so the real tools must be on PATH and none may lie beside the test binary
    // or in a `bin` folder there.
    EXPECT_EQ(executable("ffmpeg").value_or("?"), "ffmpeg");
    EXPECT_EQ(executable("ffprobe").value_or("?"), "ffprobe");
}

} // namespace
} // namespace brindlecast
