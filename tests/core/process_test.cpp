// Child processes: streams, capture without deadlock, exit statuses, launch errors, kill,
// reaping, signal set-up and no descriptor leaking into children.

#include "process.hpp"
#include "support.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace brindlecast {
namespace {

using test::TempDir;

// Runs the script with /bin/sh. The item after the script becomes $0, so `extra` starts at $1 and
// is what "$@" expands to. A failed launch is recorded as a test failure and gives an empty run,
// so callers can read the result without a check of their own.
CapturedRun run_shell(const std::string& script, std::vector<std::string> extra = {})
{
    std::vector<std::string> arguments { "-c", script, "sh" };
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto run = run_captured("/bin/sh", arguments);
    EXPECT_TRUE(run) << (run ? "" : run.error());
    return run ? *run : CapturedRun {};
}

TEST(OsErrorText, SystemDescriptionThenNumber)
{
    // These texts are compared whole in the launch and pipe tests below, so the wording and the
    // number in brackets are both fixed.
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(os_error_text(ENOEXEC), "Exec format error (os error 8)");
}

TEST(RunCaptured, KeepsTheTwoOutputsApart)
{
    auto run = run_shell("printf 'to out\\n'; printf 'to err' >&2; printf 'more out'");
    // The two pieces of standard output join in the order written, with nothing from the error
    // stream between them.
    EXPECT_EQ(run.out, "to out\nmore out");
    EXPECT_EQ(run.err, "to err");
    EXPECT_TRUE(run.status.success());
}

TEST(RunCaptured, DrainsBothPipesWithoutDeadlock)
{
    // Far beyond a pipe's 64 KiB: a reader that blocked on one stream would hang here.
    auto err_first = run_shell("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero");
    EXPECT_EQ(err_first.err.size(), 3000000u);
    EXPECT_EQ(err_first.out.size(), 2000000u);
    // The same with the order turned round: a reader that emptied standard error to its end before
    // touching standard output would pass the first run and hang in this one.
    auto out_first = run_shell("head -c 2000000 /dev/zero; head -c 3000000 /dev/zero >&2");
    EXPECT_EQ(out_first.out.size(), 2000000u);
    EXPECT_EQ(out_first.err.size(), 3000000u);
}

TEST(RunCaptured, KeepsBytesRaw)
{
    // The shell's printf turns the octal escapes into the bytes 0xFF and zero.
    auto run = run_shell("printf 'a\\377\\000b\\r\\n'");
    // The length of six is given because the text holds a zero byte, at which a plain C string
    // would end. The return before the newline must survive too.
    EXPECT_EQ(run.out, std::string("a\xFF\0b\r\n", 6));
}

TEST(RunCaptured, StandardInputIsTheNullDevice)
{
    // cat ends at once because the null device has nothing to read. If the child had a terminal or
    // an open pipe as its input, this run would wait there.
    auto run = run_shell("readlink /proc/self/fd/0; cat");
    EXPECT_EQ(run.out, "/dev/null\n");
    EXPECT_TRUE(run.status.success());
}

TEST(RunCaptured, ArgumentsArriveAsSeparateItemsUnchanged)
{
    // Each item would change if a shell or a joined command line came in between: the space would
    // split it, the empty one would vanish, and the last would be expanded and run. The literal
    // with \xFF is in two parts because the b that follows would otherwise be read as another hex
    // digit.
    std::vector<std::string> odd { "two words", "-leading-dash", "new\nline", "bad\xFF" "byte", "", "$HOME;`id`" };
    auto run = run_shell("for a in \"$@\"; do printf '%s|' \"$a\"; done", odd);
    // The script ends each argument with a bar, so the empty one shows as two bars in a row.
    EXPECT_EQ(run.out, "two words|-leading-dash|new\nline|bad\xFF" "byte||$HOME;`id`|");
}

// One script and the status it must lead to. `code` is the exit code when `exited` is true and the
// signal number when it is false, so 9 means nothing without the flag.
struct StatusCase {
    const char* name;
    const char* script;
    bool exited;
    int code;
    bool success;
};

class ExitStatuses : public testing::TestWithParam<StatusCase> { };

// Success needs both a normal exit and code 0; a child ended by a signal never counts as one.
TEST_P(ExitStatuses, TellExitFromSignal)
{
    auto run = run_shell(GetParam().script);
    EXPECT_EQ(run.status.exited, GetParam().exited);
    EXPECT_EQ(run.status.code, GetParam().code);
    EXPECT_EQ(run.status.success(), GetParam().success);
}

// In the last two rows the shell sends the signal to itself, so it is the direct child that dies
// by it. 255 is the largest code an exit can carry.
INSTANTIATE_TEST_SUITE_P(Table, ExitStatuses,
    testing::Values(StatusCase { "zero", "exit 0", true, 0, true },
        StatusCase { "one", "exit 1", true, 1, false },
        StatusCase { "high", "exit 255", true, 255, false },
        StatusCase { "killed", "kill -9 $$", false, SIGKILL, false },
        StatusCase { "terminated", "kill -15 $$", false, SIGTERM, false }),
    test::RowName());

TEST(LaunchErrors, ReadAsSystemDescriptionAndNumber)
{
    TempDir dir;
    test::write_file(dir / "plain.txt", "not a program\n");
    // The file starts with the ELF mark and is made executable below, so it gets past the
    // permission check and fails on its format. The literal is split because E is a hex digit and
    // would be taken into the escape.
    test::write_file(dir / "garbage", "\x7f" "ELF garbage");
    std::filesystem::permissions(dir / "garbage", std::filesystem::perms::owner_all);

    // Each row stops the launch at another point: the path is missing, the bare name is not found
    // on PATH, the file has no execute bit, the path is a directory, the content is no program,
    // the name is empty.
    struct Case {
        std::string program;
        std::string text;
    } cases[] = {
        { (dir / "missing").string(), "No such file or directory (os error 2)" },
        { "brindlecast-no-such-tool", "No such file or directory (os error 2)" },
        { (dir / "plain.txt").string(), "Permission denied (os error 13)" },
        { dir.path().string(), "Permission denied (os error 13)" },
        { (dir / "garbage").string(), "Exec format error (os error 8)" },
        { "", "No such file or directory (os error 2)" },
    };
    for (const auto& c : cases) {
        // Both ways to start a child must give the same text, and give it as the result of the
        // call itself, not as an exit status of a child that never became the program.
        auto run = run_captured(c.program, {});
        ASSERT_FALSE(run) << c.program;
        EXPECT_EQ(run.error(), c.text) << c.program;
        auto spawned = ChildProcess::spawn({ c.program, {}, Stream::Null, Stream::Null, Stream::Null });
        ASSERT_FALSE(spawned) << c.program;
        EXPECT_EQ(spawned.error(), c.text) << c.program;
    }
}

TEST(LaunchErrors, ANulByteIsRefusedNotCutShort)
{
    // Turns a launch that wrongly went through into a text, so that the comparison fails with a
    // readable message and error() is not asked of a good result.
    auto error_of = [](const Result<CapturedRun>& run) { return run ? std::string("launched") : run.error(); };
    // The system takes arguments as C strings, so "a\0b" would reach echo as "a". The lengths 3
    // and 11 are given so that the test's own strings keep the zero byte.
    EXPECT_EQ(error_of(run_captured("/bin/echo", { std::string("a\0b", 3) })), "Invalid argument (os error 22)");
    EXPECT_EQ(error_of(run_captured(std::string("/bin/echo\0x", 11), {})), "Invalid argument (os error 22)");
}

// A link counts as what it points to, so a good link passes and one that leads nowhere does not.
TEST(RegularFiles, FollowLinksAndRefuseEverythingElse)
{
    TempDir dir;
    test::write_file(dir / "file", "x");
    std::filesystem::create_symlink(dir / "file", dir / "link");
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_TRUE(is_regular_file((dir / "file").string()));
    EXPECT_TRUE(is_regular_file((dir / "link").string()));
    EXPECT_FALSE(is_regular_file((dir / "dangling").string()));
    EXPECT_FALSE(is_regular_file(dir.path().string()));
    EXPECT_FALSE(is_regular_file(""));
    // The null device exists and can be opened, but it is a character device and not a regular
    // file.
    EXPECT_FALSE(is_regular_file("/dev/null"));
    // Cut at the zero byte, this path would name the file that exists, so the answer must come
    // from the whole string.
    EXPECT_FALSE(is_regular_file((dir / "file").string() + std::string("\0tail", 5)));
    // The size is that of the one-byte target, not of the link. A directory gives no size at all,
    // which differs from a size of 0.
    EXPECT_EQ(regular_file_size((dir / "link").string()), 1u);
    EXPECT_EQ(regular_file_size(dir.path().string()), std::nullopt);
}

// Both ends of a pipe, each owned by its member. They are close-on-exec, so a child started
// meanwhile does not hold an end open.
struct TestPipe {
    FileDescriptor read, write;
    TestPipe()
    {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read = FileDescriptor(ends[0]);
        write = FileDescriptor(ends[1]);
    }
};

TEST(Pipes, WritingToAClosedPipeIsAnErrorAndNoSignal)
{
    auto previous = std::signal(SIGPIPE, SIG_DFL); // a raised SIGPIPE would end the test program
    TestPipe pipe;
    // With the last reader gone, a write can only fail.
    pipe.read.reset();
    // The literal 32 is EPIPE, which reaches the caller as an ordinary error text.
    EXPECT_EQ(write_to_pipe(pipe.write, "words").error(), "Broken pipe (os error 32)");
    sigset_t pending;
    sigpending(&pending);
    // A signal that was blocked during the write and left waiting would strike later, so none may
    // be pending either.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    std::signal(SIGPIPE, previous);
}

TEST(Pipes, ReadingGivesWhatCameNothingAtTheEndOrATimeout)
{
    using namespace std::chrono;
    TestPipe pipe;
    std::string big(200000, 'x'); // more than the pipe holds: the write waits for the reader
    // The write cannot finish until someone reads, so it needs its own thread; on this one it
    // would block before the first read.
    std::thread writer([&] { EXPECT_TRUE(write_to_pipe(pipe.write, big)); });
    std::string got;
    // A read gives whatever has come so far, so the pieces are put together until all 200000 bytes
    // are there. An empty piece would mean the end, which must not come while the write end is
    // open.
    while (got.size() < big.size()) {
        auto bytes = read_from_pipe(pipe.read, steady_clock::now() + seconds(10));
        ASSERT_TRUE(bytes && !bytes->empty());
        got += *bytes;
    }
    writer.join();
    EXPECT_EQ(got, big);
    auto started = steady_clock::now();
    // The deadline is a point in time, not a duration. The pipe is empty but its write end is
    // still open, so the read has to wait its 100 ms and then report an error.
    EXPECT_EQ(read_from_pipe(pipe.read, started + milliseconds(100)).error(), "Connection timed out (os error 110)");
    EXPECT_GE(steady_clock::now() - started, milliseconds(100));
    // Once the writer is gone the same read gives an empty string at once, so callers can tell the
    // end from a timeout.
    pipe.write.reset();
    EXPECT_EQ(read_from_pipe(pipe.read, steady_clock::now() + seconds(10)), std::string());
}

TEST(ChildProcess, BareNamesAreFoundOnThePath)
{
    TempDir dir;
    test::write_script(dir / "brindlecast-fake", "printf found");
    // The search path is now this directory alone. The script still works because printf is built
    // into the shell.
    test::ScopedEnv path("PATH", dir.path().c_str());
    auto run = run_captured("brindlecast-fake", {});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->out, "found");
}

