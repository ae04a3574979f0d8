// The pool of probe helpers, driven with fake helpers: small /bin/sh programs that speak the
// helper's protocol and misbehave on request.

#include "engine/probe_helpers.hpp"
#include "engine/helper_protocol.hpp"
#include "support.hpp"

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace brindlecast {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Status = ProbeHelpers::Reply::Status;

// A fake helper: greets, then answers "ok" with the path itself, and by the path's last word:
// "crash" is killed mid-question, "hang" never answers, "garbage" breaks the protocol,
// "unreadable" declines, "slow" answers after a second. Each start appends its pid to
// `starts`; each question, once read, writes the helper's pid to `busy`.
fs::path write_fake_helper(const fs::path& path, const fs::path& starts, const fs::path& busy)
{
    // The raw string is cut open around the two paths, which stand in single quotes so that the
    // shell leaves them alone. The last word of the head line is the path's length in bytes. dd
    // then reads exactly that many, one at a time, so a newline in the path is just data and
    // nothing of the next question is swallowed. "hang" uses exec, so the process that sleeps
    // keeps the pid already written to `starts` and `busy`.
    return test::write_script(path, "echo $$ >> '" + starts.string() + R"('
printf 'brindlecast-probe 1\n'
while IFS= read -r head; do
  length=${head##* }
  path=$(dd bs=1 count="$length" 2>/dev/null)
  echo $$ > ')" + busy.string() + R"('
  case "$path" in
    *crash) kill -9 $$ ;;
    *hang) exec sleep 60 ;;
    *garbage) printf 'what?\n' ;;
    *unreadable) printf 'no 0\n' ;;
    *slow) sleep 1; printf 'ok %d\n%s' "$length" "$path" ;;
    *) printf 'ok %d\n%s' "$length" "$path" ;;
  esac
done
)");
}

// Running, and not a zombie: a helper that ends while idle is reaped only when the pool next
// takes it.
bool alive(pid_t pid)
{
    // A process that is gone and has been reaped has no stat file, so the first read fails and the
    // answer is no.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The program name stands in parentheses and may itself hold spaces or a parenthesis, so the
    // search runs from the end. The state letter comes two places after it: in "12 (sh) S 1" the
    // parenthesis is at index 6 and the S at index 8.
    auto name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z';
}

// Waits a few seconds for the process to end.
bool ends_soon(pid_t pid)
{
    // At most 100 rounds of 50 ms, about five seconds, and it stops as soon as the process has
    // ended.
    for (int i = 0; i < 100 && alive(pid); ++i)
        std::this_thread::sleep_for(50ms);
    return !alive(pid);
}

// The pids come in the order they were written, so in `starts` the last one is the newest helper.
// A file that does not exist yet gives an empty list.
std::vector<pid_t> pids_in(const fs::path& file)
{
    std::vector<pid_t> pids;
    std::istringstream lines(fs::exists(file) ? test::read_file(file) : "");
    for (pid_t pid; lines >> pid;)
        pids.push_back(pid);
    return pids;
}

// Members are set up in the order they are declared: the script needs both file paths, and those
// need the directory, so `program` has to stay last.
class FakeHelpers : public testing::Test {
protected:
    test::TempDir dir;
    fs::path starts = dir / "starts";
    fs::path busy = dir / "busy";
    fs::path program = write_fake_helper(dir / "helper", starts, busy);

    ProbeHelpers::Reply ask(ProbeHelpers& helpers, const std::string& path) { return helpers.ask("probe", path); }
};

TEST_F(FakeHelpers, OneHelperAnswersOneQuestionAfterAnother)
{
    // The pool may hold two helpers, and five seconds is far more than any of these answers takes.
    ProbeHelpers helpers(program.string(), 2, 5s);
    // A space, a newline and a byte that is not UTF-8 must all come back unchanged, which works
    // only if both sides go by length and not by line.
    for (std::string path : std::vector<std::string> { "/a.mp4", "/b c\nd.mkv", "/\xFF" }) {
        auto reply = ask(helpers, path);
        EXPECT_EQ(reply.status, Status::Answered) << path;
        EXPECT_EQ(reply.payload, path);
    }
    auto declined = ask(helpers, "/x unreadable");
    EXPECT_EQ(declined.status, Status::Declined);
    EXPECT_EQ(ask(helpers, "/after.mp4").payload, "/after.mp4");
    // Questions asked in turn share one helper though two are allowed, and declining a file does
    // not cost the helper its place.
    EXPECT_EQ(pids_in(starts).size(), 1u);
}

