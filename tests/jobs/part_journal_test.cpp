// The journal of part files: what a start sweeps away after a program ended abruptly, and
// what it must leave.

#include "jobs/part_journal.hpp"
#include "support.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace brindlecast {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Journals the files from a child process that then ends without tidying up, as a crash would.
void journal_in_a_program_that_ends_abruptly(const std::vector<fs::path>& parts)
{
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PartJournal journal;
        bool recorded = true;
        for (const auto& part : parts)
            recorded = journal.record(part) && recorded;
        ::_exit(recorded ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PartJournal, ASweepDeletesOnlyPartFilesStillAsAnEndedProgramLeftThem)
{
    TempDir state, out;
    test::ScopedEnv state_home("XDG_STATE_HOME", state.path().c_str());
    const fs::path abandoned = out / ".a.mp4.k3f9.part", replaced = out / ".b.mp4.x1y2.part",
                   unnamed = out / ".c.mp4.zzzz.part", running = out / ".d.mp4.r0r0.part";
    for (const auto& part : {abandoned, replaced, unnamed, running})
        test::write_file(part, "partial");
    journal_in_a_program_that_ends_abruptly({abandoned, replaced});

    // A newer file at a recorded path (its inode number may well be the old one's).
    fs::remove(replaced);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    test::write_file(replaced, "newer");
    PartJournal alive;
    ASSERT_TRUE(alive.record(running));
    EXPECT_FALSE(alive.record(out / "never-written.part"));

    sweep_abandoned_parts();
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_EQ(test::read_file(replaced), "newer");
    EXPECT_TRUE(fs::exists(unnamed)) << "a file that no journal names was deleted";
    EXPECT_TRUE(fs::exists(running)) << "the part file of a running program was deleted";

    // Only the running program's journal is left, and only while it has a part file.
    const fs::path folder = state / "org.brindlecast.desktop";
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
    alive.forget(running);
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(fs::exists(running)) << "forgetting a part file is no deletion";
}

TEST(PartJournal, StateFolderFollowsTheBaseDirectoryRules)
{
    test::ScopedEnv home("HOME", "/home/someone");
    {
        test::ScopedEnv state_home("XDG_STATE_HOME", "/var/state");
        EXPECT_EQ(state_folder(), fs::path("/var/state/org.brindlecast.desktop"));
    }
    for (const char* ignored : {"relative/state", "", static_cast<const char*>(nullptr)}) {
        test::ScopedEnv state_home("XDG_STATE_HOME", ignored);
        EXPECT_EQ(state_folder(), fs::path("/home/someone/.local/state/org.brindlecast.desktop"));
    }
    test::ScopedEnv no_home("HOME", nullptr);
    test::ScopedEnv no_state("XDG_STATE_HOME", nullptr);
    EXPECT_EQ(state_folder(), std::nullopt);
}

} // namespace
} // namespace brindlecast