TEST(ChildProcess, PipesStandardInput)
{
    auto child = ChildProcess::spawn({ "/bin/cat", {}, Stream::Pipe, Stream::Pipe, Stream::Null });
    ASSERT_TRUE(child) << child.error();
    // Taking a stream moves its descriptor to the caller, who then decides when it closes.
    FileDescriptor in = (*child)->take_stdin();
    FileDescriptor out = (*child)->take_stdout();
    ASSERT_TRUE(in.valid() && out.valid());
    EXPECT_FALSE((*child)->take_stdin().valid()); // handed over once
    ASSERT_EQ(::write(in.get(), "hello", 5), 5);
    // cat ends only when its input does. Without this close, wait() below would never return.
    in.reset();
    char buffer[16];
    ssize_t count = ::read(out.get(), buffer, sizeof buffer);
    // A failed read gives -1, which would turn into a huge length, so it counts as no bytes.
    EXPECT_EQ(std::string(buffer, count > 0 ? count : 0), "hello");
    auto status = (*child)->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

TEST(ChildProcess, NoPipeWhenNotAskedFor)
{
    // Neither a null stream nor an inherited one has an end to hand out, so all three calls give
    // an invalid descriptor.
    auto child = ChildProcess::spawn({ "/bin/true", {}, Stream::Null, Stream::Null, Stream::Inherit });
    ASSERT_TRUE(child);
    EXPECT_FALSE((*child)->take_stdin().valid());
    EXPECT_FALSE((*child)->take_stdout().valid());
    EXPECT_FALSE((*child)->take_stderr().valid());
    EXPECT_TRUE((*child)->wait()->success());
}

TEST(ChildProcess, NullStreamsPointAtTheNullDevice)
{
    TempDir dir;
    auto marker = dir / "streams";
    // The marker path is passed as $1 and not pasted into the script, so its characters need no
    // quoting.
    auto child = ChildProcess::spawn({ "/bin/sh",
        { "-c", "for fd in 0 1 2; do readlink /proc/self/fd/$fd; done > \"$1\"", "sh", marker.string() },
        Stream::Null, Stream::Null, Stream::Null });
    ASSERT_TRUE(child);
    EXPECT_TRUE((*child)->wait()->success());
    // Standard output was redirected to the marker by the script itself.
    EXPECT_EQ(test::read_file(marker), "/dev/null\n" + std::filesystem::canonical(marker).string() + "\n/dev/null\n");
}

TEST(ChildProcess, KillEndsTheChildAndIsANoOpAfterReaping)
{
    auto child = ChildProcess::spawn({ "/bin/sleep", { "30" }, Stream::Null, Stream::Null, Stream::Null });
    ASSERT_TRUE(child);
    EXPECT_TRUE((*child)->kill());
    auto status = (*child)->wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->code, SIGKILL);
    EXPECT_TRUE((*child)->kill()); // reaped: nothing is signalled
    // The child can be reaped only once, so a second wait() must give the status kept from the
    // first.
    auto again = (*child)->wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, SIGKILL);
}

