// The dispatcher's table and threads, driven directly with recording reply handles.

#include "dispatch.hpp"
#include "engine/engine_info.hpp"
#include "fake_tools.hpp"
#include "jobs/engine_state.hpp"

#include <future>
#include <gtest/gtest.h>

namespace brindlecast {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// What a call's reply handle received; shared so that it can be read after the handle moved.
struct Answers {
    std::mutex mutex;
    std::vector<std::string> resolved;
    std::vector<std::string> rejected;
    // Locks because a reply may be arriving on a worker thread, so this may be polled while calls
    // are running. The two lists are read directly only once the answer is known to be in.
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return resolved.size() + rejected.size();
    }
};

class RecordingReply final : public ReplyHandle {
public:
    explicit RecordingReply(std::shared_ptr<Answers> answers)
        : m_answers(std::move(answers))
    {
    }
    void resolve(std::string json_value) override
    {
        std::lock_guard lock(m_answers->mutex);
        m_answers->resolved.push_back(std::move(json_value));
    }
    void reject(std::string error_text) override
    {
        std::lock_guard lock(m_answers->mutex);
        m_answers->rejected.push_back(std::move(error_text));
    }

private:
    // Shared with the test, so the record outlives the handle, which is destroyed wherever the
    // call ends.
    std::shared_ptr<Answers> m_answers;
};

class NoEvents final : public EventSink {
public:
    void emit(std::string_view, std::string) override { ADD_FAILURE() << "no command here sends events"; }
};

class Dispatcher : public test::FakeEngineTest {
protected:
    NoEvents events;
    JobThreads workers;
    ToolQueue tools;
    // Built from the three members above, so it has to stay declared after them.
    CoreContext context { events, std::make_shared<EngineState>(), workers, tools };

    void SetUp() override
    {
        // The fakes answer -version at once. For other arguments FFmpeg names one encoder, and
        // FFprobe describes a single audio stream without giving a size, rate or channel count.
        test::write_fake_tool(ffmpeg, log, "case \"$1\" in -version) printf 'ffmpeg version 9\\n';; *) printf 'h264_qsv';; esac");
        test::write_fake_tool(ffprobe, log,
            R"(case "$1" in -version) printf 'ffprobe version 9\n';; *) printf '{"streams":[{"codec_type":"audio","codec_name":"flac"}],"format":{"format_name":"flac","duration":"2.5"}}';; esac)");
        // Five bytes, which is the `sizeBytes` that the probe test expects.
        test::write_file(dir / "song.flac", "audio");
    }

    struct Outcome {
        // What dispatch returned: whether the command's name was known, not whether it succeeded.
        bool taken;
        std::shared_ptr<Answers> answers;
    };

    // Passes one call to the dispatcher and returns without waiting for its answer. Commands that
    // run on the queue need `tools.drain()` before the answers are read.
    Outcome send(std::string command, Json args = Json::object())
    {
        auto answers = std::make_shared<Answers>();
        PageCall call { std::move(command), std::move(args), std::make_unique<RecordingReply>(answers) };
        bool taken = dispatch(call, context);
        // A refused call must still own its handle, because the caller has to use it to answer
        // that the command was not found.
        if (!taken) {
            EXPECT_NE(call.reply, nullptr) << "a call not taken keeps its reply handle";
        }
        return { taken, answers };
    }
};

TEST_F(Dispatcher, EngineInfoIsAnsweredFromTheToolQueue)
{
    auto outcome = send("engine_info");
    EXPECT_TRUE(outcome.taken);
    // The reply comes from a queue thread; draining waits for the task, so the lists can be read
    // afterwards without the lock.
    tools.drain();
    ASSERT_EQ(outcome.answers->resolved.size(), 1u);
    EXPECT_TRUE(outcome.answers->rejected.empty());
    EXPECT_EQ(outcome.answers->resolved[0],
        R"({"ffmpegVersion":"ffmpeg version 9","ffprobeVersion":"ffprobe version 9","hardwareEncoders":["h264_qsv"],)"
        R"("cores":)" + std::to_string(usable_cores()) + "}");
}

