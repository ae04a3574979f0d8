// The memory of what tools and files told us: the bounded table itself, file identities, and
// the engine asking an unchanged tool or input only once while seeing every change.

#include "engine/engine_info.hpp"
#include "engine/locator.hpp"
#include "engine/media_probe.hpp"
#include "fake_tools.hpp"
#include "file_memory.hpp"
#include "jobs/arguments.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace brindlecast {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// RecentAnswers

struct Counted {
    // Counts how often the question was really put, as opposed to answered from memory. It is
    // atomic because callers may ask from several threads.
    std::atomic<int> asked = 0;
    int ask(int value)
    {
        ++asked;
        return value;
    }
};

// The last argument of recall judges whether an answer is worth keeping; this one keeps them all.
constexpr auto always = [](const int&) { return true; };

TEST(RecentAnswers, ForgetsTheLeastRecentlyUsedBeyondItsCapacity)
{
    RecentAnswers<int, int> memory(2);
    Counted counted;
    auto recall = [&](int key) { return memory.recall(key, [&] { return counted.ask(key * 10); }, always); };
    EXPECT_EQ(recall(1), 10);
    EXPECT_EQ(recall(2), 20);
    EXPECT_EQ(recall(1), 10); // 1 is now the most recently used
    EXPECT_EQ(recall(3), 30); // so 2 goes
    EXPECT_EQ(counted.asked, 3);
    EXPECT_EQ(memory.size(), 2u);
    // Both keys are still held, so the count stays at 3. Key 2 was dropped, so recalling it asks
    // once more and makes 4.
    recall(1);
    recall(3);
    EXPECT_EQ(counted.asked, 3);
    recall(2);
    EXPECT_EQ(counted.asked, 4);
}

TEST(RecentAnswers, AnswersNotWorthKeepingAreAskedAgain)
{
    RecentAnswers<int, int> memory(8);
    Counted counted;
    // Judges the answer and not the key: key 1 answers 2 and is not kept, key 2 answers 3 and is.
    auto odd_only = [](const int& value) { return value % 2 == 1; };
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(memory.recall(1, [&] { return counted.ask(2); }, odd_only), 2);
        EXPECT_EQ(memory.recall(2, [&] { return counted.ask(3); }, odd_only), 3);
    }
    EXPECT_EQ(counted.asked, 4); // the even answer three times, the odd one once
    EXPECT_EQ(memory.size(), 1u);
}

TEST(RecentAnswers, CallersAskingTogetherShareOneAsking)
{
    RecentAnswers<int, int> memory(8);
    Counted counted;
    std::vector<std::future<int>> callers;
    for (int i = 0; i < 8; ++i) {
        // The async policy gives each caller its own thread. A deferred call would not start until
        // get(), and the callers would then ask one after another.
        callers.push_back(std::async(std::launch::async, [&] {
            return memory.recall(7, [&] {
                // Holds the first question open long enough for the others to arrive while it is
                // unanswered. One that comes later still finds the kept answer, so the count is 1
                // either way.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return counted.ask(70);
            }, always);
        }));
    }
    for (auto& caller : callers)
        EXPECT_EQ(caller.get(), 70);
    EXPECT_EQ(counted.asked, 1);
}

TEST(RecentAnswers, AnExceptionReachesEveryWaiterAndIsNotRemembered)
{
    RecentAnswers<int, int> memory(8);
    // The return type is written out because a lambda that only throws would otherwise be deduced
    // to return void.
    EXPECT_THROW(memory.recall(1, []() -> int { throw std::runtime_error("no"); }, always), std::runtime_error);
    EXPECT_EQ(memory.size(), 0u);
    // The same key must be usable again after the exception: this recall runs its own function and
    // gets 5.
    EXPECT_EQ(memory.recall(1, [] { return 5; }, always), 5);
}

// File identities

TEST(SettledIdentity, TellsVersionsOfOneFileApart)
{
    test::TempDir dir;
    fs::path file = dir / "a";
    test::write_file(file, "1234");
    // A file has no identity to compare until it has settled, so each write in this test is
    // followed by a wait.
    test::wait_until_settled({ file });
    auto first = settled_identity(file.string());
    ASSERT_TRUE(first);
    EXPECT_EQ(settled_identity(file.string()), first);

    // Rewritten in place at the same size: unsettled at first, then a new identity.
    test::write_file(file, "5678");
    test::wait_until_settled({ file });
    auto second = settled_identity(file.string());
    ASSERT_TRUE(second);
    // Inode and size are the same for both versions, as checked below, so the identity has to hold
    // something else that a rewrite changes.
    EXPECT_NE(second, first);
    EXPECT_EQ(second->inode, first->inode);
    EXPECT_EQ(second->size, first->size);

    // A missing file, a directory and an empty path have no identity, so nothing can be remembered
    // under them.
    EXPECT_EQ(settled_identity((dir / "missing").string()), std::nullopt);
    EXPECT_EQ(settled_identity(dir.path().string()), std::nullopt);
    EXPECT_EQ(settled_identity(""), std::nullopt);
}