TEST(ChildProcess, KillFromAnotherThreadWhileWaiting)
{
    auto child = ChildProcess::spawn({ "/bin/sleep", { "30" }, Stream::Null, Stream::Null, Stream::Null });
    ASSERT_TRUE(child);
    ChildProcess& process = **child;
    // Written by the waiting thread and read here only after join(), which is what makes the
    // unguarded access correct.
    std::optional<Result<ExitStatus>> status;
    std::thread waiter([&] { status = process.wait(); });
    // Gives the other thread time to get into wait(), so that kill() meets a wait in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(process.kill()); // not held up by the waiting thread
    waiter.join();
    ASSERT_TRUE(status && *status);
    EXPECT_FALSE((*status)->exited);
}

TEST(ChildProcess, DestructorKillsAndReapsAnUnwaitedChild)
{
    pid_t pid;
    {
        auto child = ChildProcess::spawn({ "/bin/sleep", { "30" }, Stream::Null, Stream::Pipe, Stream::Pipe });
        ASSERT_TRUE(child);
        // The number is copied out because the child object is gone after the brace.
        pid = (*child)->pid();
    }
    // Reaped: no zombie is left under our pid.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    // A child still running would have given 0 and a zombie its pid. ECHILD says that this process
    // has no such child any more.
    EXPECT_EQ(errno, ECHILD);
}