TEST_F(Dispatcher, EngineInfoFailureIsTheBareText)
{
    // Replaces the fake from SetUp. FFmpeg still works, so one broken tool is enough to fail the
    // whole answer.
    test::write_fake_tool(ffprobe, log, "exit 1");
    auto outcome = send("engine_info", Json { { "unused", 1 } });
    EXPECT_TRUE(outcome.taken);
    tools.drain();
    EXPECT_EQ(outcome.answers->rejected, (std::vector<std::string> { "The media engine could not be started." }));
    EXPECT_TRUE(outcome.answers->resolved.empty());
}

TEST_F(Dispatcher, ProbeMediaPassesThePathAndIgnoresOtherKeys)
{
    // The extra keys have odd types on purpose, a number for `jobId` and a null: they must be
    // neither checked nor reported.
    auto outcome = send("probe_media", Json { { "path", (dir / "song.flac").string() }, { "jobId", 3 }, { "extra", nullptr } });
    EXPECT_TRUE(outcome.taken);
    tools.drain();
    ASSERT_EQ(outcome.answers->resolved.size(), 1u) << (outcome.answers->rejected.empty() ? "" : outcome.answers->rejected[0]);
    EXPECT_EQ(outcome.answers->resolved[0],
        R"({"durationSeconds":2.5,"formatName":"flac","width":null,"height":null,"videoCodec":null,"audioCodec":"flac",)"
        R"("frameRate":null,"audioChannels":null,"audioSampleRate":null,"bitRate":null,"sizeBytes":5})");
}

// Wrong arguments are found before any work is queued, so the reply is there as soon as dispatch
// returns and no drain is needed. The message names the command, the key and the value that was
// sent.
TEST_F(Dispatcher, PathArgumentErrorsAreAnsweredAtOnceAndStartNoProcess)
{
    struct Case {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        { "probe_media", Json::object(), "invalid args `path` for command `probe_media`: command probe_media missing required key path" },
        { "probe_media", Json { { "path", 7 } }, "invalid args `path` for command `probe_media`: invalid type: integer `7`, expected a string" },
        { "probe_media", Json { { "path", nullptr } }, "invalid args `path` for command `probe_media`: invalid type: null, expected a string" },
        { "thumbnail", Json::object(), "invalid args `path` for command `thumbnail`: command thumbnail missing required key path" },
        { "thumbnail", Json { { "path", false } }, "invalid args `path` for command `thumbnail`: invalid type: boolean `false`, expected a string" },
    };
    for (auto& c : cases) {
        auto outcome = send(c.command, c.args);
        EXPECT_TRUE(outcome.taken);
        EXPECT_EQ(outcome.answers->rejected, (std::vector<std::string> { c.error }));
        // Exactly one answer: the error was not followed by a result.
        EXPECT_EQ(outcome.answers->count(), 1u);
    }
    // The fakes log each run, so an empty log shows that neither tool was started.
    EXPECT_TRUE(test::log_lines(log).empty());
}

// Having no picture is a valid result, sent as the JSON text null, so that a page can tell it from
// a file that is gone.
TEST_F(Dispatcher, ThumbnailOfAFileWithoutPictureIsNullAndOfNoFileAnError)
{
    auto song = send("thumbnail", Json { { "path", (dir / "song.flac").string() } });
    auto gone = send("thumbnail", Json { { "path", (dir / "gone.flac").string() } });
    tools.drain();
    EXPECT_EQ(song.answers->resolved, (std::vector<std::string> { "null" }));
    EXPECT_EQ(gone.answers->rejected, (std::vector<std::string> { "The selected input file no longer exists." }));
}

TEST_F(Dispatcher, ProbeMediaFailureIsTheBareText)
{
    auto outcome = send("probe_media", Json { { "path", (dir / "gone.flac").string() } });
    tools.drain();
    EXPECT_EQ(outcome.answers->rejected, (std::vector<std::string> { "The selected input file no longer exists." }));
}