// The engine's questions, with fakes that log every run.

class ToolAnswers : public test::FakeEngineTest {
protected:
    void fake_ffmpeg(const std::string& version = "9")
    {
        // Anything but "-version" prints an encoder name and succeeds. That one branch serves both
        // as the list of encoders and as a test encode that works. One-digit versions give scripts
        // of equal length.
        test::write_fake_tool(ffmpeg, log,
            "case \"$1\" in -version) printf 'ffmpeg version " + version + "\\n';; *) printf 'h264_qsv';; esac");
    }
    // Probes "report" the input's first line as its format name.
    void fake_ffprobe(const fs::path& at)
    {
        // The empty loop leaves the last argument in $last, and the input path comes last in a
        // probe's arguments. head is called by its full path, so it is found whatever PATH holds.
        test::write_fake_tool(at, log,
            "case \"$1\" in -version) printf 'ffprobe version 9\\n';; *) for last in \"$@\"; do :; done; "
            "printf '{\"streams\":[],\"format\":{\"format_name\":\"%s\"}}' \"$(/usr/bin/head -n 1 \"$last\")\";; esac");
    }
    std::string format_of(const fs::path& input)
    {
        auto info = inspect_media(input.string());
        return info ? info->formatName : "error: " + info.error();
    }
    // Counts the logged runs of all the fakes together, whichever tool was started.
    std::size_t runs() { return test::log_lines(log).size(); }

    fs::path input = dir / "input.mkv";
};

TEST_F(ToolAnswers, AnUnchangedToolAndInputAreLaunchedOnce)
{
    fake_ffmpeg();
    fake_ffprobe(ffprobe);
    test::write_file(input, "matroska");
    test::wait_until_settled({ ffmpeg, ffprobe, input });
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(engine_info());
        // engine_info needs the version line too, yet the log below holds a single
        // "ffmpeg|-version", so both share one remembered answer.
        EXPECT_EQ(first_version_line(ffmpeg.string()).value_or("?"), "ffmpeg version 9");
        EXPECT_EQ(format_of(input), "matroska");
    }
    // The listed hardware encoder's test encode too.
    std::string test_encode = "ffmpeg";
    // Built with the same function the engine uses, so this test need not change when the encode's
    // arguments do.
    for (const auto& argument : build_test_encode_args({ "h264_qsv" }))
        test_encode += "|" + argument;
    auto lines = test::log_lines(log);
    // The order of the runs is not part of the promise, so the log is sorted. In byte order "e"
    // comes before "|", which is why "ffprobe|-version" stands ahead of "ffprobe|-v|error" in the
    // expected list.
    std::ranges::sort(lines);
    EXPECT_EQ(lines, (std::vector<std::string> {
                         "ffmpeg|-hide_banner|-encoders|stdin=/dev/null",
                         test_encode + "|stdin=/dev/null",
                         "ffmpeg|-version|stdin=/dev/null",
                         "ffprobe|-version|stdin=/dev/null",
                         "ffprobe|-v|error|-show_entries|" + test::probe_entries + "|-of|json|" + input.string() + "|stdin=/dev/null",
                     }));
}

TEST_F(ToolAnswers, AToolReplacedAtTheSamePathIsAskedAgain)
{
    fake_ffmpeg("1");
    test::wait_until_settled({ ffmpeg });
    EXPECT_EQ(first_version_line(ffmpeg.string()).value_or("?"), "ffmpeg version 1");

    // Rewritten in place with the same size.
    fake_ffmpeg("2");
    test::wait_until_settled({ ffmpeg });
    EXPECT_EQ(first_version_line(ffmpeg.string()).value_or("?"), "ffmpeg version 2");

    // Replaced by another file moved over it.
    fs::path next = dir / "next-ffmpeg";
    test::write_fake_tool(next, log, "printf 'ffmpeg version 3\\n'");
    // The rename puts a different file, with another inode, under the unchanged path.
    fs::rename(next, ffmpeg);
    test::wait_until_settled({ ffmpeg });
    EXPECT_EQ(first_version_line(ffmpeg.string()).value_or("?"), "ffmpeg version 3");
    // One run for each of the three tools that stood at this path, none of them answered from the
    // one before.
    EXPECT_EQ(runs(), 3u);
}