// Splits at newlines and leaves them out: "0\n1\n" gives "0" and "1". Text after the last newline
// is dropped, which suits tools that end each line.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    return result;
}

// The descriptors a child may inherit: the standard streams and whatever this process holds
// without close-on-exec (the test runner may hand some down; none of them are ours).
std::set<std::string> inheritable_descriptors()
{
    // The standard streams are always allowed, whatever their flags are here.
    std::set<std::string> numbers { "0", "1", "2" };
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        // A negative result means the number is not open, and such an entry is passed over.
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            numbers.insert(entry.path().filename().string());
    }
    return numbers;
}

TEST(ChildProcess, NoDescriptorOfOursLeaksIntoChildren)
{
    // A second child, started while the first one's pipes are open, must not hold them.
    auto first = ChildProcess::spawn({ "/bin/sleep", { "30" }, Stream::Pipe, Stream::Pipe, Stream::Pipe });
    ASSERT_TRUE(first);
    // Held in variables so that all three pipes stay open while the second child starts.
    FileDescriptor in = (*first)->take_stdin(), out = (*first)->take_stdout(), err = (*first)->take_stderr();
    auto allowed = inheritable_descriptors();
    // First the cause is checked on our side: an end without close-on-exec would be in the allowed
    // set, and the check on the child below would then let it pass.
    for (const auto& ours : { in.get(), out.get(), err.get() })
        EXPECT_FALSE(allowed.contains(std::to_string(ours))) << "our pipe " << ours << " is inheritable";

    // The shell puts its own pid for $$, so the listing is of the launched process and not of this
    // one.
    auto run = run_captured("/bin/sh", { "-c", "ls /proc/$$/fd" });
    ASSERT_TRUE(run) << run.error();
    for (const auto& fd : lines(run->out))
        EXPECT_TRUE(allowed.contains(fd)) << "the child holds descriptor " << fd;
}