// Fills a queue of two threads with 20 slow probes and then asks for the engine info, which must
// overtake even the probes that are already running.
TEST_F(Dispatcher, EngineInfoIsNotQueuedBehindProbes)
{
    // Only probing sleeps, for 3 seconds; the version query that engine info needs stays quick.
    test::write_fake_tool(ffprobe, log, R"(case "$1" in -version) printf 'ffprobe version 9\n';; *) /bin/sleep 3; printf '{"streams":[],"format":{}}';; esac)");
    ToolQueue two_cores(2);
    CoreContext busy { events, std::make_shared<EngineState>(), workers, two_cores };
    std::vector<std::shared_ptr<Answers>> probes;
    for (int i = 0; i < 20; ++i) {
        auto file = dir / ("song" + std::to_string(i) + ".flac");
        test::write_file(file, "audio");
        auto answers = std::make_shared<Answers>();
        PageCall call { "probe_media", Json { { "path", file.string() } }, std::make_unique<RecordingReply>(answers) };
        ASSERT_TRUE(dispatch(call, busy));
        probes.push_back(answers);
    }
    auto engine = std::make_shared<Answers>();
    PageCall call { "engine_info", Json::object(), std::make_unique<RecordingReply>(engine) };
    ASSERT_TRUE(dispatch(call, busy));
    // Polls for at most 2000 * 5 ms = 10 seconds and stops at the first answer, well before the
    // first probe can finish.
    for (int waited = 0; waited < 2000 && engine->count() == 0; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::size_t probes_answered = 0;
    for (auto& answers : probes)
        probes_answered += answers->count();
    EXPECT_EQ(probes_answered, 0u);
    EXPECT_EQ(engine->resolved.size(), 1u);
    // Draining would take about 30 seconds instead: 20 probes, two at a time, 3 seconds each.
    two_cores.stop(); // the probes not begun are dropped
}

// The comparison covers the whole name, including its length: the row of 12 bytes is a known name
// followed by a NUL and must not pass as that name. A call not taken gets no answer from the
// dispatcher and starts no tool.
TEST_F(Dispatcher, OnlyExactNamesAreTaken)
{
    for (const std::string& name : std::vector<std::string> { "Engine_info", "ENGINE_INFO", "engine_info ", " engine_info", "engine-info", "probe_media\n",
             std::string("engine_info\0", 12), "", "probe", "engine_infoo", "Run_pipeline", "cancel_job " }) {
        auto outcome = send(name);
        EXPECT_FALSE(outcome.taken) << name;
        EXPECT_EQ(outcome.answers->count(), 0u) << name;
    }
    EXPECT_TRUE(test::log_lines(log).empty());
}

TEST(CommandNotFound, NamesTheCommandAsSent)
{
    EXPECT_EQ(command_not_found("Engine_info"), "Command Engine_info not found");
    // The trailing space is kept, so the message has two spaces before "not".
    EXPECT_EQ(command_not_found("engine_info "), "Command engine_info  not found");
    EXPECT_EQ(command_not_found(""), "Command  not found");
}

// ToolQueue

TEST(ToolQueue, RunsEveryTaskWithAtMostItsLimitAtOnce)
{
    ToolQueue queue(3);
    std::atomic<int> running = 0, most = 0, done = 0;
    for (int i = 0; i < 12; ++i)
        queue.post([&] {
            int now = ++running;
            // Raises `most` to `now` unless it is already higher. A failed exchange reloads
            // `seen`, so the loop ends as soon as another thread has stored a larger count.
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) { }
            // Keeps the tasks alive long enough to overlap; without it one thread might finish
            // them all and the peak would stay below 3.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            --running;
            ++done;
        });
    queue.drain();
    EXPECT_EQ(done.load(), 12);
    // Equality checks both sides: never more than three at once, and all three threads really
    // used.
    EXPECT_EQ(most.load(), 3);
}

TEST(ToolQueue, StopDropsWhatHasNotBegunAndWaitsForTheRest)
{
    ToolQueue queue(1);
    std::atomic<int> ran = 0;
    auto dropped = std::make_shared<int>(0);
    std::promise<void> started;
    queue.post([&] {
        started.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ++ran;
    });
    // Without this wait, stop could come before the first task has begun and drop it with the
    // others.
    started.get_future().wait();
    for (int i = 0; i < 5; ++i)
        queue.post([&, dropped] { ++ran; });
    // Five queued copies and the local one make 6, so the queue keeps a single copy of each task.
    EXPECT_EQ(dropped.use_count(), 6);
    queue.stop();
    // stop waited out the 100 ms of the running task, and none of the five queued ones ran.
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(dropped.use_count(), 1); // the queued tasks were destroyed, so their calls answered
    // A task posted after stop is neither kept nor run: its copy of the pointer is gone when post
    // returns.
    queue.post([&, dropped] { ++ran; });
    EXPECT_EQ(dropped.use_count(), 1);
    EXPECT_EQ(ran.load(), 1);
}