TEST_F(ToolAnswers, ARewrittenInputOrAnotherFfprobeProbesAgain)
{
    fake_ffprobe(ffprobe);
    test::write_file(input, "matroska");
    test::wait_until_settled({ ffprobe, input });
    EXPECT_EQ(format_of(input), "matroska");
    EXPECT_EQ(format_of(input), "matroska");
    EXPECT_EQ(runs(), 1u);

    // The fake reads the first line alone, so the format becomes "webm"; an old answer would still
    // say "matroska".
    test::write_file(input, "webm\nmore");
    test::wait_until_settled({ input });
    EXPECT_EQ(format_of(input), "webm");
    EXPECT_EQ(runs(), 2u);

    // The same input read by another FFprobe file.
    fs::path other = dir / "other-ffprobe";
    fake_ffprobe(other);
    test::wait_until_settled({ other });
    // Both FFprobe fakes give the same text, so the format cannot show which one answered. The
    // third run in the log does: an answer belongs to the tool as well as to the input.
    ScopedEnv use_other("BRINDLECAST_FFPROBE_PATH", other.c_str());
    EXPECT_EQ(format_of(input), "webm");
    EXPECT_EQ(runs(), 3u);
}

TEST_F(ToolAnswers, TheSearchPathIsLookedAtOnEveryCall)
{
    ScopedEnv no_override("BRINDLECAST_FFMPEG_PATH", nullptr);
    std::string missing = "ffmpeg was not found. Install it on PATH or set BRINDLECAST_FFMPEG_PATH.";
    // Gives the located name or the error text as one string, so both outcomes can be compared
    // directly.
    auto locate = [] {
        auto found = executable("ffmpeg", std::nullopt);
        return found ? *found : found.error();
    };
    EXPECT_EQ(locate(), missing);

    // Put on the search path while the program runs: found at the next call, launched once.
    fs::path on_path = tools / "ffmpeg";
    test::write_fake_tool(on_path, log, "printf 'ffmpeg version path\\n'");
    test::wait_until_settled({ on_path });
    EXPECT_EQ(locate(), "ffmpeg");
    EXPECT_EQ(locate(), "ffmpeg");
    EXPECT_EQ(first_version_line("ffmpeg").value_or("?"), "ffmpeg version path");
    // Locating ffmpeg starts nothing; the single run comes from asking for the version.
    EXPECT_EQ(runs(), 1u);

    // A copy earlier on the search path takes over at once.
    fs::create_directories(dir / "first");
    fs::path earlier = dir / "first" / "ffmpeg";
    test::write_fake_tool(earlier, log, "printf 'ffmpeg version first\\n'");
    // The new folder stands first, so the same name now leads to another file, and the answer
    // remembered for the copy in tools must not be used for it.
    ScopedEnv both("PATH", ((dir / "first").string() + ":" + tools.string()).c_str());
    EXPECT_EQ(first_version_line("ffmpeg").value_or("?"), "ffmpeg version first");

    fs::remove(earlier);
    fs::remove(on_path);
    EXPECT_EQ(locate(), missing);
    // With both copies gone a remembered version must not be given. This function reports the
    // system's own error, while locate gives the advice to install.
    EXPECT_EQ(first_version_line("ffmpeg").error(), "No such file or directory (os error 2)");
}

// Probes of real media from several threads at once give what one at a time gives.
TEST(ToolAnswersReal, ProbesAtOnceMatchProbesOneAtATime)
{
    ScopedEnv no_ffmpeg("BRINDLECAST_FFMPEG_PATH", nullptr);
    ScopedEnv no_ffprobe("BRINDLECAST_FFPROBE_PATH", nullptr);
    test::TempDir dir;
    std::vector<fs::path> inputs { dir / "a.mp4", dir / "b.wav", dir / "c.mkv" };
    test::make_media(inputs[0], 0.5, 160, 120, true);
    test::make_media(inputs[1], 0.5, 0, 0, true);
    test::make_media(inputs[2], 0.5, 64, 48, false);

    // One at a time, on copies (other files, so that nothing is taken from memory below).
    std::vector<std::string> alone;
    for (const auto& input : inputs) {
        fs::path copy = dir / ("copy-" + input.filename().string());
        fs::copy_file(input, copy);
        auto info = inspect_media(copy.string());
        ASSERT_TRUE(info) << info.error();
        // The copies have other names than the files probed below, so the comparison relies on the
        // record holding nothing of the path.
        alone.push_back(to_json(*info));
    }

    std::vector<std::future<std::vector<std::string>>> threads;
    for (int t = 0; t < 6; ++t) {
        // t is copied because the loop goes on changing it, while inputs may be shared since it
        // outlives the futures and is only read.
        threads.push_back(std::async(std::launch::async, [&inputs, t] {
            std::vector<std::string> records(inputs.size());
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                // Thread 1 goes 1, 2, 0. With six threads and three files two threads share each
                // order, so the same file is also asked for by two at about the same time. Storing
                // at the file's own index keeps the records in the order of alone.
                std::size_t at = (i + t) % inputs.size(); // each thread in another order
                auto info = inspect_media(inputs[at].string());
                // A failed probe becomes its error text, so it shows up as a difference when the
                // records are compared on the main thread.
                records[at] = info ? to_json(*info) : info.error();
            }
            return records;
        }));
    }
    for (auto& thread : threads)
        EXPECT_EQ(thread.get(), alone);
}

} // namespace
} // namespace brindlecast