TEST(ChildProcess, ChildStartsWithAnEmptySignalMaskAndDefaultActions)
{
    // The bridge tool blocks SIGTERM and SIGINT and ignores SIGPIPE; FFmpeg must not inherit that.
    sigset_t blocked, previous;
    // SIGTERM is only blocked, SIGPIPE only ignored and SIGINT both, so the mask and the actions
    // are each put to the test.
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    auto old_int = std::signal(SIGINT, SIG_IGN);

    // grep is started directly and reads its own status, so what it prints is the state it was
    // launched with.
    auto run = run_captured("/bin/grep", { "-E", "^Sig(Blk|Ign)", "/proc/self/status" });

    // Everything is put back before the first assertion: a failed ASSERT leaves the function at
    // once and would leave the changed signals to the tests that follow.
    std::signal(SIGINT, old_int);
    std::signal(SIGPIPE, old_pipe);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    ASSERT_TRUE(run) << run.error();
    auto fields = lines(run->out);
    ASSERT_EQ(fields.size(), 2u) << run->out;
    // Sixteen zero digits mean that no signal at all is blocked.
    EXPECT_EQ(fields[0], "SigBlk:\t0000000000000000");
    // The field is a hexadecimal mask after a tab, in which signal n is bit n - 1: SIGINT, number
    // 2, is 0x2 and SIGPIPE, number 13, is 0x1000. Only the three signals of interest are looked
    // at, since others may have been ignored before this program started.
    unsigned long long ignored = std::stoull(fields[1].substr(fields[1].find('\t') + 1), nullptr, 16);
    for (int signal_number : { SIGTERM, SIGINT, SIGPIPE })
        EXPECT_EQ(ignored & (1ull << (signal_number - 1)), 0u) << "signal " << signal_number << " ignored";
}

} // namespace
} // namespace brindlecast