TEST_F(FakeHelpers, AHelperThatFailsIsKilledAndReplacedAndOnlyItsFileGetsTheError)
{
    // With room for one helper, the question after a fault can only be answered by a replacement.
    // The short limit keeps the "hang" round quick.
    ProbeHelpers helpers(program.string(), 1, 500ms);
    for (std::string fault : { "/x crash", "/x hang", "/x garbage" }) {
        // Makes sure a working helper exists before the fault, so that the last pid in `starts` is
        // the one about to fail.
        ASSERT_EQ(ask(helpers, "/before.mp4").status, Status::Answered);
        pid_t helper = pids_in(starts).back();
        EXPECT_EQ(ask(helpers, fault).status, Status::Stopped) << fault;
        // After "garbage" the script would go on reading and after "hang" it would sleep on, so in
        // those rounds its end shows that the pool killed it.
        EXPECT_TRUE(ends_soon(helper)) << fault;
        auto next = ask(helpers, "/after.mp4");
        EXPECT_EQ(next.status, Status::Answered) << fault;
        EXPECT_EQ(next.payload, "/after.mp4");
    }
    // One first start and one replacement for each of the three faults; the replacement also
    // answers "/before.mp4" in the next round.
    EXPECT_EQ(pids_in(starts).size(), 4u);
}

TEST_F(FakeHelpers, AHelperKilledFromOutsideMidQuestionFailsThatFileOnly)
{
    ProbeHelpers helpers(program.string(), 2, 5s);
    // ask() blocks until there is a reply, so it runs on its own thread while this one finds and
    // kills the helper.
    auto slow = std::async(std::launch::async, [&] { return ask(helpers, "/x slow"); });
    while (!fs::exists(busy))
        std::this_thread::sleep_for(10ms);
    ::kill(pids_in(busy).front(), SIGKILL);
    EXPECT_EQ(slow.get().status, Status::Stopped);
    EXPECT_EQ(ask(helpers, "/after.mp4").status, Status::Answered);
}

TEST_F(FakeHelpers, AnIdleHelperThatEndedIsReplacedWithoutAnError)
{
    ProbeHelpers helpers(program.string(), 1, 5s);
    ASSERT_EQ(ask(helpers, "/first.mp4").status, Status::Answered);
    pid_t helper = pids_in(starts).front();
    ::kill(helper, SIGKILL);
    // kill() only sends the signal. Without this wait the next question could reach a helper that
    // is still on its way out.
    ASSERT_TRUE(ends_soon(helper));
    EXPECT_EQ(ask(helpers, "/second.mp4").status, Status::Answered);
    EXPECT_EQ(pids_in(starts).size(), 2u);
}

TEST_F(FakeHelpers, AtMostSizeHelpersAnswerCallersAtOnce)
{
    ProbeHelpers helpers(program.string(), 2, 5s);
    std::vector<std::future<ProbeHelpers::Reply>> replies;
    // Six answers of a second each from two helpers take about three rounds, so the last callers
    // must wait for a helper to come free.
    for (int i = 0; i < 6; ++i)
        replies.push_back(std::async(std::launch::async, [&, i] { return ask(helpers, "/" + std::to_string(i) + " slow"); }));
    for (int i = 0; i < 6; ++i) {
        auto reply = replies[static_cast<std::size_t>(i)].get();
        EXPECT_EQ(reply.status, Status::Answered);
        // Each payload carries its caller's own number, so replies handed to the wrong caller
        // would show here.
        EXPECT_EQ(reply.payload, "/" + std::to_string(i) + " slow");
    }
    EXPECT_EQ(pids_in(starts).size(), 2u);
}

TEST_F(FakeHelpers, AHelperThatDoesNotStartMakesThePoolUnavailable)
{
    struct Case {
        const char* name;
        std::string body; // empty: no program at all
    } cases[] = {
        { "missing", "" },
        { "ends_at_once", "exit 0" },
        { "wrong_greeting", "printf 'hello\\n'; sleep 60" },
        { "silent", "sleep 60" },
    };
    for (const auto& c : cases) {
        auto path = dir / c.name;
        if (!c.body.empty())
            test::write_script(path, c.body);
        ProbeHelpers helpers(path.string(), 2, 300ms);
        // The greeting has 300 ms, which "silent" overruns. "wrong_greeting" stays alive after
        // printing, so it is the text that is refused and not an early end. The second question
        // shows that the pool keeps giving this answer.
        EXPECT_EQ(ask(helpers, "/a.mp4").status, Status::Unavailable) << c.name;
        EXPECT_EQ(ask(helpers, "/b.mp4").status, Status::Unavailable) << c.name;
    }
}

TEST_F(FakeHelpers, HelpersEndWithThePool)
{
    {
        ProbeHelpers helpers(program.string(), 2, 5s);
        // Two slow questions at the same time make the pool start both helpers, and both are idle
        // again when the pool goes out of scope.
        auto first = std::async(std::launch::async, [&] { return ask(helpers, "/1 slow"); });
        auto second = std::async(std::launch::async, [&] { return ask(helpers, "/2 slow"); });
        ASSERT_EQ(first.get().status, Status::Answered);
        ASSERT_EQ(second.get().status, Status::Answered);
    }
    auto started = pids_in(starts);
    ASSERT_EQ(started.size(), 2u);
    // Checked at once, without ends_soon(), so the pool's destructor must have ended its helpers
    // before it returned.
    for (pid_t pid : started)
        EXPECT_FALSE(alive(pid));
}

} // namespace
} // namespace brindlecast
