// The job table: a job's entry from its start to its end, and what cancel, pause and resume
// do to the FFmpeg of whichever pass runs, with real child processes standing in for it.

#include "jobs/engine_state.hpp"
#include "job_test_support.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <gtest/gtest.h>
#include <thread>

namespace brindlecast {
namespace {

using test::error_of;

// The process sleeps 30 seconds, far longer than these tests wait, so a pass is still there to be
// stopped or killed. A failed spawn is recorded and gives null, which callers check before they
// use the pointer.
std::shared_ptr<ChildProcess> start_sleeper()
{
    auto started = ChildProcess::spawn({"sleep", {"30"}});
    EXPECT_TRUE(started) << started.error();
    return started ? std::shared_ptr<ChildProcess>(std::move(*started)) : nullptr;
}

// The job "job", entered with a stand-in FFmpeg as its running pass.
struct RunningJob {
    Result<JobEntry> entry;
    std::shared_ptr<ChildProcess> pass;
};

// EXPECT is used because gtest's ASSERT macros only work in functions that return void. The job
// comes back even after a failure, so each test asserts both members again.
RunningJob start_job(EngineState& table)
{
    RunningJob job{table.enter("job"), start_sleeper()};
    EXPECT_TRUE(job.entry && job.pass);
    if (job.entry && job.pass) {
        EXPECT_TRUE(job.entry->attach(job.pass));
    }
    return job;
}

// The process's state letter in /proc ('T' when stopped), once it has settled to `wanted`
// or a second has passed.
char settled_state(pid_t pid, bool stopped)
{
    char state = '?';
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1); std::chrono::steady_clock::now() < until;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The process name stands in parentheses and may hold spaces or parentheses itself, so the
        // last ") " is sought. In "4242 (sleep) S 1" it is at 11, and the state letter at 13.
        std::size_t after_name = text.rfind(") ");
        state = after_name == std::string::npos ? '?' : text[after_name + 2];
        // Both sides are compared as booleans, so the same loop waits for a stop or for its end.
        // An unreadable entry gives '?', which counts as not stopped.
        if ((state == 'T') == stopped)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return state;
}

TEST(JobTable, PauseHoldsTheRunningPassAndEveryPassThatStartsWhilePaused)
{
    EngineState table;
    auto [entry, first] = start_job(table);
    ASSERT_TRUE(entry && first);

    ASSERT_TRUE(table.pause("job"));
    EXPECT_EQ(settled_state(first->pid(), true), 'T');
    ASSERT_TRUE(table.resume("job"));
    EXPECT_NE(settled_state(first->pid(), false), 'T');
    EXPECT_TRUE(table.resume("job")) << "resuming a running job";

    // The first pass ends while the job is paused; the next one starts stopped.
    ASSERT_TRUE(table.pause("job"));
    EXPECT_TRUE(table.pause("job")) << "pausing a paused job";
    // detach() tells whether the table still holds this job's entry. A pause or a cancel leaves
    // that true; only a replaced entry answers false.
    EXPECT_TRUE(entry->detach());
    (void)first->kill();
    (void)first->wait();
    auto second = start_sleeper();
    // The process was spawned running, so the stop seen below comes from attach(), which applies
    // the job's pause to it.
    ASSERT_TRUE(second && entry->attach(second));
    EXPECT_EQ(settled_state(second->pid(), true), 'T');
    ASSERT_TRUE(table.resume("job"));
    EXPECT_NE(settled_state(second->pid(), false), 'T');
    EXPECT_TRUE(entry->detach());
}

TEST(JobTable, CancelEndsAPausedPassAndLetsNoFurtherPassStart)
{
    EngineState table;
    auto [entry, pass] = start_job(table);
    ASSERT_TRUE(entry && pass);
    ASSERT_TRUE(table.pause("job"));
    ASSERT_EQ(settled_state(pass->pid(), true), 'T');

    ASSERT_TRUE(table.cancel("job"));
    auto status = pass->wait();
    ASSERT_TRUE(status) << status.error();
    // A process ended by a signal did not exit, and its code is then the signal's number. SIGKILL
    // ends a stopped process without a resume first.
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->code, SIGKILL);
    EXPECT_TRUE(entry->detach()) << "a cancelled job still holds its entry";
    EXPECT_TRUE(entry->stopped());

    auto next = start_sleeper();
    ASSERT_TRUE(next);
    EXPECT_EQ(error_of(entry->attach(next)), "The conversion process was cancelled.");
    EXPECT_TRUE(table.cancel("job")) << "the job is still running until it ends";
}

TEST(JobTable, CancelBetweenPassesStopsTheJob)
{
    EngineState table;
    auto entry = table.enter("job");
    ASSERT_TRUE(entry);
    // No pass is attached, so there is no process to signal. The cancel has to be kept by the job
    // until the next attach() reports it.
    ASSERT_TRUE(table.cancel("job"));
    auto pass = start_sleeper();
    ASSERT_TRUE(pass);
    EXPECT_EQ(error_of(entry->attach(pass)), "The conversion process was cancelled.");
}

TEST(JobTable, JobsThatAreNotEnteredAreNoLongerRunning)
{
    EngineState table;
    {
        auto entry = table.enter("ended");
        ASSERT_TRUE(entry);
        EXPECT_EQ(table.running(), 1u);
    }
    EXPECT_EQ(table.running(), 0u);
    for (const char* id : {"ended", "never-ran", ""}) {
        EXPECT_EQ(error_of(table.pause(id)), "This job is no longer running.") << id;
        EXPECT_EQ(error_of(table.resume(id)), "This job is no longer running.") << id;
        EXPECT_EQ(error_of(table.cancel(id)), "This job is no longer running.") << id;
    }
}

TEST(JobTable, AReplacedEntryNoLongerAnswersToItsId)
{
    EngineState table;
    auto pass = start_sleeper();
    ASSERT_TRUE(pass);
    // Declared outside the block so that the second entry outlives the first, whose destruction at
    // the block's end is what the test is about.
    std::optional<Result<JobEntry>> second;
    {
        auto first = table.enter("same");
        second.emplace(table.enter("same"));
        ASSERT_TRUE(first && *second);
        // The refusal leaves the process alive: the same pass is attached to the second entry
        // next, and then paused.
        EXPECT_EQ(error_of(first->attach(pass)), "The conversion process was cancelled.");
        ASSERT_TRUE((*second)->attach(pass));
        ASSERT_TRUE(table.pause("same"));
        EXPECT_EQ(settled_state(pass->pid(), true), 'T');
        EXPECT_FALSE(first->detach());
    }
    EXPECT_EQ(table.running(), 1u) << "the replaced job's end must not remove its successor";
    EXPECT_TRUE((*second)->detach());
}

TEST(JobTable, ShutdownEndsPausedPassesAndRefusesNewJobsAndPasses)
{
    EngineState table;
    auto [entry, pass] = start_job(table);
    ASSERT_TRUE(entry && pass);
    ASSERT_TRUE(table.pause("job"));

    table.shutdown();
    auto status = pass->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, SIGKILL);
    auto next = start_sleeper();
    ASSERT_TRUE(next);
    // After a shutdown the refusal is worded differently from a cancelled job's, for the existing
    // entry as well as for a new one.
    EXPECT_EQ(error_of(entry->attach(next)), "The process manager is unavailable.");
    EXPECT_EQ(error_of(table.enter("late")), "The process manager is unavailable.");
}

} // namespace
} // namespace brindlecast