// The queue's single normal thread is blocked, so the urgent task can finish only on a thread
// beyond the limit, and that thread must leave the waiting normal task alone.
TEST(ToolQueue, AnUrgentTaskRunsBesideBusyThreadsAndOnlyUrgentOnesDo)
{
    ToolQueue queue(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> normal_started = 0;
    queue.post([released] { released.wait(); });
    queue.post([&] { ++normal_started; });
    std::promise<void> urgent_ran;
    queue.post([&] { urgent_ran.set_value(); }, ToolQueue::Priority::Urgent);
    EXPECT_EQ(urgent_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The thread kept for urgent tasks has not taken the normal one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(normal_started.load(), 0);
    // Must come before the drain, which would otherwise wait forever for the blocked task.
    release.set_value();
    queue.drain();
    EXPECT_EQ(normal_started.load(), 1);
}

TEST(ToolQueue, LowPriorityWaitsForEveryNormalTaskQueued)
{
    ToolQueue queue(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::vector<std::string> order;
    auto record = [&](std::string name) {
        // The inner lambda copies the name, since it runs after `record` has returned; the mutex
        // and the list are locals that outlive the drain.
        return [&, name] {
            std::lock_guard lock(mutex);
            order.push_back(name);
        };
    };
    // Occupies the only thread while the other four are posted, so the order seen is the queue's
    // choice and not a matter of timing. Even if the thread is slow to start, this task comes
    // first as the oldest normal one.
    queue.post([released] { released.wait(); });
    queue.post(record("picture 1"), ToolQueue::Priority::Low);
    queue.post(record("probe 1"));
    queue.post(record("picture 2"), ToolQueue::Priority::Low);
    queue.post(record("probe 2"));
    release.set_value();
    queue.drain();
    // A picture was posted first, yet both probes precede it; within one priority the order of
    // posting is kept.
    EXPECT_EQ(order, (std::vector<std::string> { "probe 1", "probe 2", "picture 1", "picture 2" }));
}

// JobThreads

TEST(JobThreads, JoinAllWaitsForEveryStartedThread)
{
    JobThreads threads;
    std::atomic<int> done = 0;
    for (int i = 0; i < 8; ++i)
        threads.start([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++done;
        });
    threads.join_all();
    // Each thread sleeps before it counts, so a join_all that returned early would find fewer than
    // 8.
    EXPECT_EQ(done.load(), 8);
    threads.join_all(); // nothing left: returns at once
}

TEST(JobThreads, WorkMayBeMoveOnly)
{
    JobThreads threads;
    auto value = std::make_unique<int>(41);
    std::atomic<int> seen = 0;
    // A lambda that owns a unique_ptr cannot be copied, so this compiles only if `start` moves its
    // work all the way to the thread.
    threads.start([value = std::move(value), &seen] { seen = *value + 1; });
    threads.join_all();
    EXPECT_EQ(seen.load(), 42);
}

TEST(JobThreads, ThreadsStartedDuringJoinAllAreJoinedToo)
{
    JobThreads threads;
    std::atomic<int> done = 0;
    threads.start([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Runs while the main thread is already inside join_all, so joining just the threads known
        // at its start would miss this one and leave `done` at 1.
        threads.start([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++done;
        });
        ++done;
    });
    threads.join_all();
    EXPECT_EQ(done.load(), 2);
}

// A thread can be joined only once, so one of the two callers finds nothing left to join; it must
// still wait until the work is over instead of returning early.
TEST(JobThreads, ConcurrentJoinAllBothWaitForTheEnd)
{
    JobThreads threads;
    std::atomic<bool> finished = false;
    threads.start([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished = true;
    });
    std::atomic<bool> other_saw_end = false;
    std::thread other([&] {
        threads.join_all();
        // Stores what was true at the moment this join_all returned; reading `finished` later
        // would prove nothing.
        other_saw_end = finished.load();
    });
    threads.join_all();
    EXPECT_TRUE(finished.load());
    other.join();
    EXPECT_TRUE(other_saw_end.load());
}

TEST(JobThreads, AnEscapingExceptionDoesNotEndTheProcess)
{
    JobThreads threads;
    // An exception that leaves a thread's function calls std::terminate, so `start` has to catch
    // it inside the thread.
    threads.start([] { throw std::runtime_error("boom"); });
    threads.join_all();
    // Reaching this point is the whole check, since a terminated process would not get here.
    SUCCEED();
}

} // namespace
} // namespace brindlecast
